"""Parquet files written under one interpreter are read under the other.

CPython's store writes with pyarrow, PyPy's with fastparquet; the tests run the
other environment's interpreter (the sibling of this one under .venv/) as a
child process, so each direction is checked from whichever side runs them.
"""
import json
import os
import platform
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.slow  # the other interpreter, in child processes

pd = pytest.importorskip("pandas")

from velqor import data  # noqa: E402

pytest.importorskip(data.PARQUET_ENGINE)

OTHER_ENVIRONMENT = "cpython" if platform.python_implementation() == "PyPy" else "pypy"

# The tables of the store, built the same way on both sides; "us-dates" is
# written with pyarrow's microsecond dates, as older writers stored them.
TABLES = textwrap.dedent('''
    import numpy as np
    import pandas as pd

    def prices(tz):
        dates = pd.date_range("2024-01-01", periods=4, freq="D", tz=tz, name="date")
        return pd.DataFrame({"1101": [10.0, np.nan, 10.5, 11.0],
                             "2330": [500.0, 501.0, np.nan, 499.5]}, index=dates)

    TABLES = {
        "etl:adj_close": prices(None),
        "crypto:close": prices("UTC"),
        "security_categories": pd.DataFrame(
            {"stock_id": ["1101", "2330"], "name": ["台泥", "台積電"], "market": ["sii", "sii"],
             "category": ["水泥工業", "半導體業"], "index": [0, 1]}),
    }

    def described(frame):
        """What a reader must get, in a form both sides print alike."""
        return {"index": [str(frame.index.dtype), frame.index.name,
                          [str(value) for value in frame.index]],
                "columns": [[str(name), str(dtype)] for name, dtype in frame.dtypes.items()],
                "values": json.loads(frame.to_json(orient="values", double_precision=15))}
''')

WRITE = TABLES + textwrap.dedent('''
    store = data.DataStore(root)
    for key, frame in TABLES.items():
        store.put(key, frame)
    if data.PARQUET_ENGINE == "pyarrow":
        import pyarrow as pa
        import pyarrow.parquet as pq
        table = pa.Table.from_pandas(prices("UTC"))
        where = table.schema.get_field_index("date")
        table = table.set_column(where, "date", table.column("date").cast(pa.timestamp("us", tz="UTC")))
        pq.write_table(table, store.path_for("us-dates"))
''')

READ = TABLES + textwrap.dedent('''
    store = data.DataStore(root)
    print(json.dumps({key: described(store.get(key)) for key in store.keys()}))
''')


def run_here(script, root):
    namespace = {"data": data, "json": json, "root": root}
    exec(script, namespace)
    return namespace


@pytest.fixture
def other_python():
    """The other interpreter's environment, with pandas and its Parquet engine."""
    python = os.path.join(os.path.dirname(sys.prefix), OTHER_ENVIRONMENT, "bin", "python")
    if not os.path.exists(python):
        pytest.skip("no %s environment beside this one (%s)" % (OTHER_ENVIRONMENT, python))
    check = subprocess.run([python, "-c", "import pandas, velqor.data as d; __import__(d.PARQUET_ENGINE)"],
                           capture_output=True, text=True)
    if check.returncode != 0:
        pytest.skip("the %s environment cannot use the data store: %s"
                    % (OTHER_ENVIRONMENT, check.stderr.strip().splitlines()[-1:]))
    return python


def run_there(python, script, root):
    header = "import json\nfrom velqor import data\nroot = %r\n" % root
    done = subprocess.run([python, "-c", header + script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_tables_written_there_read_here(other_python, tmp_path):
    run_there(other_python, WRITE, str(tmp_path))
    here = run_here(TABLES, str(tmp_path))
    store = data.DataStore(str(tmp_path))
    expected_keys = set(here["TABLES"]) | ({"us-dates"} if OTHER_ENVIRONMENT == "cpython" else set())
    assert set(store.keys()) == expected_keys
    for key, frame in here["TABLES"].items():
        pd.testing.assert_frame_equal(store.get(key), frame, check_freq=False)
    if "us-dates" in expected_keys:
        got = store.get("us-dates")
        assert got.index.dtype == here["prices"]("UTC").index.dtype
        pd.testing.assert_frame_equal(got, here["prices"]("UTC"), check_freq=False)


def test_tables_written_here_read_there(other_python, tmp_path):
    here = run_here(TABLES, str(tmp_path))
    store = data.DataStore(str(tmp_path))
    for key, frame in here["TABLES"].items():
        store.put(key, frame)
    there = json.loads(run_there(other_python, READ, str(tmp_path)))
    assert there == {key: here["described"](frame) for key, frame in here["TABLES"].items()}
