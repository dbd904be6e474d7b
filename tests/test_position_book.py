"""Trades of the position book, seen through short runs on constant prices
(the value curve then shows cash plus holdings right after each rebalance)."""
import math

import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from support.engine_reference import backtest as reference_backtest
from support.market_fixtures import dates, labels

FEE = 0.001415
TAX = 0.003


def run_inputs(rows, prices=None):
    """The seven arrays of a run: weight row k applies on price date k + 1 (decided on date k)."""
    rows = np.asarray(rows, dtype=float)
    n_rows, n_cols = rows.shape
    idx = dates(n_rows + 2)
    price = np.full((n_rows + 2, n_cols), 10.0) if prices is None else np.asarray(prices, dtype=float)
    cols = labels(n_cols)
    pos_index = idx[:n_rows].copy()
    return price, idx, cols, rows, pos_index, cols, pos_index


def run_rows(rows, prices=None, **kwargs):
    """The engine's value curve, closed trades and entry values."""
    cret = kalvex.backtest_(*run_inputs(rows, prices), **kwargs)
    trades, positions, _ = pelvar.end_analysis()
    return cret, [list(map(int, t)) for t in trades], list(positions)


def reference_run(rows, prices=None, **kwargs):
    """The literal Python model's value curve and trades for the run of run_rows."""
    values, recorder = reference_backtest(*run_inputs(rows, prices), **kwargs)
    return values, [list(map(int, t)) for t in recorder.trades], list(recorder.trade_positions)


def test_buy_then_close_with_fee_and_tax():
    # A weight of 1 capped at half the balance buys exactly 0.5: 0.5 cash plus
    # 0.5 less the fee (0.4992925); the close sells that less fee and tax.
    cret, trades, positions = run_rows([[1.0], [0.0]], fee_ratio=FEE, tax_ratio=TAX, position_limit=0.5)
    assert cret[1] == pytest.approx(0.9992925, rel=1e-15)
    assert cret[2] == pytest.approx(0.9970881236125, rel=1e-15)
    assert trades == [[0, 1, 2]]
    assert positions == [0.5]  # the entry value is the target, before the fee


# Weight rows and settings whose trades the position book carries out:
# (rows, settings, closed trades)
BOOK_CASES = [
    ([[1.0], [0.0]], dict(fee_ratio=FEE, tax_ratio=TAX, position_limit=0.5), [[0, 1, 2]]),
    ([[1.0, 0.0], [0.4, 0.6]], dict(fee_ratio=FEE, tax_ratio=TAX), []),  # reduced, not closed
    ([[1.0, 1.0]], dict(fee_ratio=0.0), []),
    ([[1.0, 1.0]], dict(fee_ratio=0.0, position_limit=0.3), []),
    ([[1.0, -0.2], [1.0, 0.0]], dict(fee_ratio=FEE, tax_ratio=TAX, position_limit=2.0), []),  # a short's close is no trade
    ([[0.5, 0.5, 0.0], [0.0, 0.5, 0.5], [0.2, 0.3, 0.5], [0.0, 0.0, 0.0]], dict(fee_ratio=FEE, tax_ratio=TAX),
     [[0, 1, 2], [1, 1, 4], [0, 3, 4], [2, 2, 4]]),
]


@pytest.mark.parametrize("rows, settings, closed", BOOK_CASES)
def test_trades_match_the_reference_model(rows, settings, closed):
    cret, trades, positions = run_rows(rows, **settings)
    expected, expected_trades, expected_positions = reference_run(rows, **settings)
    assert np.array_equal(cret, expected)
    assert sorted(trades) == sorted(closed) and trades == expected_trades
    assert positions == expected_positions


@pytest.mark.parametrize("rows, settings, closed", BOOK_CASES)
def test_without_costs_cash_plus_holdings_stays_whole(rows, settings, closed):
    # On constant prices only fee and tax can change the balance.
    settings = dict(settings, fee_ratio=0.0, tax_ratio=0.0)
    cret, _, _ = run_rows(rows, **settings)
    assert cret == pytest.approx(np.ones_like(cret), abs=1e-12)


def test_position_limit_caps_each_target_and_leaves_the_rest_in_cash():
    cret, _, _ = run_rows([[1.0, 1.0], [1.0, 0.0]], fee_ratio=FEE, position_limit=0.3)
    # Two buys of 0.3 pay the fee on 0.6 only; 0.4 stays in cash.
    assert cret[1] == pytest.approx(1.0 - 0.6 * FEE, rel=1e-15)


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
