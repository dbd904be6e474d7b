"""Back-test a position table on the prices of the data store.

``prepare_backtest_inputs`` turns a position table and a price table into the
arrays of the engine (``velqor.kalvex.backtest_``); ``backtest`` runs the engine
on them and wraps the value curve in a ``velqor.report.Report``.
"""
import collections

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


def _position_table(position, prices):
    if not isinstance(position, pd.DataFrame):
        raise TypeError("the position is a pandas DataFrame of dates by "
                        "instrument ids, not %s" % type(position).__name__)
    if position.shape[0] == 0:
        raise ValueError("the position table has no rows")
    dates = pd.DatetimeIndex(pd.to_datetime(position.index))
    if dates.hasnans:
        raise ValueError("the position table has rows without a date")
    dates = _in_timezone(dates, prices.index.tz)
    weights = position.to_numpy(dtype=np.float64, copy=True)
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
    if not priced.all():
        logger.warning("no prices for %d position columns, left out: %s",
                       (~priced).sum(), ", ".join(table.columns[~priced][:10]))
        table = table.loc[:, priced]
    if table.shape[1] == 0:
        raise ValueError("no instrument of the position table has prices")
    return table


def _rebalance_schedule(resample, first_position, last_price, last_known):
    """Rebalance dates up to ``last_price`` and the first one after ``last_known``."""
    offset = pd.tseries.frequencies.to_offset(resample)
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
    of the engine.
    """
    if not isinstance(prices.index, pd.DatetimeIndex):
        raise TypeError("the price table is indexed by dates")
    if not prices.index.is_monotonic_increasing:
        raise ValueError("the price dates are not in ascending order")
    table = _position_table(position, prices)
    pos_index = utc_nanoseconds(table.index)
    all_price_index = utc_nanoseconds(prices.index)
    first_row = int(np.searchsorted(all_price_index, pos_index[0], side="left"))
    if first_row == all_price_index.size:
        raise ValueError("no price date on or after the first position date %s"
                         % table.index[0])
    price_dates = prices.index[first_row:]
    price_index = all_price_index[first_row:]
    # to_numpy of a one-block float frame is a view; the only copy is this one.
    price_values = np.ascontiguousarray(
        prices.to_numpy(dtype=np.float64)[first_row:])

    last_known = max(price_dates[-1], table.index[-1])
    if resample is None:
        resample_ns = pos_index.copy()
        report_position = table
        step = pd.Timedelta(days=1) if is_crypto(table.columns) else pd.offsets.BDay(1)
        next_trading_date = last_known.normalize() + step
    else:
        rebalance_dates, next_trading_date = _rebalance_schedule(
            resample, table.index[0], price_dates[-1], last_known)
        if len(rebalance_dates) == 0:
            raise ValueError("no rebalance date of %r between %s and %s"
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


def backtest(position, trade_at="close", fee_ratio=1.425 / 1000,
             tax_ratio=3 / 1000, stop_loss=None, take_profit=None,
             touched_exit=False, position_limit=1, resample=None,
             pelvar_window=30, pelvar_window_step=5):
    """Simulate ``position`` on the data store's prices; return its Report.

    Prices are "etl:adj_" + ``trade_at``, or "crypto:" + ``trade_at`` when a
    column names a USDT pair. ``stop_loss`` and ``take_profit`` are fractions
    (None: no such exit). See ``prepare_backtest_inputs`` for ``resample``.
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
    # The native modules load on use, so the data preparation works without them.
    from velqor import kalvex
    from velqor.report import Report

    prices = data.get(price_key(getattr(position, "columns", ()), trade_at),
                      copy=False)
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
