"""A seeded synthetic market written into a data store.

Stocks with four-digit ids trade on weekdays less holidays; they list and
delist over the years, pay yearly cash dividends, and get consistent daily
open/high/low/close and volume. Adjusted tables ("etl:adj_" + field) follow the
total return; raw tables ("price:" + field name) are the adjusted ones divided
by each stock's dividend adjustment factor. A total-return benchmark, the
security categories and a few USDT crypto pairs on calendar days complete it.
Everything comes from one numpy generator, so a seed fixes the whole market.
"""
import os
import sys

import numpy as np
import pandas as pd

from velqor import data, data_keys

PRICE_FIELDS = ("open", "high", "low", "close", "volume")
RAW_FIELD_NAMES = data_keys.RAW_FIELD_NAMES
BENCHMARK_KEY = data_keys.BENCHMARK
BENCHMARK_NAME = "發行量加權股價報酬指數"
CATEGORIES_KEY = data_keys.SECURITY_CATEGORIES

DEFAULT_STOCKS = 2000
DEFAULT_YEARS = 10
DEFAULT_CRYPTO_PAIRS = 8
# A fixed last date keeps a seed's market the same whenever it is generated.
DEFAULT_END = "2024-12-31"

CATEGORIES = (
    "水泥工業", "食品工業", "塑膠工業", "紡織纖維", "電機機械", "電器電纜",
    "化學工業", "生技醫療業", "玻璃陶瓷", "造紙工業", "鋼鐵工業", "橡膠工業",
    "汽車工業", "半導體業", "電腦及週邊設備業", "光電業", "通信網路業",
    "電子零組件業", "電子通路業", "資訊服務業", "其他電子業", "建材營造",
    "航運業", "觀光餐旅", "金融保險業", "貿易百貨", "油電燃氣業", "其他",
)
MARKETS = ("sii", "otc")
CRYPTO_BASES = (
    "BTC", "ETH", "BNB", "SOL", "XRP", "ADA", "DOGE", "TRX", "AVAX", "DOT",
    "LINK", "LTC", "BCH", "ATOM", "ETC", "XLM", "FIL", "NEAR", "APT", "ARB",
)
_NAME_CHARACTERS = (
    "台新華南永信大豐聯合泰興中國光宏鴻達明益利東亞金元康富成晶遠統昇和"
    "嘉德亞太隆寶源全順茂勝群億凱強盛偉志通能科電精材"
)
_NAME_SUFFIXES = ("", "", "", "電", "科", "光電", "精密", "-KY", "生技", "金")
# Taiwan's daily price limit, on log returns.
_DAILY_LIMIT = 0.095
_FIRST_STOCK_ID = 1101

COMPLETE_MARKER = ".sample-market-complete"
IN_PROGRESS_MARKER = ".sample-market-in-progress"


def _say(progress, message):
    if progress:
        print("velqor sample market: %s" % message, file=sys.stderr)
        sys.stderr.flush()


# ---------------------------------------------------------------------------
# Calendar and listing

def trading_dates(rng, n_years=DEFAULT_YEARS, end=DEFAULT_END, n_dates=None):
    """Weekdays over ``n_years`` up to ``end`` less fixed and lunar holidays.

    With ``n_dates`` the last ``n_dates`` such dates instead.
    """
    end = pd.Timestamp(end).normalize()
    years = n_years if n_dates is None else int(np.ceil(n_dates / 240.0)) + 1
    start = end - pd.DateOffset(years=years) + pd.Timedelta(days=1)
    weekdays = pd.bdate_range(start, end)
    holidays = []
    for year in range(start.year, end.year + 1):
        for month, day in ((1, 1), (2, 28), (4, 4), (4, 5), (5, 1), (10, 10)):
            holidays.append(pd.Timestamp(year, month, day))
        # Lunar new year: about a week between late January and mid February.
        new_year = pd.Timestamp(year, 1, 21) + pd.Timedelta(
            days=int(rng.integers(0, 22)))
        holidays.extend(pd.date_range(new_year, periods=int(rng.integers(5, 9))))
        holidays.append(pd.Timestamp(year, 6, 1) + pd.Timedelta(
            days=int(rng.integers(0, 25))))
        holidays.append(pd.Timestamp(year, 9, 8) + pd.Timedelta(
            days=int(rng.integers(0, 25))))
    dates = weekdays[~weekdays.isin(pd.DatetimeIndex(holidays))]
    if n_dates is not None:
        dates = dates[-n_dates:]
    return pd.DatetimeIndex(dates, name="date")


def stock_ids(rng, n_stocks):
    """``n_stocks`` distinct four-digit stock ids as text, ascending."""
    pool = np.arange(_FIRST_STOCK_ID, 10000)
    if n_stocks > pool.size:
        raise ValueError("at most %d four-digit stock ids" % pool.size)
    chosen = np.sort(rng.choice(pool, size=n_stocks, replace=False))
    return [str(i) for i in chosen]


def listing_mask(rng, n_dates, n_stocks):
    """True where a stock is listed: from its listing row to its delisting."""
    min_life = min(60, max(1, n_dates // 4))
    listed_from = np.where(
        rng.random(n_stocks) < 0.7, 0,
        rng.integers(0, max(1, n_dates - min_life), size=n_stocks))
    delists = rng.random(n_stocks) < 0.08
    room = np.maximum(n_dates - (listed_from + min_life), 1)
    delisted_at = np.where(
        delists, listed_from + min_life + (rng.random(n_stocks) * room).astype(int),
        n_dates)
    rows = np.arange(n_dates)[:, None]
    return (rows >= listed_from[None, :]) & (rows < delisted_at[None, :])


def stock_names(rng, n_stocks):
    """``n_stocks`` distinct made-up Chinese company names."""
    names = []
    seen = set()
    while len(names) < n_stocks:
        length = 2 if rng.random() < 0.75 else 3
        stem = "".join(rng.choice(list(_NAME_CHARACTERS), size=length))
        name = stem + _NAME_SUFFIXES[int(rng.integers(0, len(_NAME_SUFFIXES)))]
        if name not in seen:
            seen.add(name)
            names.append(name)
    return names


# ---------------------------------------------------------------------------
# Price paths

def _volatility_regime(rng, n_dates, persistence=0.98, spread=0.25):
    """A slowly moving multiplier around 1 for the market's volatility."""
    shocks = rng.normal(0.0, spread * np.sqrt(1 - persistence ** 2), n_dates)
    level = np.empty(n_dates)
    current = 0.0
    for i in range(n_dates):
        current = persistence * current + shocks[i]
        level[i] = current
    return np.exp(level)


def _fat_tailed(rng, shape, dof=4.0):
    # Student t scaled to unit variance.
    return rng.standard_t(dof, size=shape) * np.sqrt((dof - 2.0) / dof)


def _ohlc(rng, close, log_returns, idio_vol):
    """Open, high and low around a close path, with low <= open,close <= high."""
    previous_close = np.empty_like(close)
    previous_close[0] = close[0] * np.exp(-log_returns[0])
    previous_close[1:] = close[:-1]
    gap = rng.normal(0.0, 1.0, close.shape) * (0.3 * idio_vol)
    open_ = previous_close * np.exp(np.clip(gap, -_DAILY_LIMIT, _DAILY_LIMIT))
    reach = np.abs(rng.normal(0.0, 1.0, (2,) + close.shape)) * (0.5 * idio_vol)
    high = np.maximum(open_, close) * np.exp(reach[0])
    low = np.minimum(open_, close) * np.exp(-reach[1])
    return open_, high, low


def _dividend_factor(rng, dates, n_stocks):
    """Backward adjustment factor: the product of (1 - yield) of later ex-dates.

    Adjusted price = raw price x factor, so the factor is 1 after the last
    ex-date and below 1 before it.
    """
    log_keep = np.zeros((len(dates), n_stocks))
    months = dates.month
    for year in np.unique(dates.year):
        season = np.flatnonzero((dates.year == year) & (months >= 7) & (months <= 9))
        if season.size == 0:
            continue
        ex_rows = season[rng.integers(0, season.size, size=n_stocks)]
        payers = rng.random(n_stocks) < 0.7
        yields = rng.uniform(0.01, 0.07, size=n_stocks) * payers
        log_keep[ex_rows, np.arange(n_stocks)] += np.log1p(-yields)
    later = log_keep.sum(axis=0)[None, :] - np.cumsum(log_keep, axis=0)
    return np.exp(later)


def _stock_tables(rng, dates, n_stocks, categories, progress):
    n_dates = len(dates)
    _say(progress, "price paths of %d stocks x %d dates" % (n_stocks, n_dates))
    market = rng.normal(0.0002, 0.009, n_dates) * _volatility_regime(rng, n_dates)
    industry = rng.normal(0.0, 0.006, (n_dates, len(CATEGORIES)))
    beta = rng.uniform(0.5, 1.5, n_stocks)
    idio_vol = rng.uniform(0.008, 0.03, n_stocks)
    # Less half the variance, so that the mean simple return does not grow
    # with a stock's volatility.
    drift = rng.normal(0.0, 0.0002, n_stocks) - 0.5 * idio_vol ** 2
    log_returns = _fat_tailed(rng, (n_dates, n_stocks))
    log_returns *= idio_vol
    log_returns += market[:, None] * beta
    log_returns += industry[:, categories]
    log_returns += drift
    np.clip(log_returns, -_DAILY_LIMIT, _DAILY_LIMIT, out=log_returns)
    start_price = np.clip(np.exp(rng.normal(np.log(40.0), 0.9, n_stocks)), 5, 800)
    close = start_price * np.exp(np.cumsum(log_returns, axis=0))
    open_, high, low = _ohlc(rng, close, log_returns, idio_vol)

    _say(progress, "dividends, volume and listings")
    factor = _dividend_factor(rng, dates, n_stocks)
    shares = np.exp(rng.normal(np.log(2e6), 1.0, n_stocks))
    activity = np.exp(rng.normal(0.0, 0.5, (n_dates, n_stocks)) + 8.0 * np.abs(log_returns))
    raw_volume = np.maximum(np.round(shares * activity / 1000.0), 1.0) * 1000.0
    listed = listing_mask(rng, n_dates, n_stocks)
    halted = rng.random((n_dates, n_stocks)) < 0.0005
    missing = ~listed | halted

    raw = {}
    adjusted = {}
    for field, values in (("open", open_), ("high", high), ("low", low),
                          ("close", close)):
        # Raw prices in ticks of 0.01; rounding is monotone, so the order of
        # low, open, close and high survives it.
        raw_values = np.maximum(np.round(values / factor, 2), 0.01)
        adjusted_values = raw_values * factor
        raw_values[missing] = np.nan
        adjusted_values[missing] = np.nan
        raw[field] = raw_values
        adjusted[field] = adjusted_values
    raw_volume[missing] = np.nan
    raw["volume"] = raw_volume
    # Adjusted shares keep the traded value of a day unchanged.
    adjusted["volume"] = raw_volume / factor
    return raw, adjusted, shares * start_price


def _benchmark(adjusted_close, weights):
    """Total-return index level, weighted by each stock's size."""
    previous = adjusted_close[:-1]
    returns = adjusted_close[1:] / previous - 1.0
    valid = np.isfinite(returns)
    weighted = np.where(valid, returns, 0.0) @ weights
    total_weight = valid.astype(float) @ weights
    daily = np.divide(weighted, total_weight, out=np.zeros_like(weighted),
                      where=total_weight > 0)
    return 10000.0 * np.concatenate(([1.0], np.cumprod(1.0 + daily)))


def _crypto_tables(rng, start, end, n_pairs):
    dates = pd.date_range(start, end, freq="D", tz="UTC", name="date")
    n_dates = len(dates)
    pairs = [base + "USDT" for base in CRYPTO_BASES[:n_pairs]]
    common = rng.normal(0.0005, 0.03, n_dates) * _volatility_regime(rng, n_dates)
    vol = rng.uniform(0.02, 0.05, n_pairs)
    log_returns = _fat_tailed(rng, (n_dates, n_pairs)) * vol
    log_returns += common[:, None] * rng.uniform(0.7, 1.3, n_pairs)
    np.clip(log_returns, -0.4, 0.4, out=log_returns)
    # Listed in the order of their usual price levels, highest first.
    start_price = np.sort(np.exp(rng.uniform(np.log(0.05), np.log(20000.0), n_pairs)))[::-1]
    close = start_price * np.exp(np.cumsum(log_returns, axis=0))
    open_, high, low = _ohlc(rng, close, log_returns, vol)
    volume = np.exp(rng.normal(np.log(1e6), 1.0, n_pairs)) * np.exp(
        rng.normal(0.0, 0.6, (n_dates, n_pairs)) + 5.0 * np.abs(log_returns))
    volume /= close
    # The first pair trades throughout; later ones list during the first years.
    listed_from = rng.integers(0, max(1, int(n_dates * 0.6)), size=n_pairs)
    listed_from[0] = 0
    unlisted = np.arange(n_dates)[:, None] < listed_from[None, :]
    tables = {}
    for field, values in (("open", open_), ("high", high), ("low", low),
                          ("close", close), ("volume", volume)):
        values[unlisted] = np.nan
        tables[field] = _table(values, dates, pairs)
    return tables


# ---------------------------------------------------------------------------
# Whole market

def _table(values, dates, columns):
    # Column-major values give pandas contiguous columns, which pyarrow then
    # converts without a strided copy per column.
    return pd.DataFrame(np.asfortranarray(values), index=dates, columns=columns)


def generate_market(data_dir, n_stocks=DEFAULT_STOCKS, n_years=DEFAULT_YEARS,
                    seed=0, n_crypto=DEFAULT_CRYPTO_PAIRS, n_dates=None,
                    end=DEFAULT_END, progress=False):
    """Write a synthetic market into the store folder ``data_dir``.

    ``n_stocks`` stocks over ``n_years`` of trading dates ending on ``end``
    (``n_dates``, when given, sets the number of trading dates instead), and
    ``n_crypto`` USDT pairs (0 to 20) on the calendar days of the same span.
    ``seed`` fixes the whole market. ``progress`` prints each step on stderr.

    Writes "etl:adj_" + field and "price:" + field name for the fields open,
    high, low, close and volume, the benchmark "benchmark_return:發行量加權股價報酬指數",
    "security_categories" and, with pairs, "crypto:" + field; replaces data
    sets of those keys, leaves others alone. The defaults (2,000 stocks, ten
    years, 8 pairs) make 17 data sets of about 200 MB. Returns the list of
    keys written.
    """
    if n_stocks < 1:
        raise ValueError("n_stocks must be at least 1")
    if not 0 <= n_crypto <= len(CRYPTO_BASES):
        raise ValueError("n_crypto must be between 0 and %d" % len(CRYPTO_BASES))
    rng = np.random.default_rng(seed)
    target = data.DataStore(data_dir)
    dates = trading_dates(rng, n_years=n_years, end=end, n_dates=n_dates)
    if len(dates) < 2:
        raise ValueError("the market needs at least two trading dates")
    ids = stock_ids(rng, n_stocks)
    categories = rng.integers(0, len(CATEGORIES), size=n_stocks)
    raw, adjusted, size = _stock_tables(rng, dates, n_stocks, categories,
                                        progress)

    written = []

    def write(key, frame):
        _say(progress, "writing %s" % key)
        target.put(key, frame)
        written.append(key)

    for field in PRICE_FIELDS:
        write(data_keys.price_key(data_keys.TW_STOCK, field), _table(adjusted.pop(field), dates, ids))
        write(data_keys.price_key(data_keys.TW_STOCK, field, adjusted=False),
              _table(raw.pop(field), dates, ids))
    close = target.get(data_keys.price_key(data_keys.TW_STOCK, "close"), copy=False).to_numpy()
    write(BENCHMARK_KEY, pd.DataFrame(
        {BENCHMARK_NAME: _benchmark(close, size)}, index=dates))
    write(CATEGORIES_KEY, pd.DataFrame({
        "stock_id": ids,
        "name": stock_names(rng, n_stocks),
        "market": [MARKETS[i] for i in rng.integers(0, 2, size=n_stocks)],
        "category": [CATEGORIES[i] for i in categories],
        "index": np.arange(n_stocks),
    }))
    if n_crypto:
        _say(progress, "crypto pairs")
        for field, frame in _crypto_tables(rng, dates[0], dates[-1], n_crypto).items():
            write(data_keys.price_key(data_keys.CRYPTO, field), frame)
    target.clear_cache()
    _say(progress, "done: %d data sets in %s" % (len(written), target.root))
    return written


def ensure_default_store(progress=True):
    """Generate the default sample market into the default data folder once;
    return that folder.

    The default folder is ``VELQOR_DATA_DIR``, else the per-user cache folder
    (``velqor.data.default_data_dir()``); the market is ``generate_market``'s
    default, seed 0 (17 data sets, about 200 MB, a few seconds). A marker
    written last records a finished generation; without it the generation
    runs again. A folder that holds data sets which this generator did not
    start writing is left alone: RuntimeError. ``progress`` prints each step
    on stderr.
    """
    root = data.default_data_dir()
    complete = os.path.join(root, COMPLETE_MARKER)
    in_progress = os.path.join(root, IN_PROGRESS_MARKER)
    if os.path.exists(complete):
        return root
    if data.DataStore(root).keys() and not os.path.exists(in_progress):
        raise RuntimeError(
            "%s holds data sets that are not a sample market; set %s to an "
            "empty folder to generate one" % (root, data.DATA_DIR_SETTING))
    os.makedirs(root, exist_ok=True)
    with open(in_progress, "w") as marker:
        marker.write("generation started\n")
    _say(progress, "first use: generating a sample market into %s" % root)
    generate_market(root, progress=progress)
    with open(complete, "w") as marker:
        marker.write("seed 0, %d stocks, %d years, %d crypto pairs\n"
                     % (DEFAULT_STOCKS, DEFAULT_YEARS, DEFAULT_CRYPTO_PAIRS))
    os.remove(in_progress)
    # Tables cached from an earlier, interrupted generation are stale.
    data.store(root).clear_cache()
    return root
