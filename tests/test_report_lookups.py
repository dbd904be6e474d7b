"""Report constructor rules and the market-data look-ups through the data module."""
import math

import pytest

pd = pytest.importorskip("pandas")
import numpy as np

DATES = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])

ATTRIBUTES_IN_ORDER = ["creturn", "position", "benchmark", "fee_ratio", "tax_ratio", "trade_at", "update_date",
                       "asset_type", "last_trading_date", "next_trading_date"]


def weights(columns, rows, dates=DATES):
    return pd.DataFrame(rows, index=dates[: len(rows)], columns=columns, dtype=float)


def test_constructor_stores_arguments_unchanged_and_derives_dates(report_module):
    position = weights(["2330", "1101"], [[0.5, 0.5], [0.5, 0.5], [1.0, 0.0], [1.0, 0.0]])
    creturn = pd.Series([1.0, 1.1, 1.2, 1.3], index=DATES)
    next_date = pd.Timestamp("2024-01-08")
    assigned = []

    # The constructor's order is read as it assigns, not from vars(): PyPy shares one
    # attribute layout among the instances of a class and may list an instance's
    # attributes in the order in which an earlier instance received them.
    class Recording(report_module.Report):
        def __setattr__(self, name, value):
            assigned.append(name)
            object.__setattr__(self, name, value)

    report = Recording(creturn=creturn, position=position, fee_ratio=0.001, tax_ratio=0.003,
                       trade_at="open", next_trading_date=next_date)
    assert assigned == ATTRIBUTES_IN_ORDER
    assert sorted(vars(report)) == sorted(ATTRIBUTES_IN_ORDER)
    assert report.creturn is creturn and report.position is position and report.next_trading_date is next_date
    assert (report.fee_ratio, report.tax_ratio, report.trade_at) == (0.001, 0.003, "open")
    assert report.benchmark is None
    assert report.update_date == pd.Timestamp("2024-01-05")
    assert report.last_trading_date == pd.Timestamp("2024-01-04")


@pytest.mark.parametrize("columns, asset_type", [
    (["2330", "1101"], "tw_stock"),
    (["2330", "BTCUSDT"], "crypto"),
    (["XUSDTY"], "crypto"),
    (["btcusdt", "ethusdt"], "tw_stock"),  # the search is case-sensitive
    ([2330, "1101"], "crypto"),  # pandas' search does not find a label that is not text to lack "USDT"
])
def test_asset_type_follows_the_column_labels(make_report, columns, asset_type):
    position = weights(columns, [[1.0] * len(columns)])
    assert make_report(position).asset_type == asset_type


@pytest.mark.parametrize("rows, last_trading_date", [
    ([[1.0], [1.0], [1.0], [1.0]], "2024-01-02"),          # set on the first row, never changed
    ([[1.0], [0.5], [0.0], [0.0]], "2024-01-04"),          # last change on the second-to-last row
    ([[1.0]], "2024-01-02"),                               # a single row
    ([[np.nan], [1.0], [np.nan], [1.0]], "2024-01-02"),    # changes from or to NaN count as none
])
def test_last_trading_date_is_the_last_row_that_changes(make_report, rows, last_trading_date):
    report = make_report(weights(["2330"], rows))
    assert report.last_trading_date == pd.Timestamp(last_trading_date)
    assert report.update_date == DATES[len(rows) - 1]


def test_constructor_fails_on_a_table_without_rows(make_report):
    with pytest.raises(IndexError):
        make_report(weights(["2330"], []))


@pytest.mark.parametrize("columns, args, kwargs, key", [
    (["2330"], ("close",), {}, "etl:adj_close"),
    (["2330"], ("open",), {"adj": 1}, "etl:adj_open"),
    (["2330"], (5,), {}, "etl:adj_5"),
    (["2330"], ("close",), {"adj": False}, "price:收盤價"),
    (["2330"], ("volume", 0), {}, "price:成交股數"),
    (["2330"], (), {"price_at": "high", "adj": None}, "price:最高價"),
    (["2330"], ("low", False), {}, "price:最低價"),
    (["2330"], ("open", False), {}, "price:開盤價"),
    (["BTCUSDT"], ("close",), {"adj": False}, "crypto:close"),
    (["BTCUSDT"], ("high",), {}, "crypto:high"),
])
def test_get_price_asks_for_the_data_set_of_the_field(make_report, install_data, columns, args, kwargs, key):
    report = make_report(weights(columns, [[1.0]]))
    table = pd.DataFrame({"x": [1.0]})
    data = install_data({key: table})
    assert report.get_price(*args, **kwargs) is table
    assert data.keys == [key]


def test_get_price_refuses_a_raw_field_without_a_data_set(make_report, install_data):
    data = install_data()
    report = make_report(weights(["2330"], [[1.0]]))
    with pytest.raises(KeyError, match="vwap.*'open', 'close', 'high', 'low', 'volume'"):
        report.get_price("vwap", adj=False)
    assert data.keys == []


def test_unknown_asset_type_gets_none_without_asking_the_data_module(make_report, install_data):
    data = install_data()
    report = make_report(weights(["2330"], [[1.0]]))
    report.asset_type = "bond"
    assert report.get_price("close") is None
    assert report.get_benchmark() is None
    assert data.keys == []


def test_tw_stock_benchmark_is_the_squeezed_index_table(make_report, install_data):
    index_table = pd.DataFrame({"發行量加權股價報酬指數": [100.0, 101.0]}, index=DATES[:2])
    data = install_data({"benchmark_return:發行量加權股價報酬指數": index_table})
    report = make_report(weights(["2330"], [[1.0]]))
    benchmark = report.get_benchmark()
    assert isinstance(benchmark, pd.Series)
    assert benchmark.tolist() == [100.0, 101.0] and benchmark.index.equals(DATES[:2])
    assert data.keys == ["benchmark_return:發行量加權股價報酬指數"]
    assert report.benchmark is None


def test_crypto_benchmark_is_a_daily_equal_weighted_index_of_all_pairs(make_report, install_data):
    times = pd.to_datetime(["2024-01-01 00:00", "2024-01-01 12:00", "2024-01-03 00:00", "2024-01-03 12:00"])
    closes = pd.DataFrame({"AUSDT": [1.0, 2.0, 2.0, 4.0], "BUSDT": [10.0, 10.0, 20.0, 20.0]}, index=times)
    data = install_data({"crypto:close": closes})
    report = make_report(weights(["AUSDT"], [[1.0]]))
    benchmark = report.get_benchmark()
    # Row changes average 0.5 from the second row on; the running product 1.5, 2.25, 3.375;
    # one value per calendar day, the day's last, missing on 2024-01-02.
    assert benchmark.index.equals(pd.date_range("2024-01-01", periods=3, freq="D"))
    assert benchmark.iloc[0] == pytest.approx(1.5)
    assert math.isnan(benchmark.iloc[1])
    assert benchmark.iloc[2] == pytest.approx(3.375)
    assert data.keys == ["crypto:close"]


def test_crypto_benchmark_fills_gaps_forward_without_a_warning(make_report, install_data):
    import warnings

    times = pd.to_datetime(["2024-01-01 00:00", "2024-01-01 12:00", "2024-01-03 00:00", "2024-01-03 12:00"])
    closes = pd.DataFrame({"AUSDT": [1.0, np.nan, 2.0, 4.0], "BUSDT": [10.0, 10.0, 10.0, 20.0]}, index=times)
    install_data({"crypto:close": closes})
    report = make_report(weights(["AUSDT"], [[1.0]]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        benchmark = report.get_benchmark()
    # AUSDT's gap carries 1.0 forward: changes (0, 1, 1) and (0, 0, 1) average
    # 0, 0.5, 1; the running product 1, 1.5, 3.
    assert benchmark.tolist()[0] == 1.0 and math.isnan(benchmark.iloc[1]) and benchmark.iloc[2] == 3.0


def test_stock_names_from_a_filled_cache_ask_nothing_else(make_report, install_data):
    data = install_data(cached_names={"2330": "台積電"})
    assert make_report(weights(["2330"], [[1.0]])).get_stock_names() == {"2330": "台積電"}
    assert data.cs.calls == ["get_stock_names"] and data.keys == []


def test_stock_names_fill_an_empty_cache_from_security_categories(make_report, install_data):
    categories = pd.DataFrame({"stock_id": ["2330", "1101", "2330"], "name": ["舊名", "台泥", "台積電"],
                               "market": ["sii"] * 3, "category": ["半導體"] * 3, "index": [0, 1, 2]})
    data = install_data({"security_categories": categories})
    names = make_report(weights(["2330"], [[1.0]])).get_stock_names()
    expected = {"2330": "台積電", "1101": "台泥"}  # a repeated id keeps its last name
    assert data.cs.calls == ["get_stock_names", ("cache_stock_names", expected), "get_stock_names"]
    assert data.keys == ["security_categories"]
    assert names == expected and names is data.cs.cached


def test_stock_names_cache_answering_none_is_returned_unchanged(make_report, install_data):
    data = install_data(cached_names=None)
    data.cs.cached = None
    assert make_report(weights(["2330"], [[1.0]])).get_stock_names() is None
    assert data.cs.calls == ["get_stock_names"]
