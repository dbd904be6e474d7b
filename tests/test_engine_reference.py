"""The native engine against a literal Python model, on many small random markets."""
import math

import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from support.engine_reference import backtest as reference_backtest
from support.market_fixtures import DAY, dates, labels, random_market, random_positions

SETTINGS = [
    dict(),
    dict(fee_ratio=0.001425, tax_ratio=0.003, position_limit=0.2),
    dict(stop_loss=0.05, take_profit=0.08),
    dict(stop_loss=-0.05, take_profit=0.08, touched_exit=True),
    dict(stop_loss=0.1, pelvar_window=7, pelvar_window_step=3),
    dict(take_profit=0.02, pelvar_window=1, pelvar_window_step=1),
    dict(pelvar_window=0, pelvar_window_step=2, position_limit=0.5),
]


def same(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


def run_both(price, pos_values, pos_index, resample, price_cols, pos_cols, **settings):
    idx = dates(price.shape[0])
    native = kalvex.backtest_(price, idx, price_cols, pos_values, pos_index, pos_cols, resample, **settings)
    trades, positions, profiles = (list(x) for x in pelvar.end_analysis())
    expected, rec = reference_backtest(price, idx, price_cols, pos_values, pos_index, pos_cols, resample,
                                       **settings)
    return (native, trades, positions, profiles), (expected, rec)


@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("seed", range(12))
def test_matches_reference_bit_for_bit(seed, settings):
    rng = np.random.default_rng(seed)
    n_dates, n_cols = int(rng.integers(20, 90)), int(rng.integers(1, 12))
    price = random_market(rng, n_dates, n_cols)
    idx = dates(n_dates)
    n_rows = int(rng.integers(1, 8))
    pos_index = np.sort(rng.choice(idx[: n_dates - 1] + DAY // 2, n_rows, replace=False)).astype(np.int64)
    pos_values = random_positions(rng, n_rows, n_cols)
    pos_values[rng.random(pos_values.shape) < 0.2] *= -1  # some short holdings
    resample = np.sort(rng.choice(idx, int(rng.integers(0, 10)))).astype(np.int64)
    price_cols = labels(n_cols)
    pos_cols = price_cols.copy()
    if n_cols > 2:  # one position column without a price column is valued on price column 0
        pos_cols[-1] = "missing"
    (native, trades, positions, profiles), (expected, rec) = run_both(
        price, pos_values, pos_index, resample, price_cols, pos_cols, **settings)
    assert same(native, expected)
    assert [[int(v) for v in t] for t in trades] == rec.trades
    assert same(positions, rec.trade_positions)
    assert len(profiles) == len(rec.pelvar)
    for got, want in zip(profiles, rec.pelvar):
        assert same(got, want)


def weight_rows(weights, layout):
    """A position matrix whose first row is `weights` and second row all 0, with
    the first row laid out in memory as `layout` says."""
    rows = np.vstack([weights, np.zeros_like(weights)])
    if layout == "fortran":  # a row steps over the other row's value
        return np.asfortranarray(rows)
    if layout == "every-third":
        spaced = np.full((2, 3 * rows.shape[1]), np.nan)
        spaced[:, ::3] = rows
        return spaced[:, ::3]
    if layout == "reversed":  # a negative stride
        return np.ascontiguousarray(rows[:, ::-1])[:, ::-1]
    return rows


LAYOUTS = ["contiguous", "fortran", "every-third", "reversed"]


def cancelling_weights(n, seed):
    """Weights whose sum is small beside its partial sums: large values of
    spread magnitudes in the first half, the same values negated (short
    holdings) in the second, plus a small positive part. A partial sum rounded
    differently then shows in the total's last bits far more often than with
    weights of one sign. From eight on, numpy's sum differs from the sum added
    left to right (below eight numpy adds left to right)."""
    for attempt in range(100):
        rng = np.random.default_rng([n, seed, attempt])
        large = rng.random(n // 2) * 10.0 ** rng.uniform(0, 3, n // 2)
        weights = rng.random(n)
        weights[: n // 2] += large
        weights[n // 2: 2 * (n // 2)] -= rng.permutation(large)
        naive = 0.0
        for v in weights:
            naive += float(v)
        if n < 8 or float(np.sum(weights)) != naive:
            return weights
    raise AssertionError("no weights found")


# Sizes around the eight-way unrolling, the 128-value pairwise blocks and
# numpy 1.x's 8,192-value buffers; each layout its own weights.
@pytest.mark.parametrize("n_cols", [1, 7, 8, 9, 16, 17, 127, 128, 129, 136, 255, 256, 257, 1031, 8192, 8193,
                                    16385, 20000, 24577, 40000])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_weights_are_scaled_by_numpys_own_sum(n_cols, layout):
    # The entry values recorded at the first rebalance are weight x balance /
    # (numpy's sum of the weights + 1e-7), uncapped: one ulp of a sum added in
    # another order changes them. Row 2 closes every long holding, so each is
    # recorded.
    pos_values = weight_rows(cancelling_weights(n_cols, LAYOUTS.index(layout)), layout)
    row = pos_values[0]
    price = np.full((4, n_cols), 10.0)
    idx = dates(4)
    cols = labels(n_cols)
    (native, trades, positions, _), (expected, rec) = run_both(
        price, pos_values, idx[:2], idx[:2], cols, cols, fee_ratio=0.0, position_limit=math.inf)
    longs = [float(v) for v in row if v > 0]
    assert [t[0] for t in trades] == [c for c in range(n_cols) if row[c] > 0]
    ratio = 1.0 / (np.sum(row) + 1e-7)
    assert same(positions, [v * ratio for v in longs])
    assert same(positions, rec.trade_positions)
    assert same(native, expected)


def test_cost_free_run_keeps_value_without_price_moves():
    n = 6
    price = np.full((40, n), 20.0)
    idx = dates(40)
    cols = labels(n)
    rng = np.random.default_rng(3)
    pos_values = random_positions(rng, 10, n, density=0.7)
    pos_index = idx[::4].copy()
    cret = kalvex.backtest_(price, idx, cols, pos_values, pos_index, cols, pos_index, fee_ratio=0.0)
    assert np.allclose(cret, 1.0, atol=1e-12)
    assert not math.isnan(cret[-1])
