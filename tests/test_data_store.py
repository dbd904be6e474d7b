import os
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from velqor import data  # noqa: E402

pytest.importorskip(data.PARQUET_ENGINE)

# pandas 1.3 (CPython 3.7) writes a replaced column into its block in place;
# 1.4 (PyPy) and newer put a new array in.
PANDAS_WRITES_REPLACED_COLUMN_IN_PLACE = tuple(int(part) for part in pd.__version__.split(".")[:2]) < (1, 4)


def price_table(tz=None):
    dates = pd.date_range("2024-01-01", periods=4, freq="D", tz=tz, name="date")
    return pd.DataFrame({"1101": [10.0, np.nan, 10.5, 11.0],
                         "2330": [500.0, 501.0, np.nan, 499.5]}, index=dates)


def assert_same_table(got, expected):
    # A date index keeps its dates, not its frequency attribute.
    pd.testing.assert_frame_equal(got, expected, check_freq=False)


# ---------------------------------------------------------------------------
# Key <-> file name

@pytest.mark.parametrize("key", [
    "etl:adj_close",
    "price:收盤價",
    "benchmark_return:發行量加權股價報酬指數",
    "crypto:close",
    "security_categories",
    "..",
    ".",
    "../../etc/passwd",
    "a/b\\c",
    "/absolute",
    "%41 with space",
    "~user",
])
def test_every_key_maps_to_one_file_inside_the_store_and_back(tmp_path, key):
    name = data.key_to_file_name(key)
    stem = name[:-len(data.FILE_SUFFIX)]
    assert "/" not in name and "\\" not in name and "." not in stem
    path = data.DataStore(str(tmp_path)).path_for(key)
    assert os.path.dirname(path) == str(tmp_path)
    assert data.file_name_to_key(name) == key


def test_encoding_is_readable_for_plain_keys():
    assert data.key_to_file_name("etl:adj_close") == "etl%3Aadj_close.parquet"
    assert data.key_to_file_name("security_categories") == "security_categories.parquet"


@pytest.mark.parametrize("name", [
    "etl_adj_close",                 # no suffix
    "etl%3aadj_close.parquet",       # lower-case escape: not canonical
    "%41.parquet",                   # escaped safe byte: not canonical
    "a%4.parquet",                   # short escape
    "a.b.parquet",                   # raw dot
    "價.parquet",                    # raw non-ASCII
    "%FF.parquet",                   # not UTF-8
    "etl%3Aadj_close.parquet.partial-12",
])
def test_names_that_are_no_canonical_key_are_rejected(name):
    with pytest.raises(ValueError):
        data.file_name_to_key(name)


@pytest.mark.parametrize("key, error", [
    ("", ValueError), (None, TypeError), (b"etl:adj_close", TypeError),
    ("價" * 40, ValueError),
])
def test_bad_keys(key, error):
    with pytest.raises(error):
        data.key_to_file_name(key)


# ---------------------------------------------------------------------------
# Reading and writing

def test_the_longest_accepted_key_is_written_and_read_back(empty_store):
    key = "k" * (255 - len(data.FILE_SUFFIX))
    assert len(data.key_to_file_name(key)) == 255
    data.put(key, price_table())
    empty_store.clear_cache()
    assert_same_table(data.get(key), price_table())
    assert os.listdir(empty_store.root) == [data.key_to_file_name(key)]


@pytest.mark.parametrize("frame", [
    price_table(),
    price_table(tz="UTC"),
    pd.DataFrame({"stock_id": ["1101", "2330"], "name": ["甲", "乙"],
                  "market": ["sii", "otc"], "category": ["水泥工業", "半導體業"],
                  "index": [0, 1]}),
], ids=["prices", "utc-prices", "categories"])
def test_put_then_get_returns_the_same_table(empty_store, frame):
    data.put("price:收盤價", frame)
    assert_same_table(data.get("price:收盤價"), frame)


def test_dates_stored_in_microseconds_come_back_in_nanoseconds(empty_store):
    # Under PyPy, the interchange tests read such a file written by CPython.
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq
    table = pa.Table.from_pandas(price_table(tz="UTC"))
    position = table.schema.get_field_index("date")
    table = table.set_column(position, "date",
                             table.column("date").cast(pa.timestamp("us", tz="UTC")))
    pq.write_table(table, empty_store.path_for("crypto:close"))
    got = data.get("crypto:close")
    assert got.index.dtype == price_table(tz="UTC").index.dtype
    assert_same_table(got, price_table(tz="UTC"))


def test_keys_lists_the_data_sets_and_nothing_else(empty_store):
    data.put("etl:adj_close", price_table())
    data.put("crypto:close", price_table(tz="UTC"))
    open(os.path.join(empty_store.root, "notes.txt"), "w").close()
    assert empty_store.keys() == ["crypto:close", "etl:adj_close"]


@pytest.mark.parametrize("filled", [False, True])
def test_unknown_key_names_the_key_the_folder_and_on_a_fresh_folder_where_data_come_from(
        empty_store, filled):
    if filled:
        data.put("crypto:close", price_table(tz="UTC"))
    with pytest.raises(KeyError) as caught:
        data.get("etl:adj_close")
    message = str(caught.value)
    assert "etl:adj_close" in message and empty_store.root in message
    hints = ("velqor.sample_market.ensure_default_store()", "velqor.data.put(key, frame)")
    assert [hint in message for hint in hints] == [not filled] * 2


def test_corrupt_file_names_the_file(empty_store):
    data.put("etl:adj_close", price_table())
    data.get("etl:adj_close")
    path = empty_store.path_for("etl:adj_close")
    with open(path, "wb") as broken:
        broken.write(b"PAR1 this is not parquet")
    with pytest.raises(data.DataFileError) as caught:
        data.get("etl:adj_close")
    assert path in str(caught.value)


def test_put_refuses_what_is_not_a_frame(empty_store):
    with pytest.raises(TypeError):
        data.put("etl:adj_close", price_table()["1101"])


def test_default_store_follows_the_setting(tmp_path, monkeypatch):
    for name in ("one", "two"):
        monkeypatch.setenv(data.DATA_DIR_SETTING, str(tmp_path / name))
        data.put("etl:adj_close", price_table() * len(name))
    monkeypatch.setenv(data.DATA_DIR_SETTING, str(tmp_path / "one"))
    assert data.get("etl:adj_close").iloc[0, 0] == 30.0


@pytest.mark.parametrize("setting, xdg, expected", [
    ("/srv/market", "/xdg", "/srv/market"),
    ("", "/xdg", "/xdg/velqor/data"),
    ("", "relative/xdg", "HOME/.cache/velqor/data"),
    ("", "", "HOME/.cache/velqor/data"),
])
def test_default_data_dir(monkeypatch, tmp_path, setting, xdg, expected):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv(data.DATA_DIR_SETTING, setting)
    monkeypatch.setenv("XDG_CACHE_HOME", xdg)
    assert data.default_data_dir() == expected.replace("HOME", str(tmp_path))


def test_missing_engine_is_named_when_a_table_is_read(empty_store, monkeypatch):
    data.put("etl:adj_close", price_table())
    engine = data.PARQUET_ENGINE
    for name in {engine} | {name for name in sys.modules if name.startswith(engine + ".")}:
        monkeypatch.setitem(sys.modules, name, None)
    empty_store.clear_cache()
    with pytest.raises(ImportError, match="pip install " + engine):
        data.get("etl:adj_close")


# ---------------------------------------------------------------------------
# Cache

@pytest.fixture
def counted_reads(monkeypatch):
    reads = []
    real_read = data._read_table

    def read(path):
        reads.append(os.path.basename(path))
        return real_read(path)

    monkeypatch.setattr(data, "_read_table", read)
    return reads


def test_unchanged_file_is_read_once(empty_store, counted_reads):
    data.put("etl:adj_close", price_table())
    for _ in range(3):
        data.get("etl:adj_close")
    data.get("etl:adj_close", copy=False)
    assert len(counted_reads) == 1


def test_rewritten_file_is_read_again(empty_store, counted_reads):
    data.put("etl:adj_close", price_table())
    data.get("etl:adj_close")
    # Another writer (a second store on the same folder) replaces the file.
    data.DataStore(empty_store.root).put("etl:adj_close", price_table() * 2)
    assert data.get("etl:adj_close").iloc[0, 0] == 20.0
    assert len(counted_reads) == 2


@pytest.mark.parametrize("edit, raises", [
    (lambda frame: frame.iloc.__setitem__((0, 0), -1.0), True),
    (lambda frame: frame.loc.__setitem__(frame.index[0], -1.0), True),
    (lambda frame: frame.to_numpy().__setitem__((0, 0), -1.0), True),
    (lambda frame: frame.fillna(0.0, inplace=True), True),
    (lambda frame: frame["1101"].to_numpy().__setitem__(0, -1.0), True),
    (lambda frame: frame.__setitem__("9999", 1.0), False),
    (lambda frame: frame.__setitem__("1101", 1.0), PANDAS_WRITES_REPLACED_COLUMN_IN_PLACE),
    (lambda frame: frame.drop(columns="2330", inplace=True), False),
    (lambda frame: setattr(frame.index, "name", "changed"), False),
    (lambda frame: setattr(frame.columns, "name", "changed"), False),
], ids=["iloc", "loc-row", "to_numpy", "fillna-inplace", "column-to_numpy", "new-column", "replaced-column",
        "drop-column", "index-name", "columns-name"])
def test_no_edit_of_a_returned_table_changes_what_the_next_caller_gets(empty_store, edit, raises):
    data.put("etl:adj_close", price_table())
    first = data.get("etl:adj_close")
    if raises:
        with pytest.raises(ValueError, match="read-only"):
            edit(first)
    else:
        edit(first)
    assert_same_table(data.get("etl:adj_close"), price_table())


def test_returned_tables_share_the_cached_buffers_and_a_copy_is_writable(empty_store):
    data.put("etl:adj_close", price_table())
    first, second = data.get("etl:adj_close"), data.get("etl:adj_close")
    assert first is not second
    assert np.shares_memory(first.to_numpy(), second.to_numpy())
    own = data.get("etl:adj_close", copy=True)
    assert not np.shares_memory(own.to_numpy(), first.to_numpy())
    own.iloc[0, 0] = -1.0
    assert_same_table(data.get("etl:adj_close"), price_table())


def test_cache_drops_least_recently_used_tables(tmp_path, counted_reads):
    one_table = data._frame_bytes(price_table())
    store = data.DataStore(str(tmp_path), max_cache_bytes=2 * one_table)
    for key in ("a", "b", "c"):
        store.put(key, price_table())
    store.get("a")
    store.get("b")
    store.get("a")
    store.get("c")          # over budget: "b" is the least recently used
    store.get("a")
    assert counted_reads.count("a.parquet") == 1
    store.get("b")
    assert counted_reads.count("b.parquet") == 2


# ---------------------------------------------------------------------------
# Stock names

def test_stock_name_cache():
    # A fresh cache of the kind the report reads as data.cs.
    names = type(data.cs)()
    assert names.get_stock_names() == {}
    given = {"1101": "甲", "2330": "乙"}
    names.cache_stock_names(given)
    given["9999"] = "丙"
    seen = names.get_stock_names()
    seen["1101"] = "changed"
    assert names.get_stock_names() == {"1101": "甲", "2330": "乙"}
    names.cache_stock_names({"1102": "丁"})
    assert names.get_stock_names() == {"1102": "丁"}
