"""The trade recorder: its native entry-point table, its lists and the
excursion profile of each closed trade."""
import platform
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from support.engine_reference import ReferenceRecorder
from support.market_fixtures import single_column_run, unraisable_context

SIGNATURES = [
    ("entry", "PyArrayObject *"),
    ("position", "PyArrayObject *"),
    ("start_analysis", "void (PyArrayObject *, std::map<int,int> , int, int, int)"),
    ("record_date", "void (int)"),
    ("record_entry", "void (int, double)"),
    ("record_exit", "void (int)"),
]


def capsule_name(capsule):
    # The repr shows the capsule name on every interpreter we build for.
    text = repr(capsule)
    return text[text.index('"') + 1:text.rindex('"')]


def test_entry_point_table_order_and_signature_texts():
    table = pelvar.__pyx_capi__
    assert [(name, capsule_name(c)) for name, c in table.items()] == SIGNATURES


def test_module_attributes():
    assert pelvar.org_np is np
    assert isinstance(pelvar.trades, list)
    assert pelvar.end_analysis.__name__ == "end_analysis"


def reference_profile(prices, entry, exit_, window=30, step=5):
    rec = ReferenceRecorder()
    rec.start(np.asarray(prices, dtype=float).reshape(-1, 1), {0: 0}, 1, window, step)
    return rec.profile(0, entry, exit_)


def profile_of_trade(prices, entry, exit_, **kwargs):
    """Profile of one trade held from row `entry` to row `exit_`."""
    single_column_run(kalvex, prices, enter_row=entry - 1, exit_row=exit_ - 1, **kwargs)
    trades, _, profiles = pelvar.end_analysis()
    assert [list(map(int, t)) for t in trades] == [[0, entry, exit_]]
    return profiles[0]


@pytest.fixture
def walk():
    rng = np.random.default_rng(7)
    return 100 * np.exp(np.cumsum(rng.normal(0, 0.02, 200)))


def test_long_trade_writes_all_step_blocks(walk):
    profile = profile_of_trade(walk, 100, 140)
    sid, entry_row, exit_row = pelvar.trades[0]
    assert type(sid) is int and type(exit_row) is int and isinstance(entry_row, np.integer)
    assert isinstance(pelvar.trade_positions[0], np.float64)
    assert profile.shape == (29,) and profile.dtype == np.float64
    assert (profile[:4] == 0).all()  # block 0 is the entry row alone
    assert not (profile[:24] == -1).any()
    np.testing.assert_array_equal(profile, reference_profile(walk, 100, 140))
    low, high = walk[100:141].min(), walk[100:141].max()
    e = walk[100]
    assert profile[24] == low / e - 1 and profile[25] == high / e - 1
    assert profile[28] == walk[140] / e - 1


def test_short_trade_looks_past_its_exit(walk):
    profile = profile_of_trade(walk, 100, 110)
    e = walk[100]
    assert profile[20 + 1] == walk[100:121].max() / e - 1  # block 5: offset 25 covers rows to 125
    assert profile[25] == walk[100:111].max() / e - 1  # exit block at offset 10
    np.testing.assert_array_equal(profile, reference_profile(walk, 100, 110))


def test_entry_near_the_end_leaves_late_blocks_unwritten(walk):
    profile = profile_of_trade(walk, 189, 199)
    assert not (profile[:12] == -1).any()
    assert (profile[12:24] == -1).all()
    np.testing.assert_array_equal(profile, reference_profile(walk, 189, 199))


@pytest.mark.parametrize("window, step, length", [(0, 5, 5), (1, 5, 9), (7, 3, 17), (30, 1, 125)])
def test_profile_length_follows_the_window(walk, window, step, length):
    profile = profile_of_trade(walk, 50, 80, pelvar_window=window, pelvar_window_step=step)
    assert profile.shape == (length,)
    if window == 1:
        assert (profile[:4] == 0).all()
    np.testing.assert_array_equal(profile, reference_profile(walk, 50, 80, window, step))


def test_nan_prices_inside_entry_and_exit():
    prices = np.full(60, 10.0)
    prices[12] = np.nan  # inside the window: changes nothing
    prices[15] = 8.0
    p = profile_of_trade(prices, 10, 40)
    assert p[24] == pytest.approx(-0.2) and p[28] == 0.0
    prices[40] = np.nan  # exit row: only the return is NaN
    p = profile_of_trade(prices, 10, 40)
    assert np.isnan(p[28]) and not np.isnan(p[:28]).any()


def test_nan_entry_price_makes_written_values_nan():
    prices = np.full(60, 10.0)
    prices[54] = np.nan
    p = profile_of_trade(prices, 54, 57)
    written = p != -1
    assert np.isnan(p[written]).all()
    assert (p[12:24] == -1).all()  # offsets past the last row stay unwritten


def test_equal_low_keeps_the_offset_of_its_first_row():
    prices = np.array([10.0] * 11 + [12, 9, 13, 9, 11] + [11] * 30)
    p = profile_of_trade(prices, 10, 20, pelvar_window=10, pelvar_window_step=5)
    # The high before the low is the high at the first 9 (12), not 13.
    assert p[4 * 1 + 2] == pytest.approx(0.2)
    assert p[-3] == pytest.approx(0.2)


class ProfileList(list):
    pass


@pytest.mark.parametrize("container", [list, ProfileList])
def test_failed_profile_is_reported_and_lists_stay_parallel(capfd, unraisable_reports, container):
    prices = np.full(30, 10.0)
    prices[5:12] = 0.0  # entry price 0 (0/0 ratios count as 1): the profile divides by zero
    reports = unraisable_reports
    old = pelvar.pelvar
    pelvar.pelvar = container()
    try:
        single_column_run(kalvex, prices, enter_row=4, exit_row=9)
    finally:
        profiles_seen = pelvar.pelvar
        pelvar.pelvar = old
    assert type(profiles_seen) is container
    trades, positions, _ = pelvar.end_analysis()
    profiles = profiles_seen
    assert [list(map(int, t)) for t in trades] == [[0, 5, 10]]
    assert len(positions) == len(profiles) == 1
    assert profiles[0].shape == (29,) and np.isnan(profiles[0]).all()
    err = capfd.readouterr().err
    assert "velqor.pelvar.pelvar_analysis" in err
    assert "ZeroDivisionError: float division\n" in err
    if hasattr(sys, "unraisablehook"):
        assert [(r.exc_type, unraisable_context(r)) for r in reports] == [(ZeroDivisionError, "velqor.pelvar.record_exit")]
    else:
        assert "velqor.pelvar.record_exit" in err


def test_end_analysis_returns_the_live_lists():
    walk = np.linspace(10, 20, 30)
    single_column_run(kalvex, walk, enter_row=2, exit_row=8)
    first = pelvar.end_analysis()
    kept = [list(x) for x in first]
    assert first[0] is pelvar.trades and len(kept[0]) == 1
    single_column_run(kalvex, walk, enter_row=1, exit_row=3)
    assert first[0] is pelvar.trades  # the same list objects, now holding the new run
    assert [list(map(int, t)) for t in first[0]] == [[0, 2, 4]]
    assert [list(map(int, t)) for t in kept[0]] == [[0, 3, 9]]


def test_lists_rebound_by_python_are_the_ones_used():
    old = pelvar.trades
    try:
        pelvar.trades = mine = []
        single_column_run(kalvex, np.linspace(10, 20, 30), enter_row=2, exit_row=8)
        # A module still writing to the list it held before would leave `mine` empty.
        assert len(mine) == 1 and pelvar.end_analysis()[0] is mine
    finally:
        pelvar.trades = old


@pytest.mark.skipif(platform.python_implementation() != "CPython", reason="needs ctypes.pythonapi")
def test_entry_points_before_the_first_run_only_report(tmp_path):
    code = textwrap.dedent("""
        import ctypes, sys
        import velqor.pelvar as pelvar
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
        cap = pelvar.__pyx_capi__["record_entry"]
        fn = ctypes.PYFUNCTYPE(None, ctypes.c_int, ctypes.c_double)(get(cap, b"void (int, double)"))
        fn(3, 1.0)
        print("returned", len(pelvar.trades))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(tmp_path))
    assert out.returncode == 0
    assert "returned 0" in out.stdout
    assert "IndexError" in out.stderr and "velqor.pelvar.record_entry" in out.stderr
