"""Trade analysis of velqor.report against its plain pandas transcription.

A synthetic market of 2,000 stocks x 2,500 dates (built in memory, served by a
fake data object rebound on velqor.report) and a monthly momentum strategy that
holds 100 stocks. Each measurement runs in its own subprocess, so the peak
memory (ru_maxrss) of one does not hide another's; memory is the rise of the
peak over the process's state just before the call.

    python bench/bench_trade_record.py [--stocks N] [--dates N]
"""
import argparse
import json
import pathlib
import resource
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(1, str(ROOT / "tests"))  # for `support`


class MarketData:
    """What the report needs of the data module: get(key) and a stock-name cache."""

    def __init__(self, tables):
        self.tables = tables
        self.cs = None

    def get(self, key):
        return self.tables[key]


def build_market(n_stocks, n_dates, seed=7):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2014-01-02", periods=n_dates, name="date")
    ids = pd.Index([str(1000 + i) for i in range(n_stocks)], name="symbol")
    drift = rng.normal(0.0003, 0.0004, n_stocks)
    steps = rng.normal(drift, 0.02, (n_dates, n_stocks))
    close = np.round(20 + 80 * rng.random(n_stocks) * np.exp(np.cumsum(steps, axis=0)), 2)
    high = np.round(close * (1 + np.abs(rng.normal(0, 0.01, close.shape))), 2)
    low = np.round(close * (1 - np.abs(rng.normal(0, 0.01, close.shape))), 2)
    listing = rng.integers(0, n_dates // 3, n_stocks) * (rng.random(n_stocks) < 0.2)
    for table in (close, high, low):
        table[np.arange(n_dates)[:, None] < listing[None, :]] = np.nan  # late listings
        table[rng.random(table.shape) < 0.002] = np.nan                 # suspended days

    # Monthly: hold the 100 stocks with the best 60-day momentum.
    momentum = close / np.roll(close, 60, axis=0)
    momentum[:60] = np.nan
    weights = np.zeros_like(close)
    held = np.zeros(n_stocks)
    for row in range(n_dates):
        if row >= 60 and row % 21 == 0:
            score = np.nan_to_num(momentum[row], nan=-np.inf)
            held = np.zeros(n_stocks)
            held[np.argsort(score)[-100:]] = 0.01
        weights[row] = held
    weights[-1] = 0.0  # every holding completes

    frame = lambda values: pd.DataFrame(values, index=dates, columns=ids)
    categories = pd.DataFrame({"stock_id": list(ids), "name": ["n" + s for s in ids],
                               "market": "sii", "category": "c", "index": range(n_stocks)})
    tables = {"etl:adj_close": frame(close), "etl:adj_high": frame(high), "etl:adj_low": frame(low),
              "security_categories": categories}
    return tables, frame(weights)


def _status_mb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise KeyError(field)


class PeakMemory:
    """Rise of the resident-set peak over the resident set at the start. The
    kernel's peak (VmHWM) is reset first, so the market's construction does not
    mask the call; without that reset, ru_maxrss is the fallback (a lower bound)."""

    def __enter__(self):
        import gc
        gc.collect()
        try:
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")
            self.read_peak = lambda: _status_mb("VmHWM")
        except OSError:
            self.read_peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        self.start = _status_mb("VmRSS")
        return self

    def __exit__(self, *exc):
        self.rise = max(0.0, self.read_peak() - self.start)


def vectorised_atr(data, time_period=14):
    """cal_atr in the fastest idiomatic pandas/numpy form: whole-table ffill,
    shift, element-wise fmax (which skips a missing distance, as the rule
    does) and one rolling mean. It assumes the three tables share their dates
    and stocks, as they do here; cal_atr also aligns tables that do not."""
    import numpy as np

    close = data.get("etl:adj_close").ffill()
    high = data.get("etl:adj_high").ffill()
    low = data.get("etl:adj_low").ffill()
    previous = close.shift()
    true_range = np.fmax(np.fmax(high - low, (high - previous).abs()), (low - previous).abs())
    return true_range.rolling(time_period, min_periods=time_period // 2).mean()


def measure(task, n_stocks, n_dates, position_columns):
    """One measurement in this process; prints a JSON line."""
    import pandas as pd
    import velqor.report as report_module

    tables, position = build_market(n_stocks, n_dates)
    if position_columns:
        position = position.iloc[:, :position_columns]
    data = MarketData(tables)
    report_module.data = data
    report = report_module.Report(pd.Series(1.0, index=position.index), position, 0.001425, 0.003,
                                  "close", position.index[-1])
    from support import trade_oracle as oracle
    calls = {
        "record-native": lambda: report.get_trade_record(edge_ratio_series=True),
        "record-pandas": lambda: oracle.get_trade_record(report, data, edge_ratio_series=True),
        "atr-native": lambda: report_module.cal_atr(),
        "atr-pandas": lambda: oracle.cal_atr(data),
        "atr-vectorised": lambda: vectorised_atr(data),
    }
    with PeakMemory() as memory:
        start = time.perf_counter()
        result = calls[task]()
        seconds = time.perf_counter() - start
    peak = memory.rise
    if task == "atr-vectorised":
        # The same table as the native one, or its time means nothing.
        pd.testing.assert_frame_equal(result, report_module.cal_atr(), check_names=False, check_freq=False,
                                      rtol=1e-12)
    trades = len(result[0]) if task.startswith("record") else None
    inputs_mb = sum(tables[k].values.nbytes for k in ("etl:adj_close", "etl:adj_high", "etl:adj_low")) / 2**20
    print(json.dumps({"seconds": seconds, "peak_mb": peak, "trades": trades, "inputs_mb": inputs_mb}))


def run(task, args, position_columns=0):
    out = subprocess.run([sys.executable, __file__, "--task", task, "--stocks", str(args.stocks),
                          "--dates", str(args.dates), "--position-columns", str(position_columns)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=2000)
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--task")
    parser.add_argument("--position-columns", type=int, default=0)
    parser.add_argument("--subset-columns", default="100,200",
                        help="position columns of the two transcription runs of the trade record")
    args = parser.parse_args()
    if args.task:
        measure(args.task, args.stocks, args.dates, args.position_columns)
        return

    print("market: %d stocks x %d dates" % (args.stocks, args.dates))
    native = run("record-native", args)
    print("get_trade_record(edge_ratio_series=True), %d completed trades" % native["trades"])

    # The transcription prices trade by trade (15 passes); on the whole market it
    # takes far too long, so it runs on two subsets of stocks (same price tables)
    # and its time is extrapolated linearly in the number of trades.
    subsets = [run("record-pandas", args, int(c)) for c in args.subset_columns.split(",")]
    (n1, t1), (n2, t2) = [(s["trades"], s["seconds"]) for s in subsets]
    per_trade = (t2 - t1) / (n2 - n1)
    estimate = t1 + per_trade * (native["trades"] - n1)
    print("  %-34s %10s %12s" % ("", "seconds", "peak MB"))
    print("  %-34s %10.3f %12.1f" % ("native", native["seconds"], native["peak_mb"]))
    for s in subsets:
        print("  %-34s %10.3f %12.1f" % ("pandas, %d trades (measured)" % s["trades"], s["seconds"], s["peak_mb"]))
    print("  %-34s %10.3f %12s" % ("pandas, %d trades (extrapolated)" % native["trades"], estimate, "-"))
    print("  speed-up: %.0fx (target >= 100x); pandas %.2f ms per trade" % (estimate / native["seconds"],
                                                                           per_trade * 1e3))

    atr_native = run("atr-native", args)
    atr_pandas = run("atr-pandas", args)
    atr_vectorised = run("atr-vectorised", args)
    inputs = atr_native["inputs_mb"]
    print("cal_atr(), three input tables of %.1f MB in all" % inputs)
    print("  %-34s %10s %12s %14s %10s" % ("", "seconds", "peak MB", "peak / inputs", "/ native"))
    for name, m in (("native", atr_native), ("pandas unstack/concat (literal)", atr_pandas),
                    ("pandas ffill/shift/fmax/rolling", atr_vectorised)):
        print("  %-34s %10.3f %12.1f %14.2f %10.1f" % (name, m["seconds"], m["peak_mb"], m["peak_mb"] / inputs,
                                                      m["seconds"] / atr_native["seconds"]))
    print("  native peak %.2fx inputs (target < 3x)" % (atr_native["peak_mb"] / inputs))


if __name__ == "__main__":
    main()
