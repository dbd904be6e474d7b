"""Report.get_return date and price rules, and Report.get_ndays_return."""
import math

import pytest

pd = pytest.importorskip("pandas")
import numpy as np

nan = np.nan
# Trading days with gaps: 2024-01-04 and the weekend are not in the table.
DATES = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-05", "2024-01-08", "2024-01-09"])
PRICES = pd.DataFrame({
    "A": [10.0, 12.0, 15.0, 16.0, 20.0],
    "N": [10.0, nan, 15.0, nan, 20.0],
    "E": [nan] * 5,
    "Z": [0.0, 0.0, 0.0, 5.0, 0.0],
}, index=DATES)


@pytest.fixture
def report(make_report, install_data):
    install_data({"etl:adj_close": PRICES, "etl:adj_open": PRICES})
    return make_report(pd.DataFrame({"A": [1.0]}, index=DATES[:1]))


# Rows: 0 01-02, 1 01-03, 2 01-05, 3 01-08, 4 01-09. Both ends move to the first row dated after the date.
@pytest.mark.parametrize("stock, sdate, edate, expected", [
    ("A", "2024-01-02", None, 20 / 12 - 1),          # trading day: start on the next one
    ("A", "2024-01-04", None, 20 / 15 - 1),          # between trading days: the next one
    ("A", "2023-12-29", None, 20 / 10 - 1),          # before the table: the first row
    ("A", "2024-01-08", None, 0.0),                  # second-to-last row: start = end = last row
    ("A", "2024-01-02", "2024-01-09", 20 / 12 - 1),  # edate on the last date: the last row
    ("A", "2024-01-02", "2024-03-01", 20 / 12 - 1),  # edate after the table: the last row
    ("A", "2024-01-02", "2024-01-04", 15 / 12 - 1),  # edate between trading days
    ("A", "2024-01-02", "2024-01-05", 16 / 12 - 1),  # edate a trading day: the row after it
    ("A", "2024-01-03", "2024-01-03", 0.0),          # same date: same row
    ("A", "2024-01-05", "2024-01-02", 12 / 16 - 1),  # edate before sdate is not rejected
    ("N", "2024-01-02", "2024-01-05", 0.0),          # NaN on both ends: 15 found from both sides
    ("N", "2024-01-05", "2024-01-05", 15 / 20 - 1),  # start found after the end row
    ("N", pd.Timestamp("2024-01-02"), None, 20 / 15 - 1),
])
def test_return_between_the_rows_after_the_dates(report, stock, sdate, edate, expected):
    result = report.get_return("close", stock, sdate, edate)
    assert isinstance(result, float)
    assert result == pytest.approx(expected)


@pytest.mark.parametrize("stock, sdate", [
    ("A", "2024-01-09"),     # the last date, though the stock has a price there
    ("A", "2024-06-01"),     # after the last date
    ("X", "2024-01-02"),     # no column
])
def test_nothing_to_measure_gives_integer_zero(report, stock, sdate):
    result = report.get_return("close", stock, sdate)
    assert result == 0 and type(result) is int


def test_stock_missing_from_an_empty_table_gives_zero_before_any_date_test(report, install_data):
    install_data({"etl:adj_close": PRICES.iloc[:0]})
    assert report.get_return("close", "X", "2024-01-02") == 0


@pytest.mark.parametrize("stock, sdate, edate, check", [
    ("E", "2024-01-02", None, math.isnan),                  # no price at all
    ("Z", "2024-01-02", "2024-01-05", lambda r: r == math.inf),   # 5 / 0
    ("Z", "2024-01-02", "2024-01-03", math.isnan),          # 0 / 0
])
def test_division_follows_floating_point_rules(report, stock, sdate, edate, check):
    assert check(report.get_return("close", stock, sdate, edate))


def test_price_table_is_fetched_for_the_field_at_every_call(report, install_data):
    data = install_data({"etl:adj_open": PRICES})
    report.get_return("open", "A", "2024-01-02")
    report.get_return(trade_at="open", stock_id="X", sdate="2024-01-02", edate=None)
    assert data.keys == ["etl:adj_open", "etl:adj_open"]


def test_dates_are_converted_before_the_column_test(report):
    with pytest.raises((ValueError, TypeError)):
        report.get_return("close", "X", "not a date")


def test_integer_column_gives_the_same_return(report, install_data):
    install_data({"etl:adj_close": PRICES.assign(I=[10, 12, 15, 16, 20])})
    assert report.get_return("close", "I", "2024-01-04", "2024-01-05") == pytest.approx(16 / 15 - 1)


def test_dates_are_read_as_utc_midnight_on_an_index_with_a_time_zone(report, install_data):
    # Midnight in New York is 05:00 UTC, so "2024-01-03" (00:00 UTC) lies before the
    # 2024-01-03 row: that row starts the holding, where a local reading would skip it.
    local = PRICES.tz_localize("America/New_York")
    install_data({"etl:adj_close": local})
    assert report.get_return("close", "A", "2024-01-03") == pytest.approx(20 / 12 - 1)
    # "2024-01-02" is 2024-01-01 19:00 in New York: the first row starts; "2024-01-05" ends on its own row.
    assert report.get_return("close", "A", "2024-01-02", "2024-01-05") == pytest.approx(15 / 10 - 1)
    assert report.get_return("close", "A", "2024-01-10") == 0


def test_return_of_a_strided_column_of_a_wide_table(report, install_data):
    wide = pd.DataFrame(np.arange(40.0).reshape(5, 8) + 1, index=DATES, columns=list("abcdefgh"))
    install_data({"etl:adj_close": wide})
    # Column "c": 3, 11, 19, 27, 35.
    assert report.get_return("close", "c", "2024-01-02", "2024-01-05") == pytest.approx(27 / 11 - 1)


@pytest.mark.parametrize("n, expected", [(0, 0.0), (1, 5 / 4 - 1), (3, 5 / 1 - 1)])
def test_ndays_return_counts_rows_not_labels(report_module, n, expected):
    curve = pd.Series([1.0, 2.0, 4.0, 5.0], index=[30, 20, 10, 0])
    assert report_module.Report.get_ndays_return(curve, n) == pytest.approx(expected)


def test_ndays_return_beyond_the_curve_raises_the_positional_index_error(report_module):
    with pytest.raises(IndexError):
        report_module.Report.get_ndays_return(pd.Series([1.0, 2.0]), 2)
