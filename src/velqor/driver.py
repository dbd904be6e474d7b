"""Back-test a position table on the prices of the data store.

``backtest`` reads the prices from ``velqor.data``, checks its arguments, runs
the engine (``velqor.kalvex.backtest_``) and wraps the value curve in a
``velqor.report.Report``; ``prepare_backtest_inputs`` is its first half, which
turns a position table and a price table into the engine's arrays.
"""
import collections
import datetime
import inspect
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
    return asset_type(columns) == data_keys.CRYPTO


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


def _date_text(date):
    """A date as a message shows it: without its time when that is midnight."""
    if date.tz is None and date == date.normalize():
        return date.strftime("%Y-%m-%d")
    return str(date)


def _position_dates(index):
    """The dates of the position table's index: TypeError unless it holds
    dates, ValueError naming the rows without one or the first repeated one."""
    if isinstance(index, pd.DatetimeIndex):
        dates = index
    else:
        missing = (np.zeros(len(index), dtype=bool) if isinstance(index, pd.MultiIndex)
                   else np.asarray(pd.isna(index), dtype=bool))
        given = index[~missing]
        # Integers would be read as nanoseconds since 1970 and run a plausible,
        # wrong back-test; only dates and their text are dates.
        if len(given) and given.inferred_type not in ("datetime64", "datetime", "date", "string"):
            raise TypeError(
                "position must be indexed by dates (a DatetimeIndex, or dates as "
                "text such as \"2024-01-31\"), not by values such as %r" % (given[0],))
        try:
            dates = pd.DatetimeIndex(pd.to_datetime(index))
        except (TypeError, ValueError) as exc:
            raise ValueError("position: an index value is not a date: %s" % exc) from None
    if dates.hasnans:
        # Left in, such a row would reach the engine as the smallest integer
        # date, out of order, and the run would still return a report.
        rows = np.flatnonzero(dates.isna())
        raise ValueError("position has %d row%s without a date (NaT, None or empty "
                         "text): row %s of %d, counting from 0; each row needs the date "
                         "from which its weights hold"
                         % (len(rows), "" if len(rows) == 1 else "s",
                            _some(map(str, rows)), len(dates)))
    if not dates.is_unique:
        first = dates[dates.duplicated(keep=False)].min()
        raise ValueError("position: the date %s has %d rows; a date takes one row of weights"
                         % (_date_text(first), (dates == first).sum()))
    return dates


def _check_price_dates(index, source):
    """TypeError unless ``index`` holds dates; ValueError naming ``source`` and
    the first row without a date, the first repeated date or the first date
    out of order (the engine would give a value curve on those dates as they are)."""
    if not isinstance(index, pd.DatetimeIndex):
        raise TypeError("%s must be indexed by dates (a DatetimeIndex), not by %s"
                        % (source, type(index).__name__))
    if index.hasnans:
        raise ValueError("%s has rows without a date (NaT), the first is row %d "
                         "counting from 0" % (source, np.flatnonzero(index.isna())[0]))
    nanoseconds = index.asi8
    backwards = np.flatnonzero(nanoseconds[1:] <= nanoseconds[:-1])
    if backwards.size:
        row = backwards[0] + 1
        if nanoseconds[row] == nanoseconds[row - 1]:
            problem = "the date %s is repeated" % _date_text(index[row])
        else:
            problem = "the date %s comes after %s" % (_date_text(index[row]),
                                                      _date_text(index[row - 1]))
        raise ValueError("%s: %s; its dates must be ascending, each once" % (source, problem))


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


# Rows are scaled by their net sum; beyond this gross exposure (times the
# portfolio value) a row is taken for longs and shorts that cancel by mistake.
_MOST_GROSS_EXPOSURE = 10


def _warn_of_scaled_rows(rows):
    """UserWarning naming the first row of weights whose net sum is 0 or less,
    or whose gross exposure is over ``_MOST_GROSS_EXPOSURE``; a row of zeros
    sells everything and is fine."""
    weights = rows.to_numpy(dtype=np.float64)
    net = weights.sum(axis=1)
    # Without a short the gross sum is the net one; only the others are summed again.
    mixed = np.flatnonzero((weights < 0).any(axis=1))
    gross = net.copy()
    gross[mixed] = np.abs(weights[mixed]).sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        exposure = gross / (net + 1e-7)
    flagged = np.flatnonzero((gross > 0) & ((net <= 0) | (exposure > _MOST_GROSS_EXPOSURE)))
    if not flagged.size:
        return
    first = flagged[0]
    effect = ("a sum of 0 or less gives huge holdings or turns every long "
              "into a short and every short into a long" if net[first] <= 0 else
              "longs and shorts that nearly cancel give huge holdings")
    warnings.warn(
        "position: the weights of %s sum to %.6g, so their gross exposure "
        "sum(|w|) / (sum(w) + 1e-7) is %.3g times the portfolio value: each row "
        "is scaled by its net sum, and %s (%d such row%s)"
        % (_date_text(rows.index[first]), net[first], exposure[first], effect,
           flagged.size, "" if flagged.size == 1 else "s"),
        UserWarning, stacklevel=_outside_caller_stacklevel())


def _warn_of_prices_not_above_zero(price_values, price_dates, price_columns,
                                   held_from, source):
    """UserWarning naming the first price of 0 or less in a held column, from
    the row ``held_from[label]`` on: that of the first date with a weight."""
    # A warning, not an error: whether the holding is open on that date only
    # the run knows, and outside the holdings such a price changes nothing.
    found = []
    # NaN, no price, is not counted.
    for column in np.flatnonzero((price_values <= 0).any(axis=0)):
        start = held_from.get(price_columns[column])
        if start is not None:
            rows = np.flatnonzero(price_values[start:, column] <= 0)
            if rows.size:
                found.append((start + rows[0], column))
    if not found:
        return
    row, column = min(found)
    others = [price_columns[c] for _, c in found if c != column]
    warnings.warn(
        "%s: the price of %r on %s is %r, in a column that position holds; prices "
        "must be above 0: at a price of 0 the holding is worth 0 and turns NaN "
        "when the price returns, and at a negative price its value changes sign%s"
        % (source, price_columns[column], _date_text(price_dates[row]),
           float(price_values[row, column]),
           "; other held columns with such prices: %s" % _some(others) if others else ""),
        UserWarning, stacklevel=_outside_caller_stacklevel())


def prepare_backtest_inputs(position, prices, resample=None, prices_key=None):
    """The engine's arrays for ``position`` traded at ``prices``.

    ``position``: DataFrame of dates by instrument ids holding weights (NaN
    counts as 0). ``prices``: DataFrame of ascending dates by instrument ids.
    ``resample``: None to rebalance on every date of the position table, or a
    pandas offset to rebalance at its period ends only: an offset object such
    as ``pd.offsets.MonthEnd()``, which every pandas knows, or an alias such as
    "W-FRI" or "ME" (month ends; pandas before 2.2 spells it "M", which later
    pandas deprecates).

    ``prices_key``: the data-set key of ``prices``, such as "etl:adj_close",
    which errors and warnings about them name.

    Price dates before the first position date are left out: the engine would
    only write 1.0 for them. The price matrix is copied once, into the C order
    of the engine. A bad ``position`` or ``resample`` raises as ``backtest``
    says, and so do price dates that are missing, repeated or out of order;
    columns without prices are left out with a UserWarning, and the rows and
    prices that make a plausible but wrong value curve are named in one
    (``backtest`` says which).
    """
    source = "the price table" if prices_key is None else "the data set %r" % (prices_key,)
    _check_price_dates(prices.index, source)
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
    price_columns = np.array([str(label) for label in prices.columns], dtype=object)
    weighted = table.to_numpy() != 0
    held_from = {label: int(np.searchsorted(price_index, pos_index[weighted[:, i].argmax()]))
                 for i, label in enumerate(table.columns) if weighted[:, i].any()}
    _warn_of_prices_not_above_zero(price_values, price_dates, price_columns, held_from, source)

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
    _warn_of_scaled_rows(report_position)

    return BacktestInputs(
        price_values=price_values,
        price_index=np.ascontiguousarray(price_index),
        price_columns=price_columns,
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
    """``value`` as a float, or None; TypeError or ValueError naming ``name``
    unless it is None or a real number other than NaN."""
    if value is None:
        return None
    return _real(name, value, "None (no such exit) or a fraction such as %s "
                 "(only its absolute value counts)" % example)


def _check_exit_levels(stop_loss, take_profit):
    # Both are fractions of the price move, as the costs are. A stop of 1 or
    # more (10 meant as 10 %) can never trigger, since a price cannot fall by
    # all of itself; a take-profit of 1 or more can, after a rise of 100 % or
    # more, so it is only doubted. An infinity is the engine's own "none".
    stop = _check_exit_threshold("stop_loss", stop_loss, "0.1")
    if stop is not None and 1.0 <= abs(stop) < math.inf:
        raise ValueError("stop_loss=%r can never trigger: it is a fraction of the "
                         "price, 0.1 for a 10 %% fall (None for no stop-loss)"
                         % (stop_loss,))
    profit = _check_exit_threshold("take_profit", take_profit, "0.2")
    if profit is not None and 1.0 <= abs(profit) < math.inf:
        warnings.warn("take_profit=%r sells only after a rise of %s %%: it is a "
                      "fraction of the price, 0.2 for a 20 %% rise"
                      % (take_profit, format(abs(profit) * 100, "g")),
                      UserWarning, stacklevel=_outside_caller_stacklevel())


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
    _check_exit_levels(stop_loss, take_profit)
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
    """The data-set key and the store's prices for ``trade_at``; ValueError
    naming the fields the store has when it lacks this one."""
    asset = asset_type(columns)
    key = data_keys.price_key(asset, trade_at)
    try:
        return key, data.get(key, copy=False)
    except KeyError:
        fields = data_keys.price_fields(asset, data.store().keys())
        if not fields:
            # No prices at all: the store's own error says where data come from.
            raise
    raise ValueError("trade_at=%r: the data store has no data set %r; the price "
                     "fields it has: %s" % (trade_at, key, ", ".join(map(repr, fields))))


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

    key, prices = _price_table(position.columns, trade_at)
    inputs = prepare_backtest_inputs(position, prices, resample, prices_key=key)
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


def backtest(*args, **kwargs):
    """Simulate ``position`` on the data store's prices; return its ``Report``.

    ``position``: a pandas DataFrame of dates (rows, a DatetimeIndex or dates
    as text, each date once) by instrument ids (columns: stock ids such as
    "2330", or USDT pairs such as "BTCUSDT"), holding the target weights from
    that date on. Each row is relative: on a rebalance the portfolio value V
    (cash plus holdings) is spread as weight x V / (sum of the row + 1e-7), so
    [1, 1] and [0.5, 0.5] both mean half and half, and a lone 0.2 means all
    of V. A row of zeros sells everything; NaN counts as 0; infinite weights
    are refused. A negative weight in a row whose sum is positive is a short
    holding. The row is scaled by its net sum, so with mixed signs the
    targets grow as longs and shorts cancel out (a row summing to almost 0
    gives huge targets), and in a row whose sum is negative every sign flips:
    an all-negative row buys as its positive twin would. Columns without
    prices in the store are left out with a warning.

    ``trade_at``: the price field at which trades execute and holdings are
    valued, "close" by default: the data set "etl:adj_" + ``trade_at``, or
    "crypto:" + ``trade_at`` when a column names a USDT pair. Accepted: the
    fields that the store holds ("open", "high", "low", "close", "volume" in
    the sample market). Its dates must be ascending, each once.

    ``fee_ratio``: the fraction charged on every buy and sell (default
    0.001425, a Taiwan broker's fee). ``tax_ratio``: the fraction charged on
    sells only (default 0.003, the Taiwan transaction tax). Both from 0 up to
    1. The engine's own defaults differ (0.001415 and 0.0): see
    ``velqor.kalvex.backtest_``.

    ``stop_loss`` and ``take_profit``: None for no such exit, or a fraction of
    the move since the last rebalance (only the absolute value counts: 0.1
    and -0.1 both sell after a 10 % fall). A holding that crosses its level is
    sold on the next price date at that date's price; with ``touched_exit``
    True it is sold on the same date at exactly its level. A ``stop_loss`` of
    1 or more, which could never trigger, is refused.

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

    What may surprise (all of it by design):

    - A rebalance happens only when the row differs from the one applied
      last, with ``resample`` too: constant weights with ``resample="ME"``
      are buy-and-hold, and the first trade waits for the first period end.
    - A missing (NaN) price: the holding's value stays unchanged over the
      gap, and the move across it is not taken. Fill the prices forward first
      if a suspension should carry the price.
    - The stop-loss and take-profit are measured from the last rebalance,
      not from the entry.
    - With ``touched_exit``, a holding is sold at exactly its level, even
      when the price gapped through it.
    - The report's trade record (``get_trade_record``) and MAE/MFE dashboard
      derive trades from the weight changes of ``report.position``, so the
      engine's stop-loss and take-profit exits are not their exits. A trade
      whose exit signal falls on the last or the second-to-last price date
      has no exit date (NaT); on the last, no exit price either.
    - The default costs are a Taiwan stock trade's, for crypto too.

    Returns the ``Report`` of the run: ``creturn`` (the value curve from the
    first price date on or after the first position date, starting at 1.0),
    ``position`` (the cleaned position table, or with ``resample`` the rows
    that its rebalances applied, on their dates), the costs, ``trade_at`` and
    ``next_trading_date``.

    Raises TypeError or ValueError naming the argument that is wrong
    (position rows without a date or with a repeated one, price dates that
    are missing, repeated or out of order included), and KeyError when the
    store holds no prices (its message says where data come from). Warns
    (UserWarning) of what gives a plausible but wrong value curve: the first
    applied row whose net sum is 0 or less or whose gross exposure
    sum(|w|) / (sum(w) + 1e-7) is over 10; the first price of 0 or less in a
    column that the position holds, from its first weight on; and a
    ``take_profit`` of 1 or more (a rise of 100 % or more; 20 % is 0.2).
    """
    try:
        backtest.__signature__.bind(*args, **kwargs)
    except TypeError as exc:
        # Python would name run_backtest, which the caller never called.
        raise TypeError("backtest() %s" % exc) from None
    return run_backtest(*args, **kwargs)[0]


# One parameter list for both: help() and inspect.signature show it for backtest too.
backtest.__signature__ = inspect.signature(run_backtest)
