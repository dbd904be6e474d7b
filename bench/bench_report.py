"""Cost of Report.position_info and Report.get_return beside one read of the price table.

position_info calls get_return once per listed stock, and every get_return fetches the
price table again; the target is a summary within 1.5 times one price-table read.

    python bench/bench_report.py [--stocks 2000] [--dates 2500] [--repeat 5]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import velqor.report as report_module


def synthetic_prices(n_stocks, n_dates, seed=7):
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0003, 0.02, size=(n_dates, n_stocks))
    prices = 50.0 * np.exp(np.cumsum(steps, axis=0))
    prices[rng.random(prices.shape) < 0.01] = np.nan  # scattered missing prices
    dates = pd.bdate_range("2014-01-01", periods=n_dates)
    columns = [str(1000 + i) for i in range(n_stocks)]
    return pd.DataFrame(prices, index=dates, columns=columns)


def synthetic_position(prices, held_per_month=25, seed=11):
    """Month-end weights over all stocks; the last two months together list about 50 stocks."""
    rng = np.random.default_rng(seed)
    month_ends = prices.index.to_series().groupby(prices.index.to_period("M")).last()
    weights = np.zeros((len(month_ends), prices.shape[1]))
    for row in range(len(month_ends)):
        weights[row, rng.choice(prices.shape[1], held_per_month, replace=False)] = 1.0 / held_per_month
    return pd.DataFrame(weights, index=pd.DatetimeIndex(month_ends.values), columns=prices.columns)


class InMemoryData:
    def __init__(self, prices):
        self.prices = prices
        self.cs = self

    def get(self, key):
        return self.prices

    def get_stock_names(self):
        return {"1000": "name"}

    def cache_stock_names(self, names):
        pass


def pandas_get_return(prices, stock_id, sdate, edate=None):
    """get_return written in plain pandas from its description, as a baseline."""
    utc = prices.index.tzinfo is not None
    sdate = pd.to_datetime(sdate, utc=utc)
    edate = None if edate is None else pd.to_datetime(edate, utc=utc)
    if stock_id not in prices.columns or sdate >= prices.index[-1]:
        return 0
    series = prices[stock_id]
    after = series.loc[sdate:]
    sindex = series.index.get_loc(after.index[1] if sdate in series.index else after.index[0])
    if edate is None or edate >= series.index[-1]:
        eindex = len(series) - 1
    elif edate in series.index:
        eindex = series.index.get_loc(edate) + 1
    else:
        eindex = series.index.get_loc(series.loc[edate:].index[0])
    evalue = np.nan
    while np.isnan(evalue) and eindex > -1:
        evalue, eindex = series.iloc[eindex], eindex - 1
    svalue = np.nan
    while np.isnan(svalue) and sindex < len(series):
        svalue, sindex = series.iloc[sindex], sindex + 1
    return evalue / svalue - 1


def numpy_get_return(prices, stock_id, sdate, edate=None):
    """The same rule in the fastest idiomatic form: binary searches on the date
    index and one scan for the nearest prices, over the column's numpy buffer."""
    utc = prices.index.tzinfo is not None
    sdate = pd.to_datetime(sdate, utc=utc)
    edate = None if edate is None else pd.to_datetime(edate, utc=utc)
    index = prices.index
    if stock_id not in prices.columns or sdate >= index[-1]:
        return 0
    values = prices[stock_id].to_numpy()
    # The first date after sdate; the end at or after edate (the row after an exact match).
    start = index.searchsorted(sdate, side="right")
    end = len(values) - 1 if edate is None else min(index.searchsorted(edate, side="right"), len(values) - 1)
    present = ~np.isnan(values)
    before = np.flatnonzero(present[:end + 1])
    after = np.flatnonzero(present[start:])
    evalue = values[before[-1]] if before.size else np.nan
    svalue = values[start + after[0]] if after.size else np.nan
    return evalue / svalue - 1


def best_of(repeat, function):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=2000)
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    prices = synthetic_prices(args.stocks, args.dates)
    position = synthetic_position(prices)
    report_module.data = InMemoryData(prices)
    creturn = pd.Series(1.0, index=prices.index)
    report = report_module.Report(creturn, position, 0.001425, 0.003, "close", prices.index[-1])
    listed = (position.iloc[-1] != 0) | (position.iloc[-2] != 0)
    print(f"python {sys.version.split()[0]}, pandas {pd.__version__}, numpy {np.__version__}")
    print(f"price table {prices.shape[1]} stocks x {prices.shape[0]} dates; position table "
          f"{position.shape[0]} rows; {int(listed.sum())} stocks listed on the last two change dates\n")

    rows = []
    memory_get = best_of(args.repeat * 20, lambda: report_module.data.get("etl:adj_close"))
    rows.append(("data.get of the price table (in memory)", memory_get))
    parquet_read = None
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        print("pyarrow not installed: no Parquet read figure")
    else:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "adj_close.parquet")
            prices.to_parquet(path)
            parquet_read = best_of(args.repeat, lambda: pd.read_parquet(path))
        rows.append(("read of the price table from Parquet", parquet_read))

    stock_ids = list(prices.columns[:200])
    sdate, edate = str(prices.index[600].date()), str(prices.index[1800].date())
    native = best_of(args.repeat, lambda: [report.get_return("close", s, sdate, edate) for s in stock_ids])
    baseline = best_of(args.repeat, lambda: [pandas_get_return(prices, s, sdate, edate) for s in stock_ids])
    fastest = best_of(args.repeat, lambda: [numpy_get_return(prices, s, sdate, edate) for s in stock_ids])
    rows.append(("get_return, per call", tuple(t / len(stock_ids) for t in native)))
    rows.append(("  same rule in plain pandas (literal)", tuple(t / len(stock_ids) for t in baseline)))
    rows.append(("  same rule, searchsorted over numpy", tuple(t / len(stock_ids) for t in fastest)))
    summary = best_of(args.repeat, lambda: report.position_info(position))
    rows.append(("position_info", summary))

    print(f"{'operation':<42}{'best ms':>10}{'median ms':>12}")
    for label, (best, median) in rows:
        print(f"{label:<42}{best * 1e3:>10.3f}{median * 1e3:>12.3f}")
    if parquet_read:
        ratio = summary[0] / parquet_read[0]
        print(f"\nposition_info / Parquet read = {ratio:.2f} (target: at most 1.5)")
    print(f"get_return: plain pandas / native = {baseline[0] / native[0]:.1f}, "
          f"searchsorted numpy / native = {fastest[0] / native[0]:.1f}")

    # Both implementations must agree before their times mean anything.
    saturday = str((prices.index[900] + pd.offsets.Week(weekday=5)).date())  # not a price date
    exact = str(prices.index[1200].date())
    for stock_id in stock_ids[:50]:
        for start, end in ((sdate, edate), (sdate, None), (saturday, exact), (exact, saturday),
                           (sdate, "2100-01-01")):
            a = report.get_return("close", stock_id, start, end)
            for b in (pandas_get_return(prices, stock_id, start, end), numpy_get_return(prices, stock_id, start, end)):
                assert (np.isnan(a) and np.isnan(b)) or abs(a - b) < 1e-12, (stock_id, start, end, a, b)

    sample_market_figures(args)


def sample_market_figures(args):
    """The same summary through the package's data store on a generated sample market."""
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        print("\npyarrow not installed: no sample-market figures")
        return
    from velqor import data, sample_market

    with tempfile.TemporaryDirectory() as folder:
        sample_market.generate_market(folder, n_stocks=args.stocks, progress=False)
        store = data.store(folder)
        os.environ[data.DATA_DIR_SETTING] = folder
        report_module.data = data
        prices = store.get("etl:adj_close", copy=False)
        position = synthetic_position(prices)
        creturn = pd.Series(1.0, index=prices.index)
        report = report_module.Report(creturn, position, 0.001425, 0.003, "close", prices.index[-1])

        def cold_read():
            store.clear_cache()
            data.get("etl:adj_close")

        rows = [("data.get, first read of the file", best_of(args.repeat, cold_read)),
                ("data.get, unchanged file (cached, shared)", best_of(args.repeat, lambda: data.get("etl:adj_close")))]
        sdate = str(prices.index[600].date())
        rows.append(("get_return, per call", best_of(args.repeat, lambda: report.get_return("close", prices.columns[0], sdate))))
        summary = best_of(args.repeat, lambda: report.position_info(position))
        rows.append(("position_info", summary))
        print(f"\nsample market through velqor.data: {prices.shape[1]} stocks x {prices.shape[0]} dates")
        print(f"{'operation':<42}{'best ms':>10}{'median ms':>12}")
        for label, (best, median) in rows:
            print(f"{label:<42}{best * 1e3:>10.3f}{median * 1e3:>12.3f}")
        print(f"\nposition_info / first read = {summary[0] / rows[0][1][0]:.2f} (target: at most 1.5)")


if __name__ == "__main__":
    main()
