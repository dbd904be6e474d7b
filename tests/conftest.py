"""Fixtures of the report tests: a fake data module rebound on velqor.report."""
import pytest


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
