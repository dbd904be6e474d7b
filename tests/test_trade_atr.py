"""cal_atr: the ATR table, against the pandas transcription and worked cases."""
import pytest

pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")

from support import trade_markets as markets  # noqa: E402
from support import trade_oracle as oracle  # noqa: E402


def price_data(install_data, close, high, low):
    return install_data({"etl:adj_close": close, "etl:adj_high": high, "etl:adj_low": low})


def one_stock(values, start="2022-03-01"):
    index = pd.date_range(start, periods=len(values))
    return pd.DataFrame({"2330": values}, index=index, dtype=float)


# --- worked cases ---------------------------------------------------------------------

@pytest.mark.parametrize("previous_close, expected", [(12.0, 4.0), (9.0, 2.0), (10.5, 2.5), (7.0, 3.0)])
def test_true_range_takes_the_widest_of_the_three_distances(report_module, install_data, previous_close, expected):
    close = one_stock([previous_close, 9.0])
    high = one_stock([previous_close + 1, 10.0])
    low = one_stock([previous_close - 1, 8.0])
    price_data(install_data, close, high, low)
    atr = report_module.cal_atr(1)
    # First row: no previous close, so high minus low.
    assert atr["2330"].tolist() == [2.0, expected]


def test_default_window_starts_at_seven_values_and_averages_the_last_fourteen(report_module, install_data):
    n = 20
    ranges = np.arange(1.0, n + 1)  # high - low grows by 1 per row; the close sits mid-range
    close = one_stock(np.full(n, 100.0))
    price_data(install_data, close, close + ranges[:, None] / 2, close - ranges[:, None] / 2)
    atr = report_module.cal_atr()["2330"]
    assert atr.iloc[:6].isna().all()
    assert atr.iloc[6] == pytest.approx(ranges[:7].mean())
    assert atr.iloc[13] == pytest.approx(ranges[:14].mean())
    assert atr.iloc[19] == pytest.approx(ranges[6:20].mean())


@pytest.mark.parametrize("time_period, first_present_row", [(21, 9), (14, 6), (4, 1), (3, 0), (1, 0)])
def test_minimum_count_is_half_the_window_truncated(report_module, install_data, time_period, first_present_row):
    close = one_stock(np.linspace(10, 20, 30))
    price_data(install_data, close, close + 1, close - 1)
    atr = report_module.cal_atr(time_period)["2330"]
    assert atr.first_valid_index() == atr.index[first_present_row]


def test_window_of_one_is_the_true_range_and_gaps_are_forward_filled(report_module, install_data):
    close = one_stock([10.0, np.nan, np.nan, 13.0, 12.0])
    high = one_stock([11.0, 12.0, np.nan, 14.0, 13.0])
    low = one_stock([9.0, np.nan, 10.0, 12.0, 11.0])
    price_data(install_data, close, high, low)
    atr = report_module.cal_atr(1)["2330"].tolist()
    # Row 2: high 12 (filled), low 10, previous close 10 (filled) -> 2.
    assert atr == [2.0, 3.0, 2.0, 4.0, 2.0]


def test_reads_the_three_tables_in_order_through_the_module_global(report_module, install_data):
    close = one_stock([10.0, 11.0])
    fake = price_data(install_data, close, close + 1, close - 1)
    report_module.cal_atr(time_period=2)
    assert fake.keys == ["etl:adj_close", "etl:adj_high", "etl:adj_low"]


# --- differential against the pandas transcription ------------------------------------

def _reshaped(rng, table, drop_rows, drop_cols, shuffle_cols):
    rows = np.sort(rng.choice(len(table), len(table) - drop_rows, replace=False))
    cols = list(table.columns[: len(table.columns) - drop_cols])
    if shuffle_cols:
        cols = list(rng.permutation(cols))
    return table.iloc[rows][cols]


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("time_period", [14, 5, 1])
def test_matches_transcription_on_random_markets(report_module, install_data, seed, time_period):
    rng = np.random.default_rng(seed)
    close, high, low = markets.price_tables(rng, n_dates=35, n_stocks=5)
    if seed % 3 == 1:  # tables over different dates and stocks
        close = _reshaped(rng, close, 3, 0, False)
        high = _reshaped(rng, high, 0, 1, False)
        low = _reshaped(rng, low, 5, 2, False)
    elif seed % 3 == 2:  # same labels, stocks in an unsorted order, some tables unnamed
        order = list(rng.permutation(close.columns))
        close, high, low = close[order], high[order], low[order].rename_axis(columns=None)
    fake = price_data(install_data, close, high, low)
    expected = oracle.cal_atr(fake, time_period)
    actual = report_module.cal_atr(time_period)
    pd.testing.assert_frame_equal(actual, expected, check_exact=True, check_freq=False)


# --- errors --------------------------------------------------------------------------

@pytest.mark.parametrize("time_period, error", [(-2, ValueError), (14.0, ValueError), ("14", TypeError)])
def test_bad_window_fails_as_pandas_rolling_does(report_module, install_data, time_period, error):
    close = one_stock([10.0, 11.0, 12.0])
    price_data(install_data, close, close + 1, close - 1)
    with pytest.raises(error):
        report_module.cal_atr(time_period)


def test_missing_data_set_stops_before_later_reads(report_module, install_data):
    fake = install_data({"etl:adj_close": one_stock([1.0])})
    with pytest.raises(KeyError):
        report_module.cal_atr()
    assert fake.keys == ["etl:adj_close", "etl:adj_high"]
