import pytest

from velqor import data, sample_market

SMALL_MARKET = dict(n_stocks=20, n_dates=300, seed=7, n_crypto=3)


@pytest.fixture(scope="session")
def small_market_dir(tmp_path_factory):
    """A store folder with a small sample market (20 stocks x 300 dates)."""
    root = tmp_path_factory.mktemp("small_market")
    sample_market.generate_market(str(root), **SMALL_MARKET)
    return str(root)


@pytest.fixture
def small_market(small_market_dir, monkeypatch):
    """The small market as the default store; tests only read it."""
    monkeypatch.setenv(data.DATA_DIR_SETTING, small_market_dir)
    return data.store()


@pytest.fixture
def empty_store(tmp_path, monkeypatch):
    """An empty folder as the default store."""
    monkeypatch.setenv(data.DATA_DIR_SETTING, str(tmp_path))
    return data.store()
