import os

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from velqor import data, sample_market  # noqa: E402

pytest.importorskip(data.PARQUET_ENGINE)


STOCK_FIELDS = sample_market.PRICE_FIELDS
STOCK_KEYS = (["etl:adj_" + f for f in STOCK_FIELDS]
              + ["price:" + sample_market.RAW_FIELD_NAMES[f] for f in STOCK_FIELDS])
CRYPTO_KEYS = ["crypto:" + f for f in STOCK_FIELDS]


def tables(store, keys):
    return {key: store.get(key, copy=False) for key in keys}


def test_market_has_every_data_set(small_market):
    assert set(small_market.keys()) == set(
        STOCK_KEYS + CRYPTO_KEYS
        + [sample_market.BENCHMARK_KEY, sample_market.CATEGORIES_KEY])


def test_stock_tables_share_dates_ids_and_gaps(small_market):
    stock = tables(small_market, STOCK_KEYS)
    close = stock["etl:adj_close"]
    dates = close.index
    assert isinstance(dates, pd.DatetimeIndex) and dates.name == "date"
    assert dates.tz is None and dates.is_monotonic_increasing and dates.is_unique
    assert len(dates) == 300 and (dates.dayofweek < 5).all()
    # Holidays take some weekdays out.
    assert len(pd.bdate_range(dates[0], dates[-1])) > len(dates)
    ids = list(close.columns)
    assert ids == sorted(ids) and len(set(ids)) == 20
    assert all(len(i) == 4 and i.isdigit() for i in ids)
    missing = close.isna().to_numpy()
    for frame in stock.values():
        assert frame.index.equals(dates) and list(frame.columns) == ids
        assert (frame.dtypes == np.float64).all()
        np.testing.assert_array_equal(frame.isna().to_numpy(), missing)


@pytest.mark.parametrize("prefix, names", [
    ("etl:adj_", {f: f for f in STOCK_FIELDS}),
    ("price:", sample_market.RAW_FIELD_NAMES),
])
def test_daily_bars_are_consistent(small_market, prefix, names):
    bar = {f: small_market.get(prefix + names[f], copy=False).to_numpy()
           for f in STOCK_FIELDS}
    present = ~np.isnan(bar["close"])
    for field in ("open", "close"):
        assert (bar["low"][present] <= bar[field][present]).all()
        assert (bar[field][present] <= bar["high"][present]).all()
    assert (bar["low"][present] > 0).all() and (bar["volume"][present] > 0).all()


def test_raw_prices_are_adjusted_prices_over_a_dividend_factor(small_market):
    raw = tables(small_market, ["price:" + sample_market.RAW_FIELD_NAMES[f]
                                for f in ("open", "close", "volume")])
    adj = tables(small_market, ["etl:adj_" + f for f in ("open", "close", "volume")])
    factor = (adj["etl:adj_close"] / raw["price:收盤價"]).to_numpy()
    present = ~np.isnan(factor)
    # One factor per stock and date, the same for every field ...
    np.testing.assert_allclose((adj["etl:adj_open"] / raw["price:開盤價"]).to_numpy()[present],
                               factor[present])
    np.testing.assert_allclose((raw["price:成交股數"] / adj["etl:adj_volume"]).to_numpy()[present],
                               factor[present])
    # ... at most 1, rising over time, and below 1 early on for dividend payers.
    assert (factor[present] <= 1 + 1e-12).all()
    filled = pd.DataFrame(factor).bfill().ffill().to_numpy()
    assert (np.diff(filled, axis=0) >= -1e-12).all()
    assert (filled[0] < 0.999).sum() >= 5
    # Raw prices are in ticks of 0.01 and volumes in lots of 1,000 shares.
    raw_close = raw["price:收盤價"].to_numpy()[present]
    np.testing.assert_allclose(raw_close, np.round(raw_close, 2), atol=1e-9)
    assert (raw["price:成交股數"].to_numpy()[present] % 1000 == 0).all()


def test_benchmark_is_one_total_return_level_per_date(small_market):
    benchmark = small_market.get(sample_market.BENCHMARK_KEY)
    assert list(benchmark.columns) == ["發行量加權股價報酬指數"]
    assert benchmark.index.equals(small_market.get("etl:adj_close", copy=False).index)
    level = benchmark.squeeze()
    assert level.iloc[0] == 10000.0 and (level > 0).all() and level.notna().all()
    assert level.diff().abs().max() > 0


def test_security_categories_describe_every_stock(small_market):
    categories = small_market.get("security_categories")
    assert list(categories.columns) == ["stock_id", "name", "market", "category", "index"]
    assert list(categories["stock_id"]) == list(small_market.get("etl:adj_close").columns)
    assert categories["name"].is_unique and categories["name"].str.len().min() >= 2
    assert set(categories["market"]) <= set(sample_market.MARKETS)
    assert set(categories["category"]) <= set(sample_market.CATEGORIES)


def test_crypto_tables_are_daily_utc_usdt_pairs(small_market):
    crypto = tables(small_market, CRYPTO_KEYS)
    close = crypto["crypto:close"]
    assert str(close.index.tz) == "UTC" and close.index.name == "date"
    assert (np.diff(close.index.asi8) == 86400 * 10 ** 9).all()
    assert list(close.columns) == ["BTCUSDT", "ETHUSDT", "BNBUSDT"]
    stock_dates = small_market.get("etl:adj_close", copy=False).index
    assert close.index[0].date() == stock_dates[0].date()
    assert close.index[-1].date() == stock_dates[-1].date()
    present = close.notna().to_numpy()
    assert present[:, 0].all()
    for frame in crypto.values():
        np.testing.assert_array_equal(frame.notna().to_numpy(), present)
    low, high = crypto["crypto:low"].to_numpy(), crypto["crypto:high"].to_numpy()
    for field in ("open", "close"):
        values = crypto["crypto:" + field].to_numpy()
        assert (low[present] <= values[present]).all()
        assert (values[present] <= high[present]).all()


def test_listings_are_one_block_per_stock():
    rng = np.random.default_rng(3)
    listed = sample_market.listing_mask(rng, 400, 600)
    starts = listed.argmax(axis=0)
    ends = 400 - listed[::-1].argmax(axis=0)
    for stock in range(600):
        block = np.zeros(400, bool)
        block[starts[stock]:ends[stock]] = True
        np.testing.assert_array_equal(listed[:, stock], block)
    assert listed.any(axis=0).all()
    assert (starts > 0).sum() > 100 and (ends < 400).sum() > 20


def test_same_seed_same_market_other_seed_other_market(tmp_path):
    small = dict(n_stocks=6, n_dates=40, n_crypto=2)
    for name, seed in (("a", 11), ("b", 11), ("c", 12)):
        sample_market.generate_market(str(tmp_path / name), seed=seed, **small)
    a, b, c = (data.DataStore(str(tmp_path / name)) for name in "abc")
    assert a.keys() == b.keys()
    for key in a.keys():
        pd.testing.assert_frame_equal(a.get(key), b.get(key))
    assert not a.get("etl:adj_close").equals(c.get("etl:adj_close"))


def test_bad_parameters_are_refused(tmp_path):
    with pytest.raises(ValueError):
        sample_market.generate_market(str(tmp_path), n_stocks=0)
    with pytest.raises(ValueError):
        sample_market.generate_market(str(tmp_path), n_crypto=99)


# ---------------------------------------------------------------------------
# Default store on first use

@pytest.fixture
def small_default_generation(monkeypatch, tmp_path):
    """The default store in tmp_path, generated small; counts generations."""
    monkeypatch.setenv(data.DATA_DIR_SETTING, str(tmp_path))
    calls = []
    real_generate = sample_market.generate_market

    def generate(root, progress=False):
        calls.append(root)
        return real_generate(root, n_stocks=3, n_dates=20, n_crypto=1)

    monkeypatch.setattr(sample_market, "generate_market", generate)
    return calls


def test_default_store_is_generated_on_first_use_only(small_default_generation, tmp_path):
    assert sample_market.ensure_default_store(progress=False) == str(tmp_path)
    assert sample_market.ensure_default_store(progress=False) == str(tmp_path)
    assert small_default_generation == [str(tmp_path)]
    assert data.get("etl:adj_close").shape == (20, 3)


def test_interrupted_generation_is_redone(small_default_generation, tmp_path, monkeypatch):
    real_put = data.DataStore.put
    written = []

    def interrupted(store, key, frame):
        # Stopped part-way, after some data sets are on disk.
        if len(written) == 2:
            raise KeyboardInterrupt
        written.append(key)
        real_put(store, key, frame)

    with monkeypatch.context() as during:
        during.setattr(data.DataStore, "put", interrupted)
        with pytest.raises(KeyboardInterrupt):
            sample_market.ensure_default_store(progress=False)
    assert len(data.store().keys()) == 2
    sample_market.ensure_default_store(progress=False)
    assert len(small_default_generation) == 2
    assert data.get("etl:adj_close").shape == (20, 3)


def test_folder_with_other_data_is_left_alone(small_default_generation, tmp_path):
    own = pd.DataFrame({"1101": [1.0]}, index=pd.DatetimeIndex(["2024-01-02"], name="date"))
    data.put("etl:adj_close", own)
    with pytest.raises(RuntimeError, match=str(tmp_path)):
        sample_market.ensure_default_store(progress=False)
    assert small_default_generation == []
    pd.testing.assert_frame_equal(data.get("etl:adj_close"), own)
    assert not os.path.exists(os.path.join(str(tmp_path), sample_market.COMPLETE_MARKER))
