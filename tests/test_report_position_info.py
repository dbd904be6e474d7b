"""Report.position_info: statuses, dates and returns of the last two change dates."""
import math

import pytest

pd = pytest.importorskip("pandas")
import numpy as np

nan = np.nan
DAYS = pd.date_range("2024-01-01", periods=8, freq="D")  # d0 .. d7
SUMMARY_TAIL = {"update_date": "2030-02-01", "next_trading_date": "2030-02-04", "trade_at": "close"}


def table(columns, rows):
    return pd.DataFrame(rows, index=DAYS[: len(rows)], columns=columns, dtype=float)


@pytest.fixture
def summarise(make_report, install_data):
    """position_info of a report whose returns are recorded instead of computed.

    The name cache knows no listed stock unless `names` says otherwise.
    """

    def run(position, asset_type="tw_stock", names=None, tables=None):
        data = install_data(tables, cached_names={"0000": "unlisted"} if names is None else names)
        own_table = pd.DataFrame({"9999": [1.0]}, index=pd.to_datetime(["2030-02-01"]))
        report = make_report(own_table, next_trading_date=pd.Timestamp("2030-02-04"))
        report.asset_type = asset_type
        report.return_calls = []

        def get_return(*args, **kwargs):
            report.return_calls.append((args, kwargs))
            return 0.5

        report.get_return = get_return
        return report, report.position_info(position), data

    return run


def row(status, weight, entry, exit_date=""):
    return {"status": status, "weight": weight, "entry_date": entry, "exit_date": exit_date, "return": 0.5}


# Change dates d1, d2, d3, d4: the summary compares d3 (previous) with d4 (present).
MIXED = table(["1101", "2330", "2317", "2454", "0050"], [
    [0.2, 0.0, 0.3, 0.1, 0.0],
    [0.2, 0.0, 0.3, 0.0, 0.0],
    [0.2, 0.0, 0.3, 0.2, 0.0],
    [0.3, 0.0, 0.3, 0.2, 0.0],
    [0.3, 0.5, 0.0, 0.2, 0.0],
])


@pytest.mark.parametrize("position, expected", [
    pytest.param(MIXED, {
        "1101": row("持有", 0.3, "2024-01-01"),                # held throughout, weight changed
        "2454": row("持有", 0.2, "2024-01-03"),                # sold, bought again: the last buy
        "2330": row("買進", 0.5, "2024-01-05"),
        "2317": row("賣出", 0.0, "2024-01-01", "2024-01-05"),
    }, id="mixed"),
    pytest.param(table(["A", "B"], [[0.5, 0.0], [0.5, 0.0], [0.5, 0.0]]), {
        "A": row("持有", 0.5, "2024-01-01"),                   # never changes: both dates d0
    }, id="no-change"),
    pytest.param(table(["A", "B"], [[0.5, 0.0], [0.5, 0.0], [0.0, 0.5], [0.0, 0.5]]), {
        "B": row("買進", 0.5, "2024-01-03"),                   # one change date: compared with d0
        "A": row("賣出", 0.0, "2024-01-01", "2024-01-03"),
    }, id="one-change"),
    pytest.param(table(["A", "B"], [[0.0, 0.0], [0.0, 0.0]]), {}, id="nothing-held"),
])
def test_summary_rows_by_status_then_entry_date(summarise, position, expected):
    _, summary, _ = summarise(position)
    assert list(summary) == list(expected) + list(SUMMARY_TAIL)
    assert summary == {**expected, **SUMMARY_TAIL}


def test_a_nan_weight_counts_as_held(summarise):
    _, summary, _ = summarise(table(["A", "B"], [[nan, 0.0], [nan, 0.0], [nan, 1.0]]))
    assert summary["B"] == row("買進", 1.0, "2024-01-03")
    nan_row = summary["A"]
    assert nan_row["status"] == "持有" and nan_row["entry_date"] == "2024-01-01"
    assert math.isnan(nan_row["weight"])


def test_returns_are_asked_per_stock_from_entry_to_exit(summarise):
    report, _, _ = summarise(MIXED)
    assert sorted(report.return_calls) == sorted([
        (("close", "1101", "2024-01-01", None), {}),
        (("close", "2454", "2024-01-03", None), {}),
        (("close", "2330", "2024-01-05", None), {}),
        (("close", "2317", "2024-01-01", "2024-01-05"), {}),
    ])


def test_the_argument_is_read_and_left_unchanged(summarise):
    position = MIXED.copy()
    report, _, _ = summarise(position)
    pd.testing.assert_frame_equal(position, MIXED)
    assert report.position.columns.tolist() == ["9999"]


def test_tw_stock_labels_append_the_name_and_use_real_returns(make_report, install_data):
    prices = pd.DataFrame({
        "1101": [10.0, 11, 12, 13, 14, 15, 16, 17],
        "2454": [50.0, 40, 44, 48, 52, 56, 60, 64],
        "2330": [100.0, 100, 100, 100, 100, 100, 110, 121],
        "2317": [30.0, 33, 36, 39, 42, 45, 48, 51],
    }, index=DAYS)
    data = install_data({"etl:adj_close": prices}, cached_names={"1101": "台泥", "2330": "台積電", "2317": "鴻海"})
    report = make_report(MIXED)
    summary = report.position_info(MIXED)
    # Each holding runs from the day after its entry to the day after its exit, or to the last row.
    expected_returns = {"1101台泥": 17 / 11 - 1, "2454": 64 / 48 - 1, "2330台積電": 121 / 100 - 1,
                        "2317鴻海": 45 / 33 - 1}
    assert list(summary)[:4] == list(expected_returns)
    for label, expected in expected_returns.items():
        assert summary[label]["return"] == pytest.approx(expected)
    assert data.keys == ["etl:adj_close"] * 4
    assert data.cs.calls == ["get_stock_names"]


def test_crypto_labels_are_plain_ids_and_names_are_not_fetched(summarise):
    _, summary, data = summarise(table(["BTCUSDT"], [[0.0], [1.0]]), asset_type="crypto",
                                 names={"BTCUSDT": "Bitcoin"})
    assert list(summary) == ["BTCUSDT"] + list(SUMMARY_TAIL)
    assert data.cs.calls == [] and data.keys == []


def test_names_are_fetched_even_when_nothing_is_held(summarise):
    categories = pd.DataFrame({"stock_id": ["A"], "name": ["甲"]})
    _, summary, data = summarise(table(["A"], [[0.0]]), names={}, tables={"security_categories": categories})
    assert list(summary) == list(SUMMARY_TAIL)
    assert data.keys == ["security_categories"]


def test_bought_on_or_after_the_last_price_date_returns_zero(make_report, install_data):
    prices = pd.DataFrame({"A": [10.0, 11.0]}, index=DAYS[:2])
    install_data({"etl:adj_close": prices}, cached_names={"A": "甲"})
    position = table(["A"], [[0.0], [1.0]])
    summary = make_report(position).position_info(position)
    assert summary["A甲"]["return"] == 0
