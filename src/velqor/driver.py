"""Back-test a position table on the prices of the data store.

``backtest`` reads the prices from ``velqor.data``, checks its arguments, runs
the engine (``velqor.kalvex.backtest_``) and wraps the value curve in a
``velqor.report.Report``; ``prepare_backtest_inputs`` is its first half, which
turns a position table and a price table into the engine's arrays.
"""
import collections
import datetime
import math
import numbers
import sys
import warnings

import numpy as np
import pandas as pd

from velqor import data, data_keys
from velqor.utils import logger

BacktestInputs = collections.namedtuple("BacktestInputs", [
    # the engine's arrays, in the order of backtest_
    "price_values", "price_index", "price_columns",
    "pos_values", "pos_index", "pos_columns", "resample",
    # what the report is built from
    "price_dates", "position", "next_trading_date",
])


def asset_type(columns):
    """The report's asset type of a table of ``columns``, whose labels the report gets as text."""
    return data_keys.asset_type(pd.Index([str(label) for label in columns], dtype=object))


def is_crypto(columns):
    """Whether a table of ``columns`` trades crypto, by the report's rule."""
    return asset_type(columns) == "crypto"


def price_key(columns, trade_at):
    """Data-set key of the prices at which a table of ``columns`` trades."""
    return data_keys.price_key(asset_type(columns), trade_at)


def utc_nanoseconds(index):
    """Nanoseconds since the epoch of a DatetimeIndex; aware dates as UTC."""
    if index.tz is not None:
        index = index.tz_convert("UTC").tz_localize(None)
    return index.values.astype("datetime64[ns]").view(np.int64)


def _in_timezone(index, tz):
    # Naive dates are read in the prices' zone; aware ones keep their instant
    # but drop the zone when the prices have none (a Taipei date stays that
    # date instead of turning into the evening before in UTC).
    if tz is None:
        return index.tz_localize(None) if index.tz is not None else index
    if index.tz is None:
        return index.tz_localize(tz)
    return index.tz_convert(tz)


def _check_position_type(position):
    if not isinstance(position, pd.DataFrame):
        raise TypeError("position must be a pandas DataFrame of dates by "
                        "instrument ids holding weights, not %s" % type(position).__name__)


def _position_dates(index):
    """The dates of the position table's index; TypeError unless it holds dates."""
    if isinstance(index, pd.DatetimeIndex):
        return index
    # Integers would be read as nanoseconds since 1970 and run a plausible,
    # wrong back-test; only dates and their text are dates.
    if index.inferred_type not in ("datetime64", "datetime", "date", "string"):
        raise TypeError(
            "position must be indexed by dates (a DatetimeIndex, or dates as "
            "text such as \"2024-01-31\"), not by values such as %r"
            % (index[0] if len(index) else None,))
    try:
        dates = pd.DatetimeIndex(pd.to_datetime(index))
    except (TypeError, ValueError) as exc:
        raise ValueError("position: an index value is not a date: %s" % exc) from None
    if dates.hasnans:
        raise ValueError("position has rows without a date")
    return dates


def _position_weights(position):
    """The weights as a float64 array: numbers, booleans and NaN; no infinity."""
    try:
        weights = position.to_numpy(dtype=np.float64, copy=True)
    except (TypeError, ValueError):
        for i, label in enumerate(position.columns):
            try:
                position.iloc[:, i].to_numpy(dtype=np.float64)
            except (TypeError, ValueError) as exc:
                raise TypeError("position: the weights of column %r are not "
                                "numbers (%s)" % (label, exc)) from None
        raise
    infinite = np.argwhere(np.isinf(weights))
    if infinite.size:
        row, column = infinite[0]
        raise ValueError("position: the weight of %r on %s is %s; weights must "
                         "be finite (NaN counts as 0)"
                         % (position.columns[column], position.index[row],
                            float(weights[row, column])))
    return weights


def _outside_caller_stacklevel():
    """The stacklevel of warnings.warn that points at the first caller outside
    this module, whichever public function it called."""
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_globals.get("__name__") == __name__:
        frame, level = frame.f_back, level + 1
    return level


def _some(labels, shown=10):
    labels = list(labels)
    return ", ".join(labels[:shown]) + (", ..." if len(labels) > shown else "")


def _position_table(position, prices):
    _check_position_type(position)
    if position.shape[0] == 0:
        raise ValueError("position has no rows")
    dates = _position_dates(position.index)
    dates = _in_timezone(dates, prices.index.tz)
    weights = _position_weights(position)
    # A missing weight holds nothing; left NaN, the engine would never again
    # rebalance to a row that contains it.
    weights[np.isnan(weights)] = 0.0
    table = pd.DataFrame(weights, index=dates.rename(position.index.name or "date"),
                         columns=[str(label) for label in position.columns])
    if not table.index.is_monotonic_increasing:
        table = table.iloc[np.argsort(table.index.values, kind="stable")]
    table = table[~table.index.duplicated(keep="last")]

    # The engine values a column without prices with the prices of column 0,
    # so such columns are left out here.
    priced = table.columns.isin([str(label) for label in prices.columns])
    if not priced.any():
        raise ValueError("position: no column of the table has prices (columns: %s)"
                         % _some(table.columns))
    if not priced.all():
        message = "no prices for %d position columns, left out: %s" % (
            (~priced).sum(), _some(table.columns[~priced]))
        warnings.warn(message, UserWarning, stacklevel=_outside_caller_stacklevel())
        # The warning is what a user sees; the record is for applications that
        # log (at INFO, so that the package logger does not show it twice).
        logger.info(message)
        table = table.loc[:, priced]
    return table


_RESAMPLE_CHOICES = ("None (rebalance on every date of the position table), a "
                    "pandas offset such as pd.offsets.MonthEnd(), or an alias such "
                    "as \"W-FRI\" (weeks ending on Friday) or \"ME\" (month ends; "
                    "\"M\" before pandas 2.2)")


def _resample_offset(resample):
    if not isinstance(resample, (str, pd.DateOffset, datetime.timedelta)):
        raise TypeError("resample must be %s, not %r" % (_RESAMPLE_CHOICES, resample))
    try:
        return pd.tseries.frequencies.to_offset(resample)
    except ValueError:
        raise ValueError("resample=%r is not a pandas frequency; use %s"
                         % (resample, _RESAMPLE_CHOICES)) from None


def _rebalance_schedule(offset, first_position, last_price, last_known):
    """Rebalance dates up to ``last_price`` and the first one after ``last_known``."""
    # The next period end after the last known date lies within one period.
    candidates = pd.date_range(first_position.normalize(), last_known + offset,
                               freq=offset)
    following = candidates[candidates > last_known]
    return candidates[candidates <= last_price], following[0]


def _applied_position(table, pos_index, price_index, price_dates, resample_ns):
    """The position row that each rebalance applies, dated by its price date.

    A rebalance date marks the last price date on or before it; the row that
    applies there is the last one dated before the next price date.
    """
    marked = np.searchsorted(price_index, resample_ns, side="right") - 1
    marked = np.unique(np.maximum(marked, 0))
    next_bar = price_index[np.minimum(marked + 1, price_index.size - 1)]
    rows = np.maximum(np.searchsorted(pos_index, next_bar, side="left") - 1, 0)
    applied = table.iloc[rows].copy()
    applied.index = price_dates[marked]
    return applied


def prepare_backtest_inputs(position, prices, resample=None):
    """The engine's arrays for ``position`` traded at ``prices``.

    ``position``: DataFrame of dates by instrument ids holding weights (NaN
    counts as 0). ``prices``: DataFrame of ascending dates by instrument ids.
    ``resample``: None to rebalance on every date of the position table, or a
    pandas offset to rebalance at its period ends only: an offset object such
    as ``pd.offsets.MonthEnd()``, which every pandas knows, or an alias such as
    "W-FRI" or "ME" (month ends; pandas before 2.2 spells it "M", which later
    pandas deprecates).

    Price dates before the first position date are left out: the engine would
    only write 1.0 for them. The price matrix is copied once, into the C order
    of the engine. A bad ``position`` or ``resample`` raises as ``backtest``
    says; columns without prices are left out with a UserWarning.
    """
    if not isinstance(prices.index, pd.DatetimeIndex):
        raise TypeError("the price table is indexed by dates")
    if not prices.index.is_monotonic_increasing:
        raise ValueError("the price dates are not in ascending order")
    offset = None if resample is None else _resample_offset(resample)
    table = _position_table(position, prices)
    pos_index = utc_nanoseconds(table.index)
    all_price_index = utc_nanoseconds(prices.index)
    first_row = int(np.searchsorted(all_price_index, pos_index[0], side="left"))
    if first_row == all_price_index.size:
        raise ValueError("position: no price date on or after its first date %s"
                         % table.index[0])
    price_dates = prices.index[first_row:]
    price_index = all_price_index[first_row:]
    # to_numpy of a one-block float frame is a view; the only copy is this one.
    price_values = np.ascontiguousarray(
        prices.to_numpy(dtype=np.float64)[first_row:])

    last_known = max(price_dates[-1], table.index[-1])
    if offset is None:
        resample_ns = pos_index.copy()
        report_position = table
        step = pd.Timedelta(days=1) if is_crypto(table.columns) else pd.offsets.BDay(1)
        next_trading_date = last_known.normalize() + step
    else:
        rebalance_dates, next_trading_date = _rebalance_schedule(
            offset, table.index[0], price_dates[-1], last_known)
        if len(rebalance_dates) == 0:
            raise ValueError("resample=%r: no rebalance date between %s and %s"
                             % (resample, table.index[0], price_dates[-1]))
        resample_ns = utc_nanoseconds(rebalance_dates)
        report_position = _applied_position(table, pos_index, price_index,
                                            price_dates, resample_ns)

    return BacktestInputs(
        price_values=price_values,
        price_index=np.ascontiguousarray(price_index),
        price_columns=np.array([str(label) for label in prices.columns],
                               dtype=object),
        pos_values=np.ascontiguousarray(table.to_numpy(dtype=np.float64)),
        pos_index=pos_index,
        pos_columns=np.array(list(table.columns), dtype=object),
        resample=np.ascontiguousarray(resample_ns, dtype=np.int64),
        price_dates=price_dates,
        position=report_position,
        next_trading_date=next_trading_date,
    )


def _real(name, value, accepted):
    """``value`` as a float; TypeError or ValueError naming ``name`` unless it
    is a real number other than NaN."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be %s, not %r" % (name, accepted, value))
    value = float(value)
    if math.isnan(value):
        raise ValueError("%s must be %s, not NaN" % (name, accepted))
    return value


def _check_cost(name, value, example):
    accepted = "a fraction from 0 up to 1 (such as %s)" % example
    if not 0.0 <= _real(name, value, accepted) < 1.0:
        raise ValueError("%s must be %s, not %r" % (name, accepted, value))


def _check_exit_threshold(name, value, example):
    if value is not None:
        _real(name, value, "None (no such exit) or a fraction such as %s "
              "(only its absolute value counts)" % example)


def _check_whole(name, value, least, accepted):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be %s, not %r" % (name, accepted, value))
    # The engine keeps both window settings as 32-bit integers.
    if not least <= value < 2 ** 31:
        raise ValueError("%s must be %s, not %r" % (name, accepted, value))


def _check_settings(trade_at, fee_ratio, tax_ratio, stop_loss, take_profit,
                    touched_exit, position_limit, pelvar_window,
                    pelvar_window_step):
    """The scalar arguments of ``backtest``, checked before any data is read."""
    if not isinstance(trade_at, str):
        raise TypeError("trade_at must be the name of a price field such as "
                        "\"close\" or \"open\", not %r" % (trade_at,))
    _check_cost("fee_ratio", fee_ratio, "0.001425")
    _check_cost("tax_ratio", tax_ratio, "0.003")
    _check_exit_threshold("stop_loss", stop_loss, "0.1")
    _check_exit_threshold("take_profit", take_profit, "0.2")
    if not isinstance(touched_exit, (bool, np.bool_)):
        raise TypeError("touched_exit must be True or False, not %r" % (touched_exit,))
    limit_accepted = "a fraction of the portfolio value above 0, such as 1 or 0.2"
    if not _real("position_limit", position_limit, limit_accepted) > 0:
        raise ValueError("position_limit must be %s, not %r"
                         % (limit_accepted, position_limit))
    _check_whole("pelvar_window", pelvar_window, 0, "a whole number of rows, 0 or more")
    _check_whole("pelvar_window_step", pelvar_window_step, 1,
                 "a whole number of rows, 1 or more")


def _price_table(columns, trade_at):
    """The store's prices for ``trade_at``; ValueError naming the fields the
    store has when it lacks this one."""
    key = price_key(columns, trade_at)
    try:
        return data.get(key, copy=False)
    except KeyError:
        prefix = key[:len(key) - len(trade_at)]
        fields = [k[len(prefix):] for k in data.store().keys() if k.startswith(prefix)]
        if not fields:
            # No prices at all: the store's own error says where data come from.
            raise
    raise ValueError("trade_at=%r: the data store has no data set %r; the price "
                     "fields it has: %s" % (trade_at, key, ", ".join(map(repr, fields))))


def backtest(position, trade_at="close", fee_ratio=1.425 / 1000,
             tax_ratio=3 / 1000, stop_loss=None, take_profit=None,
             touched_exit=False, position_limit=1, resample=None,
             pelvar_window=30, pelvar_window_step=5):
    """Simulate ``position`` on the data store's prices; return its ``Report``.

    ``position``: a pandas DataFrame of dates (rows, a DatetimeIndex or dates
    as text) by instrument ids (columns: stock ids such as "2330", or USDT
    pairs such as "BTCUSDT"), holding the target weights from that date on.
    Each row is relative: on a rebalance the portfolio value V (cash plus
    holdings) is spread as weight x V / (sum of the row + 1e-7), so [1, 1] and
    [0.5, 0.5] both mean half and half, and a lone 0.2 means all of V. A row
    of zeros sells everything; NaN counts as 0; infinite weights are refused.
    A negative weight in a row whose sum is positive is a short holding. The
    row is scaled by its net sum, so with mixed signs the targets grow as
    longs and shorts cancel out (a row summing to almost 0 gives huge
    targets), and in a row whose sum is negative every sign flips: an
    all-negative row buys as its positive twin would. Columns without prices
    in the store are left out with a warning.

    ``trade_at``: the price field at which trades execute and holdings are
    valued, "close" by default: the data set "etl:adj_" + ``trade_at``, or
    "crypto:" + ``trade_at`` when a column names a USDT pair. Accepted: the
    fields that the store holds ("open", "high", "low", "close", "volume" in
    the sample market).

    ``fee_ratio``: the fraction charged on every buy and sell (default
    0.001425, a Taiwan broker's fee). ``tax_ratio``: the fraction charged on
    sells only (default 0.003, the Taiwan transaction tax). Both from 0 up to
    1. The engine's own defaults differ (0.001415 and 0.0): see
    ``velqor.kalvex.backtest_``.

    ``stop_loss`` and ``take_profit``: None for no such exit, or a fraction of
    the move since the last rebalance (only the absolute value counts: 0.1
    and -0.1 both sell after a 10 % fall). A holding that crosses its level is
    sold on the next price date at that date's price; with ``touched_exit``
    True it is sold on the same date at exactly its level.

    ``position_limit``: the most that one holding may be given at a
    rebalance, as a fraction of the portfolio value (default 1); what a capped
    target leaves over stays in cash. Short targets are not capped.

    ``resample``: when the weights are applied. None rebalances on every date
    of the position table whose row differs from the one applied last; an
    offset rebalances at its period ends only (``pd.offsets.MonthEnd()``,
    "W-FRI", "ME", see ``prepare_backtest_inputs``), each applying the last
    row dated before the next price date. A rebalance decided on a date is
    carried out on the next price date at its prices.

    ``pelvar_window`` and ``pelvar_window_step``: the excursion profile that
    the trade recorder keeps of every closed long trade samples the price
    path every ``pelvar_window_step`` rows (1 or more) over the first
    ``pelvar_window`` rows after entry (0 or more), then at the exit; a
    profile has 4 x ((window - 1) // step) + 9 values. They change neither
    the value curve nor the report; ``velqor.pelvar.end_analysis()`` and
    ``velqor.kalvex.get_trade_stocks`` read the trades of the last run.

    Returns the ``Report`` of the run: ``creturn`` (the value curve from the
    first price date on or after the first position date, starting at 1.0),
    ``position`` (the cleaned position table, or with ``resample`` the rows
    that its rebalances applied, on their dates), the costs, ``trade_at`` and
    ``next_trading_date``.

    Raises TypeError or ValueError naming the argument that is wrong, and
    KeyError when the store holds no prices (its message says where data come
    from).
    """
    return run_backtest(position, trade_at, fee_ratio, tax_ratio, stop_loss,
                        take_profit, touched_exit, position_limit, resample,
                        pelvar_window, pelvar_window_step)[0]


def run_backtest(position, trade_at="close", fee_ratio=1.425 / 1000,
                 tax_ratio=3 / 1000, stop_loss=None, take_profit=None,
                 touched_exit=False, position_limit=1, resample=None,
                 pelvar_window=30, pelvar_window_step=5):
    """As ``backtest``, returning ``(report, inputs)``: the engine's arrays
    name the run's trades (``kalvex.get_trade_stocks(inputs.pos_columns,
    inputs.price_index)``)."""
    _check_settings(trade_at, fee_ratio, tax_ratio, stop_loss, take_profit,
                    touched_exit, position_limit, pelvar_window,
                    pelvar_window_step)
    _check_position_type(position)
    # The native modules load on use, so the data preparation works without them.
    from velqor import kalvex
    from velqor.report import Report

    prices = _price_table(position.columns, trade_at)
    inputs = prepare_backtest_inputs(position, prices, resample)
    values = kalvex.backtest_(
        inputs.price_values, inputs.price_index, inputs.price_columns,
        inputs.pos_values, inputs.pos_index, inputs.pos_columns,
        inputs.resample,
        fee_ratio=fee_ratio,
        tax_ratio=tax_ratio,
        stop_loss=-np.inf if stop_loss is None else stop_loss,
        take_profit=np.inf if take_profit is None else take_profit,
        touched_exit=touched_exit,
        position_limit=position_limit,
        pelvar_window=pelvar_window,
        pelvar_window_step=pelvar_window_step,
    )
    creturn = pd.Series(values, index=inputs.price_dates)
    report = Report(creturn, inputs.position, fee_ratio, tax_ratio, trade_at,
                    inputs.next_trading_date)
    return report, inputs
