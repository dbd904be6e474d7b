"""Small, seeded markets for the engine tests."""
import numpy as np

DAY = 86_400_000_000_000  # ns


def dates(n, start_day=18_000):
    return (np.arange(start_day, start_day + n, dtype=np.int64) * DAY)


def labels(n, prefix=""):
    return np.array([prefix + str(1000 + i) for i in range(n)], dtype=object)


def random_market(rng, n_dates, n_cols, gaps=True, zeros=False):
    """Random walk prices with late listings, delistings and NaN gaps."""
    steps = rng.normal(0.0, 0.03, (n_dates, n_cols))
    price = 50.0 * np.exp(np.cumsum(steps, axis=0))
    if gaps:
        for c in range(n_cols):
            listed = rng.integers(0, max(1, n_dates // 3))
            delisted = rng.integers(n_dates // 2, n_dates + 1)
            price[:listed, c] = np.nan
            price[delisted:, c] = np.nan
        price[rng.random(price.shape) < 0.03] = np.nan
    if zeros:
        price[rng.random(price.shape) < 0.01] = 0.0
    return price


def random_positions(rng, n_rows, n_cols, density=0.5):
    w = rng.random((n_rows, n_cols))
    w[rng.random((n_rows, n_cols)) > density] = 0.0
    return w


def single_column_run(kalvex, prices, enter_row, exit_row, **kwargs):
    """Runs one instrument held from the rebalance decided on `enter_row`
    (bought on the next row) until the one decided on `exit_row`."""
    prices = np.asarray(prices, dtype=float).reshape(-1, 1)
    idx = dates(len(prices))
    cols = labels(1)
    pos_values = np.array([[0.0], [1.0], [0.0]])
    pos_index = np.array([idx[0] - DAY, idx[enter_row] - 1, idx[exit_row] - 1], dtype=np.int64)
    resample = np.array([idx[enter_row], idx[exit_row]], dtype=np.int64)
    return kalvex.backtest_(prices, idx, cols, pos_values, pos_index, cols, resample, **kwargs)


def unraisable_context(report):
    """The context of an unraisable-exception report (PyPy passes it in the message)."""
    if report.object is not None:
        return report.object
    prefix = "Exception ignored in: "
    msg = report.err_msg or ""
    return msg[len(prefix):].strip("'") if msg.startswith(prefix) else msg
