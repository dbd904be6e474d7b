"""When the engine trades: processed dates, rebalance marks, position rows,
stop-loss and take-profit exits."""
import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from support.market_fixtures import DAY, dates, labels, single_column_run

FEE = 0.001415


def run(price, pos_values, pos_index, resample, **kwargs):
    price = np.asarray(price, dtype=float)
    idx = dates(price.shape[0])
    cols = labels(price.shape[1])
    cret = kalvex.backtest_(price, idx, cols, np.asarray(pos_values, dtype=float),
                            np.asarray(pos_index, dtype=np.int64), cols,
                            np.asarray(resample, dtype=np.int64), **kwargs)
    return cret, [list(map(int, t)) for t in pelvar.end_analysis()[0]]


def test_no_date_on_or_after_the_first_position_date():
    idx = dates(5)
    cret, trades = run(np.ones((5, 1)), [[1.0]], [idx[-1] + DAY], [idx[0]])
    assert cret.tolist() == [1.0] * 5 and trades == []


def test_empty_resample_never_buys():
    idx = dates(5)
    price = np.arange(1.0, 6.0).reshape(-1, 1)
    cret, _ = run(price, [[1.0]], [idx[0]], np.array([], dtype=np.int64))
    assert cret.tolist() == [1.0] * 5


def test_first_trade_happens_on_the_second_processed_date():
    idx = dates(4)
    cret, _ = run(np.full((4, 1), 3.0), [[1.0]], [idx[0]], [idx[0]])
    t = 1.0 / (1.0 + 1e-7)
    assert cret[0] == 1.0
    assert cret[1] == (1.0 - t) + (1 - FEE) * t


@pytest.mark.parametrize("offset_days, bought_on", [
    (-10, 1),     # before the first price date: marks row 0
    (0.5, 1),     # between rows 0 and 1: marks row 0
    (2, 3),       # on row 2
    (100, None),  # after the last date: marks the last row, never carried out
])
def test_rebalance_date_marks_the_last_price_date_on_or_before_it(offset_days, bought_on):
    idx = dates(6)
    price = np.full((6, 1), 7.0)
    resample = [idx[0] + int(offset_days * DAY)]
    cret, _ = run(price, [[1.0]], [idx[0] - DAY], resample)
    first_below_one = next((i for i, v in enumerate(cret) if v < 1.0), None)
    assert first_below_one == bought_on


def test_two_rebalance_dates_in_one_interval_give_one_mark():
    idx = dates(6)
    pos_index = [idx[0] - DAY, idx[1] + 10, idx[1] + 20]
    weights = [[1.0, 0.0], [0.0, 1.0], [1.0, 0.0]]
    cret, trades = run(np.full((6, 2), 5.0), weights, pos_index, [idx[1] + 15, idx[1] + 30])
    # One decision at row 1 with the row dated last before row 2: column 0 only.
    assert trades == []
    assert cret[1] == 1.0 and cret[2] < 1.0


def test_position_row_dated_on_the_next_price_date_does_not_apply_yet():
    idx = dates(5)
    price = np.full((5, 2), 4.0)
    pos_index = [idx[0], idx[2]]  # second row dated exactly on price date 2
    weights = [[1.0, 0.0], [0.0, 1.0]]
    _, trades = run(price, weights, pos_index, [idx[1], idx[2]])
    # Decided on row 1 with row 0 of the weights (bought row 2), then on row 2
    # with row 1 (switch on row 3): column 0 closes on row 3.
    assert trades == [[0, 2, 3]]


def test_stop_loss_sells_on_the_next_processed_date():
    prices = [10, 10, 10, 8.5, 8.0, 8.0, 8.0]
    cret = single_column_run(kalvex, prices, enter_row=0, exit_row=6, stop_loss=0.1)
    trades = [list(map(int, t)) for t in pelvar.end_analysis()[0]]
    assert trades == [[0, 1, 4]]  # crossed on row 3, sold on row 4
    assert cret[4] == cret[5] == cret[6]


@pytest.mark.parametrize("prices, exit_row, threshold, ratio", [
    ([10, 10, 10, 8.5, 8.0, 8.0, 8.0], 6, dict(stop_loss=0.1), 0.9),
    ([10, 10, 10, 12.5, 13.0], 4, dict(take_profit=0.2), 1.2),
], ids=["stop-loss", "take-profit"])
def test_touched_exit_sells_at_its_threshold_the_same_day(prices, exit_row, threshold, ratio):
    cret = single_column_run(kalvex, prices, enter_row=0, exit_row=exit_row, touched_exit=True, fee_ratio=0.0,
                             **threshold)
    trades = [list(map(int, t)) for t in pelvar.end_analysis()[0]]
    assert trades == [[0, 1, 3]]
    t = 1.0 / (1.0 + 1e-7)
    assert cret[3] == pytest.approx((1 - t) + t * ratio, rel=1e-15)
    assert cret[3] == cret[-1]  # nothing is held after the exit


def test_exits_crossing_on_consecutive_dates_are_sold_together():
    idx = dates(7)
    price = np.array([[10, 10]] * 3 + [[8.5, 10], [8.5, 8.5], [8.5, 8.5], [8.5, 8.5]], dtype=float)
    _, trades = run(price, [[1.0, 1.0]], [idx[0]], [idx[0]], stop_loss=0.1)
    # A crosses on row 3, B on row 4; both go on row 4.
    assert sorted(trades) == [[0, 1, 4], [1, 1, 4]]


def test_nan_row_is_never_rebalanced_to_once_a_row_applied():
    idx = dates(6)
    weights = [[1.0, 0.0], [np.nan, 1.0], [0.0, 1.0]]
    _, trades = run(np.full((6, 2), 3.0), weights, [idx[0], idx[1], idx[3]], idx)
    # The NaN row is skipped; the switch happens only with the third row.
    assert trades == [[0, 1, 4]]


def test_identical_rows_trade_nothing_after_the_first():
    idx = dates(6)
    weights = [[1.0, 1.0]] * 4
    cret, trades = run(np.full((6, 2), 3.0), weights, idx[:4], idx)
    assert trades == []
    assert len(set(cret[1:].tolist())) == 1


def test_empty_price_index_with_empty_resample():
    empty = np.array([], dtype=np.int64)
    cret = kalvex.backtest_(np.zeros((0, 1)), empty, labels(1), np.ones((1, 1)), dates(1), labels(1), empty)
    assert cret.dtype == np.float64 and cret.shape == (0,)


def test_missing_price_keeps_the_value_over_the_gap():
    prices = [10, 10, 10, np.nan, 12, 12]
    cret = single_column_run(kalvex, prices, enter_row=0, exit_row=5, fee_ratio=0.0)
    # Both ratios around the gap count as 1: the move from 10 to 12 is not taken.
    assert cret[2] == cret[3] == cret[4]


def test_pending_exits_are_sold_before_the_rebalance_of_the_same_date():
    idx = dates(8)
    price = np.array([[10, 10]] * 3 + [[8.5, 10]] * 5, dtype=float)
    weights = [[1.0, 0.0], [1.0, 1.0], [0.0, 0.0]]
    pos_index = [idx[0] - DAY, idx[3] + 1, idx[5] + 1]
    _, trades = run(price, weights, pos_index, [idx[0], idx[3], idx[5]], stop_loss=0.1)
    # Column 0 crosses on row 3 and is sold on row 4 before that row's rebalance
    # buys it again; both holdings close with the last rebalance.
    assert sorted(trades) == [[0, 1, 4], [0, 4, 6], [1, 4, 6]]


def test_recorder_starts_only_after_the_set_up_checks():
    single_column_run(kalvex, np.linspace(10, 20, 12), enter_row=2, exit_row=7)
    assert len(pelvar.end_analysis()[0]) == 1
    idx = dates(3)
    with pytest.raises(IndexError):
        kalvex.backtest_(np.ones((3, 1)), idx, labels(1), np.ones((0, 1)), idx, labels(1), idx)
    assert len(pelvar.end_analysis()[0]) == 1  # the earlier run's trades are still there
    empty = np.array([], dtype=np.int64)
    kalvex.backtest_(np.zeros((0, 1)), empty, labels(1), np.ones((1, 1)), idx, labels(1), empty)
    assert pelvar.end_analysis()[0] == []  # started (and emptied) even with no dates
