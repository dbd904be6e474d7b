import contextlib
import inspect
import logging
import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from velqor import data, data_keys  # noqa: E402
from velqor.driver import backtest, prepare_backtest_inputs, price_key, run_backtest  # noqa: E402

pytest.importorskip(data.PARQUET_ENGINE)


def ns(*dates):
    return pd.DatetimeIndex(list(dates)).asi8


@pytest.fixture
def stock_prices():
    """Ten weekdays, Mon 2024-01-01 to Fri 2024-01-12, three stocks."""
    dates = pd.bdate_range("2024-01-01", periods=10, name="date")
    values = np.arange(30, dtype=float).reshape(10, 3) + 10.0
    values[:2, 2] = np.nan
    return pd.DataFrame(values, index=dates, columns=["1101", "2330", "2603"])


@pytest.fixture
def crypto_prices():
    dates = pd.date_range("2024-01-01", periods=10, freq="D", tz="UTC", name="date")
    return pd.DataFrame({"BTCUSDT": np.linspace(100, 110, 10),
                         "ETHUSDT": np.linspace(10, 12, 10)}, index=dates)


def weights(dates, **columns):
    return pd.DataFrame(columns, index=pd.DatetimeIndex(dates))


# ---------------------------------------------------------------------------
# Engine inputs

def test_arrays_have_the_engine_types(stock_prices):
    position = weights(["2024-01-01", "2024-01-03"], **{"2330": [1.0, 0.0], "1101": [0.0, 1.0]})
    inputs = prepare_backtest_inputs(position, stock_prices)
    for name, dtype, ndim in (("price_values", np.float64, 2), ("price_index", np.int64, 1),
                              ("pos_values", np.float64, 2), ("pos_index", np.int64, 1),
                              ("resample", np.int64, 1), ("price_columns", object, 1),
                              ("pos_columns", object, 1)):
        array = getattr(inputs, name)
        assert array.dtype == dtype and array.ndim == ndim and array.flags.c_contiguous, name
    np.testing.assert_array_equal(inputs.price_values, stock_prices.to_numpy())
    np.testing.assert_array_equal(inputs.price_index, stock_prices.index.asi8)
    assert list(inputs.price_columns) == ["1101", "2330", "2603"]
    assert list(inputs.pos_columns) == ["2330", "1101"]
    np.testing.assert_array_equal(inputs.pos_values, [[1.0, 0.0], [0.0, 1.0]])
    np.testing.assert_array_equal(inputs.pos_index, ns("2024-01-01", "2024-01-03"))


def test_price_matrix_is_copied_at_most_once(empty_store):
    dates = pd.bdate_range("2020-01-01", periods=600, name="date")
    ids = [str(1101 + i) for i in range(300)]
    data.put("etl:adj_close", pd.DataFrame(
        np.random.default_rng(0).random((600, 300)), index=dates, columns=ids))
    prices = data.get("etl:adj_close", copy=False)
    position = pd.DataFrame(1.0, index=dates[:1], columns=ids)
    tracemalloc = pytest.importorskip("tracemalloc", reason="PyPy has no tracemalloc to measure the peak with")
    tracemalloc.start()
    try:
        inputs = prepare_backtest_inputs(position, prices)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    matrix_bytes = inputs.price_values.nbytes
    assert matrix_bytes == 600 * 300 * 8
    assert peak < 1.5 * matrix_bytes
    np.testing.assert_array_equal(inputs.price_values, prices.to_numpy())


def test_price_dates_before_the_first_position_date_are_left_out(stock_prices):
    inputs = prepare_backtest_inputs(weights(["2024-01-06"], **{"1101": [1.0]}), stock_prices)
    # Saturday 6th: the first price date on or after it is Monday 8th.
    assert inputs.price_dates[0] == pd.Timestamp("2024-01-08")
    np.testing.assert_array_equal(inputs.price_values, stock_prices.to_numpy()[5:])
    np.testing.assert_array_equal(inputs.price_index, stock_prices.index.asi8[5:])


def test_position_table_is_cleaned(stock_prices):
    position = pd.DataFrame(
        {1101: [True, False, True], "2330": [np.nan, 0.5, np.nan], "9999": [1.0, 1.0, 1.0]},
        index=["2024-01-05", "2024-01-02", "2024-01-04"])
    with pytest.warns(UserWarning, match="9999"):
        inputs = prepare_backtest_inputs(position, stock_prices)
    # Dates sorted, NaN read as 0, booleans as weights, ids as text, unpriced
    # columns left out.
    assert list(inputs.pos_columns) == ["1101", "2330"]
    np.testing.assert_array_equal(inputs.pos_values, [[0.0, 0.5], [1.0, 0.0], [1.0, 0.0]])
    dates = ["2024-01-02", "2024-01-04", "2024-01-05"]
    np.testing.assert_array_equal(inputs.pos_index, ns(*dates))
    assert list(inputs.position.index) == list(pd.to_datetime(dates))


@pytest.mark.parametrize("position_tz, expected_first", [
    (None, "2024-01-03 00:00"),                 # naive dates read as UTC
    ("Asia/Taipei", "2024-01-02 16:00"),        # aware dates keep their instant
])
def test_crypto_dates_are_utc_nanoseconds(crypto_prices, position_tz, expected_first):
    dates = pd.DatetimeIndex(["2024-01-03", "2024-01-05"], tz=position_tz)
    inputs = prepare_backtest_inputs(pd.DataFrame({"BTCUSDT": [1.0, 1.0]}, index=dates),
                                     crypto_prices)
    assert inputs.pos_index[0] == pd.Timestamp(expected_first, tz="UTC").value
    np.testing.assert_array_equal(inputs.price_index, crypto_prices.index.asi8[2:])
    assert str(inputs.position.index.tz) == "UTC"


def test_price_index_in_another_zone_is_given_in_utc():
    dates = pd.DatetimeIndex(["2024-01-02", "2024-01-03"], tz="Asia/Taipei", name="date")
    prices = pd.DataFrame({"1101": [1.0, 2.0]}, index=dates)
    inputs = prepare_backtest_inputs(weights(["2024-01-02"], **{"1101": [1.0]}), prices)
    np.testing.assert_array_equal(inputs.price_index,
                                  ns("2024-01-01 16:00", "2024-01-02 16:00"))
    # A naive position date is read in the prices' zone.
    assert inputs.pos_index[0] == inputs.price_index[0]


# ---------------------------------------------------------------------------
# Rebalance dates and the next trading date

def test_without_resample_every_position_date_rebalances(stock_prices):
    position = weights(["2024-01-02", "2024-01-04", "2024-01-09"], **{"1101": [1.0, 0.0, 1.0]})
    inputs = prepare_backtest_inputs(position, stock_prices)
    np.testing.assert_array_equal(inputs.resample, ns("2024-01-02", "2024-01-04", "2024-01-09"))
    pd.testing.assert_frame_equal(inputs.position, position, check_names=False)


@pytest.mark.parametrize("last_position, expected", [
    ("2024-01-09", "2024-01-15"),   # last price date Friday 12th -> Monday
    ("2024-01-13", "2024-01-15"),   # a Saturday position date -> Monday
    ("2024-01-16", "2024-01-17"),   # a position date after the prices
])
def test_next_trading_date_of_stocks(stock_prices, last_position, expected):
    position = weights(["2024-01-02", last_position], **{"1101": [1.0, 1.0]})
    inputs = prepare_backtest_inputs(position, stock_prices)
    assert inputs.next_trading_date == pd.Timestamp(expected)


def test_next_trading_date_of_crypto_is_the_next_day(crypto_prices):
    inputs = prepare_backtest_inputs(
        pd.DataFrame({"ETHUSDT": [1.0]}, index=pd.DatetimeIndex(["2024-01-02"])), crypto_prices)
    assert inputs.next_trading_date == pd.Timestamp("2024-01-11", tz="UTC")


def test_resample_rebalances_at_period_ends(stock_prices):
    # Daily weights; rebalancing only at the Friday period ends.
    position = pd.DataFrame({"1101": np.arange(1.0, 11.0), "2330": 1.0},
                            index=stock_prices.index)
    inputs = prepare_backtest_inputs(position, stock_prices, resample="W-FRI")
    np.testing.assert_array_equal(inputs.resample, ns("2024-01-05", "2024-01-12"))
    assert inputs.next_trading_date == pd.Timestamp("2024-01-19")
    # The report sees the rows that those rebalances apply, on their dates.
    assert list(inputs.position.index) == list(pd.to_datetime(["2024-01-05", "2024-01-12"]))
    np.testing.assert_array_equal(inputs.position["1101"], [5.0, 9.0])


def test_resample_period_end_on_a_holiday_marks_the_price_date_before(stock_prices):
    prices = stock_prices.drop(pd.Timestamp("2024-01-05"))      # Friday a holiday
    position = pd.DataFrame({"1101": np.arange(1.0, 10.0)}, index=prices.index)
    inputs = prepare_backtest_inputs(position, prices, resample=pd.offsets.Week(weekday=4))
    np.testing.assert_array_equal(inputs.resample, ns("2024-01-05", "2024-01-12"))
    assert list(inputs.position.index) == list(pd.to_datetime(["2024-01-04", "2024-01-12"]))
    # Thursday's decision applies the last row dated before Monday: Thursday's.
    np.testing.assert_array_equal(inputs.position["1101"], [4.0, 8.0])


@pytest.mark.parametrize("position, error", [
    (pd.Series([1.0], index=pd.DatetimeIndex(["2024-01-02"])), TypeError),
    (weights([], **{"1101": []}), ValueError),
    (weights(["2024-01-20"], **{"1101": [1.0]}), ValueError),      # after the last price
    (weights(["2024-01-02"], **{"9999": [1.0]}), ValueError),      # nothing priced
    (pd.DataFrame({"1101": [1.0]}, index=["not a date"]), ValueError),
])
def test_unusable_positions_are_refused(stock_prices, position, error):
    with pytest.raises(error):
        prepare_backtest_inputs(position, stock_prices)


@pytest.mark.parametrize("index, words", [
    # A NaT would reach the engine as the smallest date, out of order, and run.
    (pd.DatetimeIndex(["2024-01-02", None, "2024-01-04", None]),
     ["2 rows without a date", "row 1, 3 of 4"]),
    (["2024-01-02", None, "2024-01-04", "2024-01-05"], ["1 row without a date", "row 1 of 4"]),
    # A repeated date used to keep its last row without a word.
    (pd.DatetimeIndex(["2024-01-02", "2024-01-05", "2024-01-03", "2024-01-05"]),
     ["the date 2024-01-05 has 2 rows"]),
    (["2024-01-04", "2024-01-03", "2024-01-04", "2024-01-03", "2024-01-03"],
     ["the date 2024-01-03 has 3 rows"]),
], ids=["NaT", "None-in-text", "repeated", "repeated-in-text"])
def test_rows_without_a_date_or_with_a_repeated_one_are_refused(stock_prices, index, words):
    position = pd.DataFrame({"1101": np.ones(len(index))}, index=index)
    with pytest.raises(ValueError) as caught:
        prepare_backtest_inputs(position, stock_prices)
    assert all(word in str(caught.value) for word in words), str(caught.value)


@pytest.mark.parametrize("rows, words", [
    ([0, 1, 1, 2], "the date 2024-01-02 is repeated"),
    ([0, 2, 1, 3], "the date 2024-01-02 comes after 2024-01-03"),
], ids=["repeated", "out-of-order"])
def test_price_dates_that_are_repeated_or_out_of_order_are_refused(empty_store, rows, words):
    prices = pd.DataFrame({"1101": [10.0, 11.0, 12.0, 13.0]},
                          index=pd.bdate_range("2024-01-01", periods=4, name="date"))
    data.put("etl:adj_close", prices.iloc[rows])
    with pytest.raises(ValueError) as caught:
        backtest(weights(["2024-01-01"], **{"1101": [1.0]}))
    assert "the data set 'etl:adj_close': " + words in str(caught.value)


def test_a_price_table_not_indexed_by_dates_is_refused(stock_prices):
    with pytest.raises(TypeError, match="the price table must be indexed by dates"):
        prepare_backtest_inputs(weights(["2024-01-01"], **{"1101": [1.0]}),
                                stock_prices.reset_index(drop=True))


@contextlib.contextmanager
def user_warnings():
    """Records every UserWarning of the block; other warnings meet the suite's
    filters (pandas 1.4 under PyPy warns of numpy deprecations)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        yield caught


@pytest.mark.parametrize("price, row, column, warned", [
    (0.0, 4, "1101", "the price of '1101' on 2024-01-05 is 0.0"),
    (-3.5, 6, "2330", "the price of '2330' on 2024-01-09 is -3.5"),
    (0.0, 2, "2330", None),         # before the column's first weight
    (0.0, 4, "2603", None),         # a column that is never held
])
def test_prices_not_above_zero_in_a_held_column_are_named(empty_store, stock_prices, price, row,
                                                          column, warned):
    stock_prices.iloc[row, stock_prices.columns.get_loc(column)] = price
    data.put("etl:adj_close", stock_prices)
    position = weights(["2024-01-02", "2024-01-04"],
                       **{"1101": [1.0, 1.0], "2330": [0.0, 1.0], "2603": [0.0, 0.0]})
    with user_warnings() as caught:
        backtest(position)
    messages = [str(w.message) for w in caught]
    if warned is None:
        assert messages == []
    else:
        [message] = messages
        assert message.startswith("the data set 'etl:adj_close': " + warned), message


@pytest.mark.parametrize("row, warned", [
    ([-1.0, 0.0], ["2024-01-03", "sum to -1", "is -1 times", "short"]),          # flips to long
    ([0.5, -0.5], ["2024-01-03", "sum to 0", "is 1e+07 times"]),
    ([1.0, -0.95], ["2024-01-03", "is 39 times", "nearly cancel"]),
    ([1.0, -0.3], None),                                                          # ordinary long/short
    ([0.0, 0.0], None),                                                           # sells everything
    ([0.2, 0.0], None),
])
def test_rows_whose_net_sum_flips_or_explodes_the_targets_are_named(stock_prices, row, warned):
    position = weights(["2024-01-02", "2024-01-03", "2024-01-04"],
                       **{"1101": [1.0, row[0], row[0]], "2330": [0.0, row[1], row[1]]})
    with user_warnings() as caught:
        prepare_backtest_inputs(position, stock_prices)
    messages = [str(w.message) for w in caught]
    if warned is None:
        assert messages == []
    else:
        [message] = messages
        assert all(word in message for word in warned + ["2 such rows"]), message


def test_with_resample_the_rows_applied_are_the_ones_checked(stock_prices):
    # The exploding row of Wednesday is never applied: Friday's row is.
    position = weights(["2024-01-02", "2024-01-03", "2024-01-04"],
                       **{"1101": [1.0, 0.5, 1.0], "2330": [0.0, -0.5, 0.0]})
    with user_warnings() as caught:
        prepare_backtest_inputs(position, stock_prices, resample="W-FRI")
    assert [str(w.message) for w in caught] == []
    with pytest.warns(UserWarning, match="2024-01-03"):
        prepare_backtest_inputs(position, stock_prices)


def test_resample_without_a_period_end_in_range_is_refused(stock_prices):
    with pytest.raises(ValueError, match="no rebalance date"):
        prepare_backtest_inputs(weights(["2024-01-02"], **{"1101": [1.0]}), stock_prices,
                                resample=pd.offsets.YearEnd())


@pytest.mark.parametrize("columns, trade_at, key", [
    (["1101", "2330"], "close", "etl:adj_close"),
    (["1101", "BTCUSDT"], "open", "crypto:open"),
    (["btcusdt"], "close", "etl:adj_close"),
    ([2330, "1101"], "close", "etl:adj_close"),  # decided on the labels the report gets: text
    ([], "close", "etl:adj_close"),
])
def test_price_key(columns, trade_at, key):
    assert price_key(columns, trade_at) == key


@pytest.mark.parametrize("asset_type, fields", [
    ("tw_stock", ["close", "open"]), ("crypto", ["close"]), ("bonds", []),
])
def test_price_fields_of_an_asset_type_among_the_store_keys(asset_type, fields):
    keys = ["etl:adj_close", "price:收盤價", "crypto:close", "etl:adj_open", "security_categories"]
    assert data_keys.price_fields(asset_type, keys) == fields


# ---------------------------------------------------------------------------
# Whole back-tests (need the native modules velqor.kalvex and velqor.report)

def steady_stock(prices, start):
    """A stock with a price on every date from ``start`` on."""
    return next(c for c in prices.columns if prices[c].iloc[start:].notna().all())


def test_buy_and_hold_follows_the_price(small_market):
    prices = small_market.get("etl:adj_close")
    stock = steady_stock(prices, 100)
    signal_date = prices.index[100]
    position = pd.DataFrame({stock: [1.0]}, index=[signal_date])
    fee = 1.425 / 1000
    report = backtest(position, fee_ratio=fee)

    creturn = report.creturn
    assert isinstance(creturn, pd.Series)
    assert creturn.index.equals(prices.index[100:])
    # Decided on the signal date, bought on the next date at that day's price.
    bought = 1.0 / (1.0 + 1e-7)
    held = prices[stock].iloc[101:] / prices[stock].iloc[101]
    expected = np.concatenate(([1.0], (1.0 - bought) + (1.0 - fee) * bought * held))
    np.testing.assert_allclose(creturn.to_numpy(), expected, rtol=1e-12)
    assert report.fee_ratio == fee and report.tax_ratio == 3 / 1000
    assert report.trade_at == "close"
    assert report.next_trading_date == prices.index[-1] + pd.offsets.BDay(1)
    assert report.position.equals(position)


def test_crypto_position_trades_on_crypto_prices(small_market):
    prices = small_market.get("crypto:close")
    position = pd.DataFrame({"BTCUSDT": [1.0, 1.0]}, index=prices.index[[10, 20]].tz_localize(None))
    report = backtest(position, fee_ratio=0.001, tax_ratio=0.0)
    assert report.asset_type == "crypto"
    assert report.creturn.index.equals(prices.index[10:])
    bought = 1.0 / (1.0 + 1e-7)
    held = prices["BTCUSDT"].iloc[-1] / prices["BTCUSDT"].iloc[11]
    assert report.creturn.iloc[-1] == pytest.approx(
        (1.0 - bought) + (1.0 - 0.001) * bought * held, rel=1e-12)
    assert report.next_trading_date == prices.index[-1] + pd.Timedelta(days=1)


def test_monthly_rebalance_trades_after_month_ends_only(small_market):
    prices = small_market.get("etl:adj_close")
    stocks = [c for c in prices.columns if prices[c].notna().all()][:4]
    # Weights that change every day: only month ends may move the portfolio.
    rng = np.random.default_rng(0)
    position = pd.DataFrame(rng.random((len(prices), 4)), index=prices.index, columns=stocks)
    report = backtest(position, resample=pd.offsets.MonthEnd(), fee_ratio=0.0, tax_ratio=0.0)
    month_end = prices.index.to_series().groupby(prices.index.to_period("M")).max()
    first_trade = prices.index.get_loc(month_end.iloc[0]) + 1
    assert (report.creturn.iloc[:first_trade] == 1.0).all()
    assert report.creturn.iloc[first_trade + 1] != 1.0
    assert list(report.position.index) == list(month_end.iloc[:len(report.position)])
    assert report.next_trading_date == prices.index[-1] + pd.offsets.MonthEnd()


def test_stop_loss_sells_the_holding(small_market):
    prices = small_market.get("etl:adj_close")
    stock = steady_stock(prices, 0)
    position = pd.DataFrame({stock: [1.0]}, index=prices.index[:1])
    plain = backtest(position, fee_ratio=0.0, tax_ratio=0.0).creturn
    stopped = backtest(position, fee_ratio=0.0, tax_ratio=0.0, stop_loss=0.01,
                       touched_exit=True).creturn
    # A 1% stop is hit on some date; from then on the value no longer moves.
    assert not np.allclose(plain.to_numpy(), stopped.to_numpy())
    assert stopped.iloc[-1] == stopped.iloc[-2]


def test_columns_without_prices_are_named_in_a_warning_at_the_callers_line(small_market, caplog):
    prices = small_market.get("etl:adj_close")
    stock = steady_stock(prices, 0)
    position = pd.DataFrame({stock: [1.0], "9998": [1.0], "9999": [1.0]}, index=prices.index[:1])
    with caplog.at_level(logging.INFO, logger="velqor"), pytest.warns(UserWarning) as caught:
        report = backtest(position)
    [warning] = [w for w in caught.list if issubclass(w.category, UserWarning)]
    assert "9998, 9999" in str(warning.message) and stock not in str(warning.message)
    assert warning.filename == __file__
    assert "9998, 9999" in caplog.text  # the log record stays for applications that log
    assert list(report.position.columns) == [stock]


def test_missing_prices_are_a_key_error(empty_store):
    position = weights(["2024-01-02"], **{"1101": [1.0]})
    with pytest.raises(KeyError, match="etl:adj_close"):
        backtest(position)
    assert data.store().keys() == []


# ---------------------------------------------------------------------------
# Bad arguments: the error names the argument (and, where few, what it accepts)

def good_position(prices):
    return pd.DataFrame({steady_stock(prices, 0): [1.0, 1.0]}, index=prices.index[[0, 5]])


def with_position(change):
    def bad(prices):
        position = good_position(prices)
        change(position)
        return position
    return bad


def infinite_weight(position):
    position.iloc[1, 0] = np.inf


def text_weight(position):
    position[position.columns[0]] = ["a", "b"]


def numbered_rows(position):
    position.index = range(len(position))


BAD_ARGUMENTS = [
    # (argument, error, words of the message, position or None, other arguments)
    ("position", TypeError, ["position", "DataFrame"], lambda prices: [[1.0]], {}),
    ("position", TypeError, ["position", "dates"], with_position(numbered_rows), {}),
    ("position", ValueError, ["position", "inf", "finite"], with_position(infinite_weight), {}),
    ("position", TypeError, ["position", "not numbers"], with_position(text_weight), {}),
    ("trade_at", ValueError, ["trade_at='bogus'", "'close'", "'open'"], None, {"trade_at": "bogus"}),
    ("trade_at", TypeError, ["trade_at", "close"], None, {"trade_at": None}),
    ("fee_ratio", TypeError, ["fee_ratio", "0.001425"], None, {"fee_ratio": "x"}),
    ("fee_ratio", ValueError, ["fee_ratio"], None, {"fee_ratio": -0.001}),
    ("tax_ratio", ValueError, ["tax_ratio", "NaN"], None, {"tax_ratio": float("nan")}),
    ("tax_ratio", ValueError, ["tax_ratio"], None, {"tax_ratio": 1.5}),
    ("stop_loss", TypeError, ["stop_loss", "None"], None, {"stop_loss": "10%"}),
    # 10 meant as 10 %: it could never trigger.
    ("stop_loss", ValueError, ["stop_loss=10", "never", "fraction", "0.1"], None, {"stop_loss": 10}),
    ("stop_loss", ValueError, ["stop_loss=-1.0", "never"], None, {"stop_loss": -1.0}),
    ("take_profit", ValueError, ["take_profit"], None, {"take_profit": float("nan")}),
    ("touched_exit", TypeError, ["touched_exit", "True or False"], None, {"touched_exit": "no"}),
    ("position_limit", ValueError, ["position_limit"], None, {"position_limit": 0}),
    ("position_limit", TypeError, ["position_limit"], None, {"position_limit": None}),
    ("resample", ValueError, ["resample='monthly'", "W-FRI", "MonthEnd"], None, {"resample": "monthly"}),
    ("resample", TypeError, ["resample", "W-FRI"], None, {"resample": 5}),
    ("pelvar_window", TypeError, ["pelvar_window", "whole number"], None, {"pelvar_window": 2.5}),
    ("pelvar_window", ValueError, ["pelvar_window", "0 or more"], None, {"pelvar_window": -1}),
    ("pelvar_window_step", ValueError, ["pelvar_window_step", "1 or more"], None, {"pelvar_window_step": 0}),
]


@pytest.mark.parametrize("argument, error, words, make_position, arguments", BAD_ARGUMENTS,
                         ids=["%s-%d" % (case[0], i) for i, case in enumerate(BAD_ARGUMENTS)])
def test_bad_arguments_are_refused_naming_the_argument(small_market, argument, error, words,
                                                       make_position, arguments):
    prices = small_market.get("etl:adj_close")
    position = (make_position or good_position)(prices)
    with pytest.raises(error) as caught:
        backtest(position, **arguments)
    message = str(caught.value)
    assert all(word in message for word in words), message


def test_an_infinite_weight_is_named_by_its_first_date_and_column(stock_prices):
    position = weights(["2024-01-02", "2024-01-03", "2024-01-04"],
                       **{"1101": [1.0, 1.0, -np.inf], "2330": [0.0, np.inf, np.inf]})
    with pytest.raises(ValueError, match=r"weight of '2330' on 2024-01-03 00:00:00 is inf"):
        prepare_backtest_inputs(position, stock_prices)


def test_a_take_profit_of_one_or_more_is_doubted_at_the_callers_line(small_market):
    prices = small_market.get("etl:adj_close")
    with pytest.warns(UserWarning, match=r"take_profit=20 sells only after a rise of 2000 %.*0\.2") \
            as caught:
        backtest(good_position(prices), take_profit=20)
    assert [w.filename for w in caught if issubclass(w.category, UserWarning)] == [__file__]


@pytest.mark.parametrize("args, kwargs, message", [
    (("a position",), {"stoploss": 0.1}, "backtest() got an unexpected keyword argument 'stoploss'"),
    (("a position", "close"), {"trade_at": "open"}, "backtest() multiple values for argument 'trade_at'"),
    ((), {}, "backtest() missing a required argument: 'position'"),
])
def test_a_wrong_argument_of_backtest_is_reported_as_its_own(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        backtest(*args, **kwargs)
    assert str(raised.value) == message


def test_backtest_and_run_backtest_share_one_signature(small_market):
    signature = inspect.signature(backtest)
    assert signature == inspect.signature(run_backtest)
    assert str(signature) == (
        "(position, trade_at='close', fee_ratio=0.001425, tax_ratio=0.003, stop_loss=None, "
        "take_profit=None, touched_exit=False, position_limit=1, resample=None, "
        "pelvar_window=30, pelvar_window_step=5)")
    prices = small_market.get("etl:adj_close")
    # Positional and keyword arguments reach the run alike.
    by_position = backtest(good_position(prices), "open", 0.0, 0.0, 0.05)
    report, _ = run_backtest(good_position(prices), trade_at="open", fee_ratio=0.0,
                             tax_ratio=0.0, stop_loss=0.05)
    assert by_position.trade_at == "open" and by_position.fee_ratio == 0.0
    pd.testing.assert_series_equal(by_position.creturn, report.creturn)
