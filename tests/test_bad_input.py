"""Bad input never crashes the interpreter or reads outside an array."""
import sys

import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from support.malformed_inputs import ALLOWED_ERRORS, random_arguments
from support.market_fixtures import DAY, dates, labels, single_column_run, unraisable_context


@pytest.fixture(autouse=True)
def quiet_unraisable(unraisable_reports):
    return unraisable_reports


def base(n_dates=8, n_cols=2):
    idx = dates(n_dates)
    return dict(
        price_values=np.linspace(10, 20, n_dates * n_cols).reshape(n_dates, n_cols),
        price_index=idx, price_columns=labels(n_cols),
        pos_values=np.array([[1.0] * n_cols, [0.0] * n_cols]),
        pos_index=np.array([idx[0], idx[4]]), pos_columns=labels(n_cols),
        resample=idx.copy())


def with_(**changes):
    args = base()
    args.update(changes)
    return args


BAD = [
    ("price matrix with fewer rows than its index", with_(price_values=np.ones((3, 2))),
     IndexError, "Out of bounds on buffer access (axis 0)"),
    ("price matrix with fewer columns than its labels", with_(price_values=np.ones((8, 1))),
     IndexError, "Out of bounds on buffer access (axis 1)"),
    ("position matrix with fewer rows than its index", with_(pos_values=np.ones((1, 2))),
     IndexError, "index 1 is out of bounds for axis 0 with size 1"),
    ("position matrix without rows", with_(pos_values=np.ones((0, 2))),
     IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ("empty position index", with_(pos_index=np.array([], dtype=np.int64)),
     IndexError, "Out of bounds on buffer access (axis 0)"),
    ("empty price index with rebalance dates",
     with_(price_index=np.array([], dtype=np.int64), price_values=np.ones((0, 2))),
     IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ("label without encode", with_(price_columns=np.array([1, 2], dtype=object)),
     AttributeError, "encode"),
    ("list instead of an array", with_(pos_index=[0, 1]),
     TypeError, "Argument 'pos_index' has incorrect type (expected numpy.ndarray, got list)"),
    ("wrong element type", with_(price_index=dates(8).astype(float)),
     ValueError, "Buffer dtype mismatch, expected 'int64' but got 'float64'"),
    ("wrong dimensions", with_(price_values=np.ones(8)),
     ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ("byte-swapped prices", with_(price_values=np.ones((8, 2), dtype=">f8")),
     ValueError, "Buffer dtype mismatch"),
    ("None labels", with_(price_columns=None), TypeError, "not iterable"),
    ("None price index", with_(price_index=None), AttributeError, "size"),
    ("None weights", with_(pos_values=None), TypeError, "not subscriptable"),
    ("None prices", with_(price_values=None), TypeError, "not subscriptable"),
    ("window that is not an integer", with_(pelvar_window="30"), TypeError, "an integer is required"),
    ("window beyond a 32-bit int", with_(pelvar_window=2**31), OverflowError, "value too large to convert to int"),
    ("fee that is not a number", with_(fee_ratio="x"), TypeError, "must be real number, not str"),
    ("unknown keyword", with_(window=3), TypeError, "window"),
]


@pytest.mark.parametrize("case, args, error, message", BAD, ids=[b[0] for b in BAD])
def test_bad_input_raises(case, args, error, message):
    with pytest.raises(error) as info:
        kalvex.backtest_(**args)
    assert message in str(info.value)


def test_backtest_errors_carry_their_traceback_entry():
    with pytest.raises(AttributeError) as info:
        kalvex.backtest_(**with_(pos_columns=np.array([3, 4], dtype=object)))
    names = [entry.name for entry in info.traceback]
    assert "velqor.kalvex.map_columns" in names and "velqor.kalvex.backtest_" in names


def same_run(args):
    cret = kalvex.backtest_(**args)
    return cret, [list(map(int, t)) for t in pelvar.end_analysis()[0]]


def test_strided_and_read_only_arrays_give_the_same_result():
    rng = np.random.default_rng(0)
    args = base(n_dates=30, n_cols=4)
    args["price_values"] = 10 + rng.random((30, 4))
    args["pos_values"] = rng.random((2, 4))
    expected = same_run(args)

    strided = dict(args)
    big = np.zeros((60, 8))
    big[::2, ::2] = args["price_values"]
    strided["price_values"] = big[::2, ::2]
    fortran = np.asfortranarray(args["pos_values"])
    strided["pos_values"] = fortran
    idx = np.zeros(60, dtype=np.int64)
    idx[::2] = args["price_index"]
    strided["price_index"] = idx[::2]
    for key in ("price_values", "pos_index", "resample"):
        if key in strided and strided[key].flags.c_contiguous:
            strided[key] = strided[key].copy()
        strided[key].flags.writeable = False
    got = same_run(strided)
    assert np.array_equal(got[0], expected[0]) and got[1] == expected[1]
    assert not strided["price_values"].flags.c_contiguous


def test_nan_and_infinities_everywhere_do_not_crash():
    args = base(n_dates=20, n_cols=3)
    p = args["price_values"] = np.linspace(1, 2, 60).reshape(20, 3)
    p[3, 0], p[5, 1], p[7, 2], p[9, 0] = np.nan, np.inf, -np.inf, 0.0
    args["pos_values"] = np.array([[1.0, np.inf, 2.0], [np.nan, 1.0, -np.inf]])
    cret = kalvex.backtest_(**args, stop_loss=np.nan, take_profit=np.inf)
    assert cret.shape == (20,)


def test_position_matrix_wider_than_its_labels(quiet_unraisable):
    # Entries of the extra column cannot be recorded: reported, not fatal.
    args = base()
    args["pos_values"] = np.ones((2, 3))
    args["pos_values"][1] = 0.0
    cret = kalvex.backtest_(**args)
    assert cret.shape == (8,)
    trades = [list(map(int, t)) for t in pelvar.end_analysis()[0]]
    assert sorted(t[0] for t in trades) == [0, 1]
    if hasattr(sys, "unraisablehook"):
        assert {unraisable_context(r) for r in quiet_unraisable} == {"velqor.pelvar.record_entry", "velqor.pelvar.record_exit"}


@pytest.mark.parametrize("window, step, error", [
    (30, 0, ZeroDivisionError), (30, -5, ValueError), (-1, 1, IndexError), (-1, 5, IndexError),
    (-1, 50, None), (0, 1, None),
])
def test_odd_window_settings_keep_the_lists_parallel(quiet_unraisable, window, step, error):
    args = base(n_dates=20)
    args["pos_index"] = np.array([args["price_index"][0], args["price_index"][10]])
    kalvex.backtest_(**args, pelvar_window=window, pelvar_window_step=step)
    trades, positions, profiles = pelvar.end_analysis()
    assert len(trades) == len(positions) == len(profiles) == 2
    if hasattr(sys, "unraisablehook"):
        assert [r.exc_type for r in quiet_unraisable] == ([error] * 2 if error else [])


@pytest.mark.parametrize("malformed", [False, True], ids=["well-typed", "malformed-buffers"])
def test_seeded_random_inputs(quiet_unraisable, malformed):
    rng = np.random.default_rng(2024)
    outcomes = {"ok": 0, "error": 0}
    for _ in range(600):
        args, n_dates = random_arguments(rng, malformed)
        try:
            cret = kalvex.backtest_(**args)
        except ALLOWED_ERRORS:
            outcomes["error"] += 1
            continue
        outcomes["ok"] += 1
        assert cret.shape == (n_dates,)
        trades, positions, profiles = pelvar.end_analysis()
        assert len(trades) == len(positions) == len(profiles)
    assert outcomes["ok"] > 50 and outcomes["error"] > 50


def test_touched_exit_on_a_price_of_zero():
    with pytest.raises(ZeroDivisionError) as info:
        single_column_run(kalvex, [10, 10, 10, 0.0, 0.0], enter_row=0, exit_row=4, stop_loss=0.1,
                          touched_exit=True)
    assert str(info.value) == "float division"


@pytest.mark.parametrize("call, error, function", [
    (lambda: kalvex.backtest_(*list(base().values())[:6]), TypeError, "backtest_"),  # one argument short
    (lambda: kalvex.get_trade_stocks([], None), TypeError, "get_trade_stocks"),
    (lambda: kalvex.get_trade_stocks(labels(1), dates(2).astype(float)), ValueError, "get_trade_stocks"),
], ids=["argument-count", "list-labels", "float-dates"])
def test_argument_errors_carry_the_function_entry(call, error, function):
    with pytest.raises(error) as info:
        call()
    names = [entry.name for entry in info.traceback]
    assert "velqor.kalvex." + function in names
