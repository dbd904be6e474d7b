"""pytest plugin of scripts/dev.sh: a skipped test fails the run unless it is an expected skip.

A test suite skips itself when a library it needs is missing (`importorskip`), so an
environment without pandas would pass with the whole report suite skipped. Every
environment that dev.sh sets up is meant to run every test; the few that cannot
run somewhere are named below, each with why.
"""
import platform
import re

import pytest

# (interpreter or None for any, test id (a file, or file::test), skip reason
# pattern or None for any, why the skip is expected)
EXPECTED_SKIPS = [
    ("PyPy", "tests/test_data_store.py::test_dates_stored_in_microseconds_come_back_in_nanoseconds", None,
     "it writes with pyarrow itself, which has no PyPy build"),
    ("PyPy", "tests/test_driver.py::test_price_matrix_is_copied_at_most_once", None,
     "PyPy has no tracemalloc to measure the peak with"),
    ("PyPy", "tests/test_example_notebook.py", None,
     "nbclient and ipykernel are not installed under PyPy (no usable set for PyPy 3.9)"),
    ("PyPy", "tests/test_recorder.py::test_entry_points_before_the_first_run_only_report", None,
     "it calls the entry points through ctypes.pythonapi, which PyPy lacks"),
    (None, "tests/test_user_install.py", r"^run once, on CPython 3\.11$",
     "a clone's install is checked once, by the CPython 3.11 environment"),
    (None, "tests/test_parquet_interchange.py", r"no \w+ environment beside this one",
     "the other interpreter's environment is not set up (a narrowed run, or its interpreter is missing)"),
]


def _expected(nodeid, reason):
    implementation = platform.python_implementation()
    for interpreter, test, pattern, _why in EXPECTED_SKIPS:
        if interpreter not in (None, implementation):
            continue
        if nodeid != test and not nodeid.startswith((test + "::", test + "[")):
            continue
        if pattern is None or re.search(pattern, reason):
            return True
    return False


def _reason(report):
    # A skip's longrepr is (file, line, "Skipped: reason").
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    return reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason


class SkipCheck:
    def __init__(self):
        self.unexpected = []

    def _check(self, report):
        if report.skipped and not hasattr(report, "wasxfail"):
            reason = _reason(report)
            if not _expected(report.nodeid, reason):
                self.unexpected.append((report.nodeid, reason))

    # A module that skips itself at import is a skipped collection; a test that
    # skips is a skipped setup or call.
    def pytest_collectreport(self, report):
        self._check(report)

    def pytest_runtest_logreport(self, report):
        self._check(report)

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session):
        if self.unexpected and session.exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def pytest_terminal_summary(self, terminalreporter):
        if self.unexpected:
            terminalreporter.section("unexpected skips (each fails the run)", red=True)
            for nodeid, reason in self.unexpected:
                terminalreporter.line("%s: %s" % (nodeid, reason), red=True)
            terminalreporter.line("A skip that cannot be avoided goes on the list in %s, with why." % __file__)


def pytest_configure(config):
    config.pluginmanager.register(SkipCheck(), "skip_check_state")
