"""Report.get_trade_record: worked cases of the window prices, the returns and
the record table, and the pandas transcription as reference on random markets."""
import decimal

import pytest

pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")

import trade_markets as markets  # noqa: E402
import trade_oracle as oracle  # noqa: E402

DATES = pd.bdate_range("2023-05-01", periods=12)


def new_report(report_module, position, fee=0.0, tax=0.0, trade_at="close"):
    creturn = pd.Series(1.0, index=position.index)
    return report_module.Report(creturn, position, fee, tax, trade_at, pd.Timestamp("2030-01-02"))


def market_data(install_data, close, high=None, low=None, categories=None, trade_at="close"):
    tables = {"etl:adj_close": close,
              "etl:adj_high": close + 1 if high is None else high,
              "etl:adj_low": close - 1 if low is None else low,
              "security_categories": markets.categories(close.columns) if categories is None else categories}
    tables["etl:adj_" + trade_at] = tables.get("etl:adj_" + trade_at, close)
    return install_data(tables)


def single_trade(report_module, install_data, window, fee=0.0, tax=0.0, before=50.0, **kwargs):
    """One holding of stock "2330" whose holding window holds `window` (trade prices,
    i.e. the data set's prices one row later; `before` is the price on the entry
    signal date itself); a second stock keeps every row priced."""
    n = len(window)
    close = pd.DataFrame({"2330": [before] + list(window) + [50.0, 50.0],
                          "1101": np.arange(10.0, 13.0 + n)}, index=DATES[: n + 3])
    held = [1.0] * (n - 1) + [0.0] * 4
    position = pd.DataFrame({"2330": held, "1101": 0.0}, index=DATES[: n + 3])
    market_data(install_data, close)
    report = new_report(report_module, position, fee, tax)
    record, edge = report.get_trade_record(atr_freq=2, **kwargs)
    assert len(record) == 1
    return record.iloc[0], edge


# --- window prices -----------------------------------------------------------------

@pytest.mark.parametrize("window, mdd, mae, b_mfe, g_mfe", [
    ([100, 120, 90, 130], 25.0, 90, 120, 130),
    ([3, 2], 33.33, 2, 3, 3),
    ([1, 2, 3], 0.0, 1, 3, 3),              # lowest first: b_mfe falls back to g_mfe
    ([5, 7, 4, 6, 4, 8], 42.86, 4, 7, 8),   # lowest twice: before the first of them
    ([np.nan, np.nan, 10, 8], 20.0, 8, 10, 10),  # before listing: counted in period only
])
def test_window_prices(report_module, install_data, window, mdd, mae, b_mfe, g_mfe):
    row, _ = single_trade(report_module, install_data, window, before=np.nan)
    assert (row["mdd"], row["mae_price"], row["b_mfe_price"], row["g_mfe_price"]) == (mdd, mae, b_mfe, g_mfe)
    assert row["period"] == len(window)


def test_window_without_any_price(report_module, install_data):
    row, _ = single_trade(report_module, install_data, [np.nan, np.nan], before=np.nan)
    assert np.isnan([row["mdd"], row["mae_price"], row["b_mfe_price"], row["g_mfe_price"]]).all()
    assert row["period"] == 2
    assert row["return"] == 0 and row["g_mfe_return"] == 0


# --- returns -----------------------------------------------------------------------

@pytest.mark.parametrize("window, fee, tax, expected", [
    ([100, 110], 0.001, 0.003, 9.46),
    ([100, 95], 0.001, 0.003, -5.48),
    ([100, 100], 0.001, 0.003, -0.5),
    ([100, 103.125], 0.0, 0.0, 3.12),  # exactly 3.125: to the even hundredth
    ([8, 8.25], 0.0, 0.0, 3.12),
    ([100, 96.875], 0.0, 0.0, -3.12),
    ([0, 5], 0.001, 0.0, 0),           # entry price 0: infinite, then 0
    ([np.nan, 5], 0.001, 0.0, 0),      # no entry price
])
def test_net_return(report_module, install_data, window, fee, tax, expected):
    row, _ = single_trade(report_module, install_data, window, fee, tax, before=np.nan)
    assert row["return"] == expected


@pytest.mark.parametrize("window, fee, mae_return, g_mfe_return, edge_ratio", [
    ([100, 99, 98], 0.001, 2.2, 0.0, 0.0),        # highest below the entry net of fees: 0
    ([100, 110], 0.0, 0.0, 10.0, np.inf),         # no adverse move
    ([100, 100], 0.0, 0.0, 0.0, np.nan),
    ([100, 90, 120], 0.0, 10.0, 20.0, 2.0),
])
def test_excursion_returns_and_edge_ratio(report_module, install_data, window, fee, mae_return, g_mfe_return,
                                          edge_ratio):
    row, _ = single_trade(report_module, install_data, window, fee)
    assert (row["mae_return"], row["g_mfe_return"]) == (mae_return, g_mfe_return)
    np.testing.assert_equal(row["edge_ratio"], edge_ratio)


def test_entry_price_zero_gives_infinite_atr_return(report_module, install_data):
    row, _ = single_trade(report_module, install_data, [0, 5])
    assert row["atr_return"] == np.inf and np.isnan(row["edge_ratio"])


# --- horizons ----------------------------------------------------------------------

def test_horizon_cuts_the_window_but_not_the_return(report_module, install_data):
    row, _ = single_trade(report_module, install_data, [100, 90, 80, 120, 150], time_scale=2)
    assert row["period"] == 2
    assert (row["mae_price"], row["g_mfe_price"], row["mdd"]) == (90, 100, 10.0)
    assert row["return"] == 50.0


def test_horizon_of_one_row(report_module, install_data):
    row, _ = single_trade(report_module, install_data, [7, 9, 3], time_scale=1)
    assert (row["mdd"], row["period"], row["mae_price"], row["b_mfe_price"], row["g_mfe_price"]) == (0, 1, 7, 7, 7)


def test_horizon_longer_than_the_table_takes_the_rows_left(report_module, install_data):
    # Two trade-price rows lie after the holding's end, three from its last row.
    row, _ = single_trade(report_module, install_data, [100, 101, 102], time_scale=50)
    assert row["period"] == 5


@pytest.mark.parametrize("time_scale", [None, 0, False])
def test_false_horizon_measures_the_whole_holding(report_module, install_data, time_scale):
    row, _ = single_trade(report_module, install_data, [100, 90, 80, 120], time_scale=time_scale)
    assert row["period"] == 4


# --- the record table --------------------------------------------------------------

@pytest.fixture
def two_stock_market(report_module, install_data):
    close = pd.DataFrame({"2330": np.arange(100.0, 112.0), "2317": np.arange(50.0, 62.0)}, index=DATES)
    position = pd.DataFrame({"2330": [0.2, 0.5, 0.0, 0.7, 0.7, 0.0, 0, 0, 0, 0, 0, 0],
                             "2317": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0.3, 0.0, 0.0]}, index=DATES)
    categories = markets.categories(["2330"])
    fake = market_data(install_data, close, categories=categories)
    return new_report(report_module, position, 0.001425, 0.003), fake


def test_record_table_shape_order_and_labels(two_stock_market):
    report, fake = two_stock_market
    record, edge = report.get_trade_record(atr_freq=2)
    assert list(record.columns) == oracle.RECORD_COLUMNS
    assert list(record.index) == [0, 1, 2]
    assert edge is None
    assert list(record["stock_id"][:2]) == ["2330 name0", "2330 name0"]
    assert record.loc[2, ["stock_id", "market", "category"]].isna().all()  # not in the categories table
    # The weight on the entry signal date.
    assert list(record["position"]) == [0.2, 0.7, 0.3]
    assert fake.keys == ["etl:adj_close", "etl:adj_close", "etl:adj_high", "etl:adj_low", "security_categories"]


def test_execution_dates_and_the_last_trade_price_date(two_stock_market):
    report, _ = two_stock_market
    record, _ = report.get_trade_record(atr_freq=2)
    assert list(record["entry_date"]) == [DATES[1], DATES[4], DATES[10]]
    # 2317 exits on the trade-price table's last date (the data set's second-to-last):
    # no execution date, and the data set's last price.
    assert list(record["exit_date"][:2]) == [DATES[3], DATES[6]]
    assert pd.isna(record.loc[2, "exit_date"])
    assert record.loc[2, "exit_price"] == 61.0


def test_repeated_category_rows_repeat_the_trade(report_module, install_data):
    close = pd.DataFrame({"2330": np.arange(100.0, 106.0)}, index=DATES[:6])
    position = pd.DataFrame({"2330": [1.0, 1.0, 0, 0, 0, 0]}, index=DATES[:6])
    market_data(install_data, close, categories=markets.categories(["2330"], repeated=["2330"]))
    record, _ = new_report(report_module, position).get_trade_record(atr_freq=2)
    assert list(record["stock_id"]) == ["2330 name0", "2330 name0x"]


def test_edge_ratio_records(two_stock_market):
    report, _ = two_stock_market
    _, default = report.get_trade_record(edge_ratio_series=True, atr_freq=2)
    assert [r["time_scale"] for r in default] == list(range(2, 40, 3))
    assert all(list(r) == ["time_scale", "mean_edge_ratio", "mean_atr"] for r in default)
    _, twice = report.get_trade_record(edge_ratio_series=True, edge_ratio_time_range=[5, 5], atr_freq=2)
    assert twice[0] == twice[1] and twice[0]["time_scale"] == 5


def test_infinite_ratios_to_a_zero_atr_are_left_out(report_module, install_data):
    close = pd.DataFrame({"2330": [100.0, 100.0, 110.0, 110.0, 110.0]}, index=DATES[:5])
    position = pd.DataFrame({"2330": [1.0, 1.0, 1.0, 0.0, 0.0]}, index=DATES[:5])
    install_data({"etl:adj_close": close, "etl:adj_high": close, "etl:adj_low": close,
                  "security_categories": markets.categories(["2330"])})
    _, edge = new_report(report_module, position).get_trade_record(
        edge_ratio_series=True, edge_ratio_time_range=[4], atr_freq=1)
    # g_mfe 10 over an ATR of 0 is +inf and left out; mae 0/0 stays as a skipped NaN.
    assert edge[0]["mean_atr"] == 0.0
    assert np.isnan(edge[0]["mean_edge_ratio"])


def test_uses_the_module_global_cal_atr(report_module, install_data, monkeypatch):
    close = pd.DataFrame({"2330": np.arange(100.0, 106.0)}, index=DATES[:6])
    position = pd.DataFrame({"2330": [1.0, 1.0, 0, 0, 0, 0]}, index=DATES[:6])
    market_data(install_data, close)
    custom = pd.DataFrame({"2330": np.arange(1.0, 7.0)}, index=DATES[:6])
    monkeypatch.setattr(report_module, "cal_atr", lambda freq: custom * freq)
    record, _ = new_report(report_module, position).get_trade_record(atr_freq=10)
    # Window: signal dates 0..2; the shifted table reads the ATR of the row after 2.
    assert record.loc[0, "atr"] == 40.0


# --- column dtypes, as pandas infers them ------------------------------------------

def windows_market(report_module, install_data, windows, fee=0.001, tax=0.0):
    """One single-trade stock per window (trade prices of the holding window, as in
    single_trade with no price before it, so that a missing first price is not
    forward-filled; all windows of one length) beside a priced stock never held."""
    n = len(windows[0])
    dates = DATES[: n + 3]
    close = {"s%d" % i: [np.nan] + list(w) + [50.0, 50.0] for i, w in enumerate(windows)}
    close["1101"] = np.arange(10.0, 13.0 + n)
    position = {"s%d" % i: [1.0] * (n - 1) + [0.0] * 4 for i in range(len(windows))}
    position["1101"] = 0.0
    fake = market_data(install_data, pd.DataFrame(close, index=dates))
    return new_report(report_module, pd.DataFrame(position, index=dates), fee, tax), fake


def test_mixed_clamps_keep_float_returns(report_module, install_data):
    dates = DATES[:10]
    close = pd.DataFrame({"2330": [50, 100, 99, 98, 97, 96, 95, 94, 93, 92.0],
                          "1101": [np.nan] * 3 + list(np.arange(10.0, 17.0))}, index=dates)
    position = pd.DataFrame({"2330": [1.0, 1, 1] + [0] * 7, "1101": [1.0] + [0] * 9}, index=dates)
    fake = market_data(install_data, close)
    report = new_report(report_module, position, fee=0.001)
    expected, _ = oracle.get_trade_record(report, fake, atr_freq=2)
    pd.testing.assert_frame_equal(report.get_trade_record(atr_freq=2)[0], expected)


# The excursion returns are integer zeros only when one clamp replaced every value:
# all below 0, or all missing or +inf; -inf is below 0. Entry price 0 gives +inf
# (-inf with a tax above 1), a missing entry price NaN.
@pytest.mark.parametrize("windows, tax, g_mfe_dtype", [
    ([[100, 110]], 0.0, "float64"),
    ([[100, 99]], 0.0, "int64"),
    ([[np.nan, 5]], 0.0, "int64"),
    ([[0, 5]], 0.0, "int64"),                   # +inf
    ([[0, 5]], 2.0, "int64"),                   # -inf
    ([[100, 99], [50, 49]], 0.0, "int64"),
    ([[100, 99], [np.nan, 5]], 0.0, "float64"),  # below 0, then NaN: 0.0 beside 0
    ([[np.nan, 5], [np.nan, 7]], 0.0, "int64"),
    ([[0, 5], [np.nan, 7]], 0.0, "int64"),      # +inf and NaN
    ([[0, 5], [np.nan, 7]], 2.0, "float64"),    # -inf and NaN
    ([[0, 5], [100, 99]], 2.0, "int64"),        # -inf and below 0
    ([[0, 5], [100, 99]], 0.0, "float64"),      # +inf and below 0
    ([[100, 110], [100, 99]], 0.0, "float64"),
])
def test_clamped_return_dtypes(report_module, install_data, windows, tax, g_mfe_dtype):
    report, fake = windows_market(report_module, install_data, windows, tax=tax)
    expected, _ = oracle.get_trade_record(report, fake, atr_freq=2)
    actual = report.get_trade_record(atr_freq=2)[0]
    assert actual["g_mfe_return"].dtype == g_mfe_dtype
    pd.testing.assert_frame_equal(actual, expected)


@pytest.mark.parametrize("first, second", [
    ([1, 1, 0, 0, 1, 0, 0, 0], 0.0),                       # int column beside a float one
    ([0.5, 0.5, 0, 0, 0.25, 0, 0, 0], 0.0),
    (np.array([1, 1, 0, 0, 1, 0, 0, 0], dtype=np.int32), 0.0),
    (np.array([1, 1, 0, 0, 1, 0, 0, 0], dtype=np.float32), 0),
    ([1, 1, 0, 0, 1, 0, 0, 0], [0, 0, 0.5, 0, 0, 0, 0, 0]),  # int and float trades
    ([True, True, False, False, True, False, False, False], 0.0),
    ([True, True, False, False, True, False, False, False], [0, 0, 0.5, 0, 0, 0, 0, 0]),
])
def test_position_column_keeps_its_columns_dtype(report_module, install_data, first, second):
    close = pd.DataFrame({"2330": np.arange(100.0, 108), "2317": np.arange(50.0, 58)}, index=DATES[:8])
    position = pd.DataFrame({"2330": first, "2317": second}, index=DATES[:8])
    fake = market_data(install_data, close)
    report = new_report(report_module, position)
    expected, _ = oracle.get_trade_record(report, fake, atr_freq=2)
    pd.testing.assert_frame_equal(report.get_trade_record(atr_freq=2)[0], expected)


# --- argument types, as the pandas indexing and column arithmetic take them ---------

@pytest.mark.parametrize("kwargs, fee, tax, error", [
    (dict(time_scale=True), 0.001, 0.003, TypeError),
    (dict(time_scale=np.bool_(True)), 0.001, 0.003, TypeError),
    (dict(time_scale=2.0), 0.001, 0.003, TypeError),
    (dict(time_scale="2"), 0.001, 0.003, TypeError),
    (dict(time_scale=np.timedelta64(2)), 0.001, 0.003, TypeError),
    (dict(edge_ratio_series=True, edge_ratio_time_range=[2, True]), 0.001, 0.003, TypeError),
    ({}, "0.001", 0.003, TypeError),
    ({}, 0.001, "0.003", TypeError),
    ({}, None, 0.003, TypeError),
    ({}, 0.001, decimal.Decimal("0.003"), TypeError),
    ({}, 0.001j, 0.003, TypeError),
    (dict(time_scale=np.int64(2)), 0.001, 0.003, None),
    (dict(time_scale=2 ** 70), 0.001, 0.003, None),           # past int64: every row left
    (dict(time_scale=-(2 ** 70)), 0.001, 0.003, IndexError),  # no row, so no ATR value
    (dict(edge_ratio_series=True, edge_ratio_time_range=[np.int32(2), 3]), 0.001, 0.003, None),
    ({}, np.float32(0.001425), np.float64(0.003), None),
    ({}, 0, np.int64(0), None),
    ({}, 0.001, True, None),
])
def test_argument_types_as_pandas_takes_them(report_module, install_data, kwargs, fee, tax, error):
    report, fake = windows_market(report_module, install_data, [[100, 90, 120], [80, 85, 70]], fee, tax)
    if error is not None:
        with pytest.raises(error):
            oracle.get_trade_record(report, fake, atr_freq=2, **kwargs)
        with pytest.raises(error):
            report.get_trade_record(atr_freq=2, **kwargs)
        return
    expected, expected_edge = oracle.get_trade_record(report, fake, atr_freq=2, **kwargs)
    actual, actual_edge = report.get_trade_record(atr_freq=2, **kwargs)
    pd.testing.assert_frame_equal(actual, expected)
    if expected_edge is not None:
        assert_same_edge_records(actual_edge, expected_edge)


# --- errors ------------------------------------------------------------------------

@pytest.mark.parametrize("stock, weights, kwargs, error, match", [
    ("2330", [0, 0, 1.0, 1.0, 1.0, 1.0], dict(atr_freq=2), KeyError, None),       # no completed trade: still open
    ("9999", [1.0, 0, 0, 0, 0, 0], dict(atr_freq=2), KeyError, "9999"),           # a stock without prices
    ("9999", [1.0, 0, 0, 0, 0, 0], dict(time_scale=True, atr_freq=2), KeyError, "9999"),  # before the bad horizon
    ("2330", [1.0, 0, 0, 0, 0, 0], dict(atr_freq=30), IndexError, "single positional indexer"),  # no ATR value
], ids=["no-completed-trade", "stock-without-prices", "missing-stock-before-bad-horizon", "window-without-atr"])
def test_errors_come_before_the_categories_are_read(report_module, install_data, stock, weights, kwargs, error,
                                                    match):
    close = pd.DataFrame({"2330": np.arange(100.0, 106.0)}, index=DATES[:6])
    position = pd.DataFrame({stock: weights}, index=DATES[:6])
    fake = market_data(install_data, close)
    with pytest.raises(error, match=match):
        new_report(report_module, position).get_trade_record(**kwargs)
    assert "security_categories" not in fake.keys


# --- differential against the pandas transcription ---------------------------------

EXACT = [c for c in oracle.RECORD_COLUMNS if c not in ("atr", "atr_return", "edge_ratio")]


def assert_same_edge_records(actual, expected):
    assert [r["time_scale"] for r in actual] == [r["time_scale"] for r in expected]
    for a, e in zip(actual, expected):
        for key in ("mean_edge_ratio", "mean_atr"):
            np.testing.assert_allclose(a[key], e[key], rtol=1e-9)


@pytest.mark.parametrize("seed", range(16))
def test_matches_transcription_on_random_markets(report_module, install_data, seed):
    rng = np.random.default_rng(100 + seed)
    # Odd seeds charge a fee, so in a falling market every trade priced at the close
    # loses; with no unpriced trade (late listing, signal dates the prices lack) the
    # clamped excursion returns become integer zeros.
    all_losing = seed % 8 == 5
    close, high, low = markets.price_tables(rng, n_dates=45, n_stocks=6, falling=seed % 8 in (1, 5),
                                            late_listing=not all_losing)
    # Positions end on the trade-price table's last date, so holdings reach both edges.
    position = markets.positions(rng, close.index[4:-1], close.columns,
                                 extra_dates=3 if seed % 2 and not all_losing else 0,
                                 integer_columns=[0, 6, 2][seed % 3])
    categories = markets.categories(close.columns, missing=[close.columns[3]], repeated=[close.columns[4]])
    trade_at = "open" if seed % 4 == 3 else "close"
    tables = {"etl:adj_close": close, "etl:adj_high": high, "etl:adj_low": low,
              "security_categories": categories}
    if trade_at == "open":
        tables["etl:adj_open"] = (close + high) / 2
    fake = install_data(tables)
    report = new_report(report_module, position, fee=[0.0, 0.001425][seed % 2], tax=[0.0, 0.003][seed % 3 > 0],
                        trade_at=trade_at)
    time_scale = [None, 4, 0, 60][seed % 4]
    kwargs = dict(time_scale=time_scale, edge_ratio_series=seed % 2 == 0, atr_freq=[4, 6][seed % 2])
    if seed % 4 == 2:
        kwargs["edge_ratio_time_range"] = [1, 3, 7]

    expected, expected_edge = oracle.get_trade_record(report, fake, **kwargs)
    actual, actual_edge = report.get_trade_record(**kwargs)

    assert len(actual) > 5
    pd.testing.assert_frame_equal(actual[EXACT], expected[EXACT], check_exact=True)
    pd.testing.assert_frame_equal(actual.drop(columns=EXACT), expected.drop(columns=EXACT),
                                  check_exact=False, rtol=1e-9)
    if kwargs["edge_ratio_series"]:
        assert_same_edge_records(actual_edge, expected_edge)
    else:
        assert actual_edge is None is expected_edge
