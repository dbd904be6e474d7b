"""Importing the engine: binding the recorder's entry points, module attributes
and the infinite defaults of the thresholds."""
import datetime
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar


def import_with_patched_table(tmp_path, patch):
    code = textwrap.dedent("""
        import traceback
        import velqor.pelvar as pelvar
        table = pelvar.__pyx_capi__
        {patch}
        try:
            import velqor.kalvex
        except Exception as exc:
            print(type(exc).__name__ + ": " + str(exc))
            print("|".join(f.name for f in traceback.extract_tb(exc.__traceback__)))
        else:
            print("imported")
    """).format(patch=patch)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@pytest.mark.parametrize("patch, message", [
    ("del table['record_exit']",
     "ImportError: velqor.pelvar does not export expected C function record_exit"),
    ("del table['entry']",
     "ImportError: velqor.pelvar does not export expected C variable entry"),
    ("table['start_analysis'] = table['record_date']",
     "TypeError: C function velqor.pelvar.start_analysis has wrong signature "
     "(expected void (PyArrayObject *, std::map<int,int> , int, int, int), got void (int))"),
    ("table['position'] = table['record_exit']",
     "TypeError: C variable velqor.pelvar.position has wrong signature "
     "(expected PyArrayObject *, got void (int))"),
])
def test_recorder_entries_are_bound_by_name_and_signature(tmp_path, patch, message):
    lines = import_with_patched_table(tmp_path, patch)
    assert lines[0] == message
    assert "init velqor.kalvex" in lines[1]


def test_unchanged_table_imports(tmp_path):
    assert import_with_patched_table(tmp_path, "pass") == ["imported"]


def test_module_attributes():
    assert kalvex.org_np is np
    assert kalvex.pelvar is pelvar
    assert kalvex.datetime is datetime


def test_default_thresholds_never_trigger():
    # A price collapse to a millionth neither stops out nor sells a holding.
    from support.market_fixtures import single_column_run
    prices = [10, 10, 10, 1e-5, 1e-5, 1e6, 1e6]
    cret = single_column_run(kalvex, prices, enter_row=0, exit_row=6, fee_ratio=0.0)
    assert pelvar.end_analysis()[0] == []
    assert cret[5] > 1e4
