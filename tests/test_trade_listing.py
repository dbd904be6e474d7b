"""get_trade_stocks and ioft."""
import datetime

import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from support.market_fixtures import dates, labels, single_column_run


def test_rows_name_the_instrument_and_carry_the_dates():
    prices = np.linspace(10, 20, 12)
    single_column_run(kalvex, prices, enter_row=2, exit_row=7)
    idx, cols = dates(12), labels(1)
    rows = kalvex.get_trade_stocks(cols, idx)
    assert len(rows) == 1
    name, entry_date, exit_date, before_entry, before_exit, value, length, entry_row, exit_row = rows[0]
    assert name == cols[0]
    assert (entry_date, exit_date, before_entry, before_exit) == (idx[3], idx[8], idx[2], idx[7])
    assert isinstance(entry_date, np.integer) and entry_date.dtype.itemsize == 8
    assert value == pelvar.trade_positions[0] and isinstance(value, np.float64)
    assert (length, entry_row, exit_row) == (5, 3, 8)
    assert type(exit_row) is int


def test_keywords_and_no_trades():
    single_column_run(kalvex, np.full(6, 3.0), enter_row=1, exit_row=5)  # still held at the end
    assert kalvex.get_trade_stocks(pos_columns=labels(1), price_index=dates(6)) == []
    assert kalvex.get_trade_stocks(None, None) == []


def test_entry_row_zero_reads_the_last_date_before_it(monkeypatch):
    monkeypatch.setattr(pelvar, "trades", [[0, np.int64(0), 2]])
    monkeypatch.setattr(pelvar, "trade_positions", [np.float64(0.0)])
    rows = kalvex.get_trade_stocks(labels(1), dates(4))
    assert rows[0][3] == dates(4)[-1]


@pytest.mark.parametrize("args, error", [
    ((labels(1),), TypeError),
    (([1], dates(2)), TypeError),
    ((labels(1), dates(2).astype(float)), ValueError),
    ((labels(1).reshape(1, 1), dates(2)), ValueError),
])
def test_argument_errors(args, error):
    with pytest.raises(error):
        kalvex.get_trade_stocks(*args)


def test_sid_outside_the_labels_raises_index_error():
    single_column_run(kalvex, np.linspace(10, 20, 12), enter_row=2, exit_row=7)
    with pytest.raises(IndexError):
        kalvex.get_trade_stocks(np.array([], dtype=object), dates(12))


def test_ioft():
    assert kalvex.ioft(0) == datetime.datetime.fromtimestamp(0)
    v = 1_600_000_000_123_000_000
    assert kalvex.ioft(np.int64(v)) == kalvex.ioft(v) == datetime.datetime.fromtimestamp(v / 1e9)
    with pytest.raises(TypeError):
        kalvex.ioft(v=0)
    with pytest.raises(TypeError):
        kalvex.ioft("x")
