"""Shared fixtures: small sample-market stores, and a fake data module
rebound on velqor.report. Imports of pandas-based modules stay inside the
fixtures so that the engine tests run where pandas is not installed."""
import sys

import pytest

SMALL_MARKET = dict(n_stocks=20, n_dates=300, seed=7, n_crypto=3)


@pytest.fixture
def unraisable_reports(monkeypatch):
    """Reports handed to sys.unraisablehook during the test, kept instead of
    printed. Empty on interpreters without the hook (PyPy prints them)."""
    reports = []
    if hasattr(sys, "unraisablehook"):
        monkeypatch.setattr(sys, "unraisablehook", reports.append)
    return reports


@pytest.fixture(scope="session")
def small_market_dir(tmp_path_factory):
    """A store folder with a small sample market (20 stocks x 300 dates)."""
    sample_market = pytest.importorskip("velqor.sample_market")
    root = tmp_path_factory.mktemp("small_market")
    sample_market.generate_market(str(root), **SMALL_MARKET)
    return str(root)


@pytest.fixture(scope="session")
def job_market_dir(tmp_path_factory):
    """A store folder that the main job takes as its finished sample market
    (60 stocks x 300 dates): for running the job and the example notebooks."""
    sample_market = pytest.importorskip("velqor.sample_market")
    root = tmp_path_factory.mktemp("job_market")
    sample_market.generate_market(str(root), n_stocks=60, n_dates=300, seed=7, n_crypto=2)
    (root / sample_market.COMPLETE_MARKER).write_text("test market\n")
    return str(root)


@pytest.fixture
def small_market(small_market_dir, monkeypatch):
    """The small market as the default store; tests only read it."""
    from velqor import data
    monkeypatch.setenv(data.DATA_DIR_SETTING, small_market_dir)
    return data.store()


@pytest.fixture
def empty_store(tmp_path, monkeypatch):
    """An empty folder as the default store."""
    from velqor import data
    monkeypatch.setenv(data.DATA_DIR_SETTING, str(tmp_path))
    return data.store()


class FakeStockNameCache:
    """The data module's stock-name cache; records the calls it receives."""

    def __init__(self, cached):
        self.cached = cached
        self.calls = []

    def get_stock_names(self):
        self.calls.append("get_stock_names")
        return self.cached

    def cache_stock_names(self, names):
        self.calls.append(("cache_stock_names", names))
        self.cached = dict(names)
        return "ignored"


class FakeData:
    """A data module answering `get(key)` from a dict of tables; records every key asked for."""

    def __init__(self, tables, cached_names=None):
        self.tables = tables
        self.keys = []
        self.cs = FakeStockNameCache({} if cached_names is None else cached_names)

    def get(self, key):
        self.keys.append(key)
        return self.tables[key]


@pytest.fixture
def report_module():
    pytest.importorskip("pandas")
    import velqor.report

    return velqor.report


@pytest.fixture
def install_data(report_module, monkeypatch):
    """Rebind `velqor.report.data` to a FakeData built from the given tables."""

    def install(tables=None, cached_names=None):
        fake = FakeData(tables or {}, cached_names)
        monkeypatch.setattr(report_module, "data", fake)
        return fake

    return install


@pytest.fixture
def make_report(report_module):
    """A Report over `position` with a flat value curve on the same dates."""
    import pandas as pd

    def make(position, trade_at="close", next_trading_date=pd.Timestamp("2030-01-02")):
        creturn = pd.Series(1.0, index=position.index)
        return report_module.Report(creturn, position, 0.001425, 0.003, trade_at, next_trading_date)

    return make


@pytest.fixture
def report_imports(report_module, monkeypatch):
    """Records the import statements that velqor.report's functions run:
    (name, fromlist, level) of every builtins.__import__ call with their globals."""
    import builtins

    seen = []
    real_import = builtins.__import__

    def recording(name, globals=None, locals=None, fromlist=(), level=0):
        if globals is vars(report_module):
            seen.append((name, fromlist, level))
        return real_import(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", recording)
    return seen
