"""Seeded random arguments for kalvex.backtest_, most of them malformed: odd
shapes, NaN and infinities, strided, unaligned, byte-swapped or wrongly typed
buffers, labels that do not match, and odd settings."""
import numpy as np

from .market_fixtures import DAY, labels

# What a malformed call may raise; anything else (or a crash) is a fault.
ALLOWED_ERRORS = (IndexError, ValueError, TypeError, ZeroDivisionError, AttributeError, OverflowError,
                  MemoryError)


def unaligned(array):
    """A copy of ``array`` whose data starts one byte past an aligned address."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    moved = raw[1:].view(array.dtype).reshape(array.shape)
    moved[...] = array
    return moved


def _odd_buffer(rng, array):
    """``array`` as is, or in a layout or type the engine must refuse or read correctly."""
    if array.size == 0 or array.ndim == 0:
        return array
    choice = rng.random()
    if choice < 0.15:
        return np.repeat(array, 2, axis=-1)[..., ::2]      # strided view
    if choice < 0.25:
        return unaligned(array)
    if choice < 0.30:
        return array[::-1]                                 # negative stride
    if choice < 0.35:
        return array.astype(array.dtype.newbyteorder(">"))
    if choice < 0.40:
        return array.astype(np.float32 if array.dtype.kind == "f" else np.int32)
    if choice < 0.43:
        return array.reshape(-1) if array.ndim > 1 else array.reshape(1, -1)
    if choice < 0.45:
        return array.tolist()
    if choice < 0.47:
        return None
    return array


def random_arguments(rng, malformed=True, huge_windows=False):
    """Keyword arguments of one backtest_ call, and its number of price dates.

    ``huge_windows`` asks now and then for an excursion profile of gigabytes:
    only where allocations are capped (the sanitizer run), since elsewhere
    the allocation may succeed and fill the machine's memory.
    """
    n_dates = int(rng.integers(0, 12))
    n_cols = int(rng.integers(0, 5))
    idx = np.sort(rng.integers(0, 20, n_dates)).astype(np.int64) * DAY
    rows, cols = int(rng.integers(0, 14)), int(rng.integers(0, 6))
    price = rng.choice([np.nan, np.inf, 0.0, 1.0, 2.5, -1.0], (rows, cols))
    if rng.random() < 0.3:  # a strided view
        price = np.repeat(price, 2, axis=1)[:, ::2]
    n_pos = int(rng.integers(0, 4))
    pos_values = rng.choice([np.nan, 0.0, 1.0, -0.5, 3.0], (int(rng.integers(0, 4)), int(rng.integers(0, 6))))
    pos_index = np.sort(rng.integers(-2, 20, n_pos)).astype(np.int64) * DAY
    resample = rng.integers(-2, 22, int(rng.integers(0, 5))).astype(np.int64) * DAY
    names = labels(n_cols + 2)
    args = dict(price_values=price, price_index=idx, price_columns=names[:n_cols],
                pos_values=pos_values, pos_index=pos_index,
                pos_columns=names[rng.permutation(n_cols + 2)[: int(rng.integers(0, n_cols + 2))]],
                resample=resample,
                stop_loss=float(rng.choice([0.0, 0.1, np.nan, -np.inf])),
                take_profit=float(rng.choice([0.0, 0.1, np.inf])),
                touched_exit=bool(rng.random() < 0.5),
                position_limit=float(rng.choice([0.3, 1.0, np.nan])),
                pelvar_window=int(rng.integers(-3, 8)), pelvar_window_step=int(rng.integers(-2, 4)))
    if malformed:
        for key in ("price_values", "price_index", "pos_values", "pos_index", "resample"):
            args[key] = _odd_buffer(rng, args[key])
        if rng.random() < 0.05:
            args["price_columns"] = np.array([1.5] * n_cols, dtype=object)
        if huge_windows and rng.random() < 0.02:
            args["pelvar_window"] = 2**31 - 1
    return args, n_dates
