"""Trades of the position book, seen through short runs on constant prices
(the value curve then shows cash plus holdings right after each rebalance)."""
import math

import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from market_fixtures import dates, labels

FEE = 0.001415
TAX = 0.003


def run_rows(rows, prices=None, **kwargs):
    """Applies weight row k on price date k + 1 (decided on date k)."""
    rows = np.asarray(rows, dtype=float)
    n_rows, n_cols = rows.shape
    idx = dates(n_rows + 2)
    price = np.full((n_rows + 2, n_cols), 10.0) if prices is None else np.asarray(prices, dtype=float)
    cols = labels(n_cols)
    pos_index = idx[:n_rows].copy()
    cret = kalvex.backtest_(price, idx, cols, rows, pos_index, cols, pos_index, **kwargs)
    trades, positions, _ = pelvar.end_analysis()
    return cret, [list(map(int, t)) for t in trades], list(positions)


def test_buy_then_close_with_fee_and_tax():
    # A weight of 1 capped at half the balance buys exactly 0.5.
    cret, trades, positions = run_rows([[1.0], [0.0]], fee_ratio=FEE, tax_ratio=TAX, position_limit=0.5)
    held = (1 - FEE) * 0.5
    assert cret[1] == 0.5 + held
    assert held == pytest.approx(0.4992925)
    assert cret[2] == ((1 - FEE) - TAX) * held + 0.5
    assert trades == [[0, 1, 2]]
    assert positions == [0.5]  # the entry value is the target, before the fee


def test_reduce_sells_down_to_the_target_without_a_notice():
    cret, trades, _ = run_rows([[1.0, 0.0], [0.4, 0.6]], fee_ratio=FEE, tax_ratio=TAX)
    t0 = 1.0 / (1.0 + 1e-7)
    held = (1 - FEE) * t0
    cash = 1.0 - t0
    balance = cash + held
    assert cret[1] == balance
    ratio = balance / (1.0 + 1e-7)
    t_reduced, t_new = 0.4 * ratio, 0.6 * ratio
    cash = ((1 - FEE) - TAX) * (held - t_reduced) + cash
    cash = cash - t_new
    assert cret[2] == cash + t_reduced + (1 - FEE) * t_new
    assert trades == []  # nothing was closed


@pytest.mark.parametrize("limit, target", [(1.0, 1 / (2 + 1e-7)), (0.3, 0.3)])
def test_rebalance_from_an_empty_book(limit, target):
    cret, _, _ = run_rows([[1.0, 1.0]], fee_ratio=0.0, position_limit=limit)
    assert cret[1] == (1.0 - target - target) + target + target
    if limit == 0.3:
        assert (1.0 - target) - target == pytest.approx(0.4)


def test_short_holding_opens_but_its_close_is_no_trade():
    cret, trades, _ = run_rows([[1.0, -0.2], [1.0, 0.0]], fee_ratio=FEE, tax_ratio=TAX, position_limit=2.0)
    assert trades == []
    ratio = 1.0 / (0.8 + 1e-7)
    long_t, short_t = ratio, -0.2 * ratio
    cash = 1.0 - long_t
    cash = ((1 - FEE) - TAX) * (-short_t) + cash
    assert cret[1] == cash + (1 - FEE) * long_t + short_t


def test_nan_weight_makes_every_target_and_the_cash_nan():
    cret, trades, _ = run_rows([[1.0, np.nan]])
    assert math.isnan(cret[1]) and math.isnan(cret[-1])
    assert trades == []


def test_all_zero_weights_sell_everything():
    prices = np.array([[10.0, 10.0]] * 3 + [[20.0, 5.0]] * 2)
    cret, trades, _ = run_rows([[1.0, 1.0], [0.0, 0.0], [0.0, 0.0]], prices=prices, fee_ratio=0.0)
    assert sorted(t[0] for t in trades) == [0, 1]
    # Sold on date 2, so the price jump on date 3 no longer counts.
    assert cret[3] == cret[2] == cret[4]


def exact_unchanged_pair():
    """Weights (a, b) for which a second rebalance to (a, 0, b) targets the
    first column at exactly its holding (fee-free, constant prices)."""
    for a in range(1, 40):
        for b in range(1, 40):
            total = float(np.sum(np.array([a, b, 0.0])))
            ratio = 1.0 / (total + 1e-7)
            t0, t1 = a * ratio, b * ratio
            cash = (1.0 - t0) - t1
            balance = (cash + t0) + t1
            if a * (balance / (total + 1e-7)) == t0:
                return float(a), float(b)
    raise AssertionError("no exact pair found")


def test_target_equal_to_the_holding_keeps_its_value():
    a, b = exact_unchanged_pair()
    cret, trades, _ = run_rows([[a, b, 0.0], [a, 0.0, b], [a, 0.0, b]], fee_ratio=0.0)
    # Cash plus every holding is unchanged by the rebalance; column 0 stays held.
    assert cret[2] == pytest.approx(cret[1], abs=1e-15)
    assert cret[2] == pytest.approx(1.0, abs=1e-12)
    assert [t[0] for t in trades] == [1]
