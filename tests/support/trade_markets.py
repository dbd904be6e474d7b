"""Small synthetic markets for the trade analysis tests: adjusted price tables
with late listings, gaps, zero and missing prices, and position tables whose
holdings reach the edges of the price table; falling markets in which every
priced trade loses, and integer-typed position tables."""
import numpy as np
import pandas as pd


def _on_eighths(values):
    # Prices on a grid of 1/8 make exact ties at the rounding boundary common.
    return np.round(values * 8) / 8


def price_tables(rng, n_dates=40, n_stocks=6, start="2021-01-04", falling=False, late_listing=True):
    """`falling`: closes only fall and none is 0, so with a fee every trade priced
    at the close loses even at its highest price; unpriced trades then come only
    from the late listing."""
    dates = pd.bdate_range(start, periods=n_dates, name="date")
    ids = pd.Index([str(1101 + 37 * i) for i in range(n_stocks)], name="symbol")
    steps = rng.normal(0, 0.03, (n_dates, n_stocks))
    if falling:
        steps = -np.abs(steps) - 0.01
    close = _on_eighths(50 * np.exp(np.cumsum(steps, axis=0)) + rng.uniform(0, 40, n_stocks))
    spread = _on_eighths(np.abs(rng.normal(0, 1.0, (n_dates, n_stocks))))
    high = close + spread
    low = close - _on_eighths(np.abs(rng.normal(0, 1.0, (n_dates, n_stocks))))
    for table in (close, high, low):
        table[rng.random(table.shape) < 0.06] = np.nan  # gaps
    # Late listing and early delisting, a few zero prices.
    if late_listing:
        close[: n_dates // 3, 1] = high[: n_dates // 3, 1] = low[: n_dates // 3, 1] = np.nan
    close[-4:, 2] = np.nan
    if not falling:
        close[rng.random(close.shape) < 0.02] = 0.0
    frame = lambda v: pd.DataFrame(v, index=dates, columns=ids)
    return frame(close), frame(high), frame(low)


def positions(rng, dates, ids, hold_probability=0.5, extra_dates=0, integer_columns=0):
    """Weights on the price dates (plus some dates the prices lack): random holdings,
    one stock held from the first row, one held on the last row. The first
    `integer_columns` columns hold int64 share counts (no missing weights)."""
    index = dates
    if extra_dates:
        extra = dates[:-1][rng.choice(len(dates) - 1, extra_dates, replace=False)] + pd.Timedelta(hours=12)
        index = dates.append(extra).sort_values()
    weights = np.where(rng.random((len(index), len(ids))) < hold_probability,
                       rng.choice([0.1, 0.25, 0.5, 1.0], (len(index), len(ids))), 0.0)
    weights[rng.random(weights.shape) < 0.05] = np.nan
    weights[rng.random(weights.shape) < 0.03] = -0.5  # short weights close a long holding
    weights[0, 0] = 0.5
    weights[-1, -1] = 0.5
    frame = pd.DataFrame(weights, index=index, columns=ids)
    for column in ids[:integer_columns]:
        frame[column] = np.ceil(np.nan_to_num(frame[column].to_numpy()) * 4).astype(np.int64)
    return frame


def categories(ids, missing=(), repeated=()):
    rows = []
    for i, stock in enumerate(ids):
        if stock in missing:
            continue
        for copy in range(2 if stock in repeated else 1):
            rows.append({"stock_id": stock, "name": "name%d%s" % (i, "x" * copy),
                         "market": "sii" if i % 2 else "otc", "category": "cat%d" % (i % 3), "index": i})
    return pd.DataFrame(rows, columns=["stock_id", "name", "market", "category", "index"])
