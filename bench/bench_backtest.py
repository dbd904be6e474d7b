"""Back-test engine speed and memory, beside a plain read of the price matrix
and beside vectorbt's target-percent orders (optional extra `bench`).

    python bench/bench_backtest.py            # 5,000 dates x 2,000 instruments
    python bench/bench_backtest.py --small    # a quick 1,000 x 400 run

Each workload runs in a fresh child process, so the peak memory it adds
beyond its inputs is read cleanly from the kernel's high-water mark.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))  # for `support`

DAY = 86_400_000_000_000
WORKLOADS = {
    "i": "monthly, 50 names, 20% cap",
    "ii-a": "(i) + 10% stop, 20% take",
    "ii-b": "(i) + stop/take, touched",
    "iii": "daily, 50 names",
}


def make_market(n_dates, n_cols, seed=11):
    rng = np.random.default_rng(seed)
    price = 50.0 * np.exp(np.cumsum(rng.normal(0.0003, 0.02, (n_dates, n_cols)), axis=0))
    listed = rng.integers(0, n_dates // 2, n_cols) * (rng.random(n_cols) < 0.4)
    delisted = np.where(rng.random(n_cols) < 0.2, rng.integers(n_dates // 2, n_dates, n_cols), n_dates)
    rows = np.arange(n_dates)[:, None]
    price[(rows < listed) | (rows >= delisted)] = np.nan
    price[rng.random((n_dates, n_cols)) < 0.002] = np.nan
    index = (np.arange(n_dates, dtype=np.int64) + 10_000) * DAY
    columns = np.array([str(1000 + i) for i in range(n_cols)], dtype=object)
    return price, index, columns


def top_n_weights(price, rows, n_names, seed=5):
    """Equal weights on the n names with the best 60-row momentum on each row."""
    rng = np.random.default_rng(seed)
    weights = np.zeros((len(rows), price.shape[1]))
    for k, r in enumerate(rows):
        past = price[max(r - 60, 0)]
        score = price[r] / past + rng.normal(0, 1e-3, price.shape[1])
        score[~np.isfinite(score)] = -np.inf
        weights[k, np.argsort(score)[-n_names:]] = 1.0
    return weights


def workload_inputs(name, n_dates, n_cols):
    price, index, columns = make_market(n_dates, n_cols)
    if name == "iii":
        rows = np.arange(60, n_dates)
    else:
        rows = np.arange(60, n_dates, 21)
    weights = top_n_weights(price, rows, 50)
    pos_index = index[rows]
    settings = dict(fee_ratio=0.001425, tax_ratio=0.003, position_limit=0.2)
    if name.startswith("ii"):
        settings.update(stop_loss=0.1, take_profit=0.2, touched_exit=name == "ii-b")
    return price, index, columns, weights, pos_index, settings


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss():
    # Writing 5 to clear_refs resets the high-water mark (VmHWM) to the current RSS.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def run_engine(name, n_dates, n_cols, repeats):
    import velqor.kalvex as kalvex
    import velqor.pelvar as pelvar
    price, index, columns, weights, pos_index, settings = workload_inputs(name, n_dates, n_cols)
    args = (price, index, columns, weights, pos_index, columns, pos_index)
    reset_peak_rss()
    before = rss_kib("VmRSS")
    kalvex.backtest_(*args, **settings)
    added_kib = rss_kib("VmHWM") - before
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        cret = kalvex.backtest_(*args, **settings)
        times.append(time.perf_counter() - t)
    sums = []
    for _ in range(repeats):
        t = time.perf_counter()
        price.sum()
        sums.append(time.perf_counter() - t)
    return dict(seconds=statistics.median(times), added_mib=added_kib / 1024,
                trades=len(pelvar.trades), final=float(cret[-1]), read_pass=statistics.median(sums),
                input_mib=(price.nbytes + weights.nbytes) / 2**20)


def run_vectorbt(name, n_dates, n_cols, repeats):
    import pandas as pd
    import vectorbt as vbt
    price, index, columns, weights, pos_index, settings = workload_inputs(name, n_dates, n_cols)
    dates = pd.to_datetime(index)
    close = pd.DataFrame(price, index=dates, columns=list(columns))
    target = pd.DataFrame(np.nan, index=dates, columns=list(columns))
    rows = np.searchsorted(index, pos_index)
    limit = settings["position_limit"]
    target.values[rows] = np.minimum(weights / weights.sum(axis=1, keepdims=True), limit)
    kwargs = dict(size=target, size_type="targetpercent", fees=settings["fee_ratio"], init_cash=1.0,
                  group_by=True, cash_sharing=True, call_seq="auto", freq="1D")
    if "stop_loss" in settings:
        # Stops belong to signal-based portfolios in vectorbt; the target-percent
        # orders are timed as they are and the row says so.
        pass
    vbt.Portfolio.from_orders(close.iloc[:200], **{**kwargs, "size": target.iloc[:200]})  # JIT warm-up
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        pf = vbt.Portfolio.from_orders(close, **kwargs)
        pf.value()
        times.append(time.perf_counter() - t)
    return dict(seconds=statistics.median(times), version=vbt.__version__)


def run_kernel(name, n_dates, n_cols, repeats):
    """The C++ simulation loop alone on the same arrays (empty recorder hooks)."""
    import shutil
    import tempfile
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        raise RuntimeError("no C++ compiler")
    here = os.path.dirname(os.path.abspath(__file__))
    kernels = os.path.join(here, os.pardir, "src", "kernels")
    price, index, columns, weights, pos_index, settings = workload_inputs(name, n_dates, n_cols)
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "simulation_kernel")
        subprocess.run([compiler, "-O2", "-std=c++17", "-ffp-contract=off", "-I", kernels,
                        os.path.join(here, "simulation_kernel.cpp"), os.path.join(kernels, "simulation.cpp"),
                        os.path.join(kernels, "position_book.cpp"), "-o", program], check=True)
        for file_name, array in (("price.bin", price), ("index.bin", index), ("weights.bin", weights),
                                 ("pos_index.bin", pos_index)):
            np.ascontiguousarray(array).tofile(os.path.join(folder, file_name))
        out = subprocess.run([program, folder, str(n_dates), str(n_cols), str(len(weights)),
                              repr(settings["fee_ratio"]), repr(settings["tax_ratio"]),
                              repr(settings["position_limit"]), str(repeats)],
                             check=True, capture_output=True, text=True)
    seconds, final = out.stdout.split()
    return dict(seconds=float(seconds), final=float(final))


LITERAL_DATES = 300


def run_literal(name, n_dates, n_cols, repeats):
    """The literal Python model of the engine (tests/support/engine_reference.py) on the
    first LITERAL_DATES dates of the workload; its time is scaled linearly to
    all dates, as the loop does the same work per date."""
    from support import engine_reference as reference
    price, index, columns, weights, pos_index, settings = workload_inputs(name, n_dates, n_cols)
    n = min(LITERAL_DATES, n_dates)
    rows = pos_index < index[n - 1]
    t = time.perf_counter()
    reference.backtest(price[:n], index[:n], columns, weights[rows], pos_index[rows], columns, pos_index[rows],
                       **settings)
    seconds = time.perf_counter() - t
    return dict(seconds=seconds * n_dates / n, measured_dates=n)


def child(kind, name, n_dates, n_cols, repeats):
    fn = {"engine": run_engine, "vectorbt": run_vectorbt, "kernel": run_kernel, "literal": run_literal}[kind]
    print(json.dumps(fn(name, n_dates, n_cols, repeats)))


def spawn(kind, name, n_dates, n_cols, repeats):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, name, str(n_dates), str(n_cols), str(repeats)]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    return json.loads(out.stdout.strip().splitlines()[-1]), None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--child", nargs=5)
    a = parser.parse_args()
    if a.child:
        kind, name, n_dates, n_cols, repeats = a.child
        child(kind, name, int(n_dates), int(n_cols), int(repeats))
        return
    n_dates, n_cols = (1000, 400) if a.small else (5000, 2000)
    print("backtest_ on %d dates x %d instruments (%s)" % (n_dates, n_cols, sys.version.split()[0]))
    header = "%-28s %10s %10s %8s %9s %10s %10s %9s %12s %9s" % (
        "workload", "engine ms", "read ms", "eng/read", "trades", "added MiB", "vbt ms", "vbt/eng",
        "literal ms*", "lit/eng")
    print(header)
    print("-" * len(header))
    vbt_note = None
    first_final = None
    for name, label in WORKLOADS.items():
        eng, err = spawn("engine", name, n_dates, n_cols, a.repeats)
        if eng is None:
            print("%-28s engine failed: %s" % (label, err))
            continue
        if name == "i":
            first_final = eng["final"]
        vbt_ms, ratio = "-", "-"
        if name in ("i", "iii"):
            vbt, verr = spawn("vectorbt", name, n_dates, n_cols, max(1, a.repeats // 2))
            if vbt is not None:
                vbt_ms = "%.1f" % (vbt["seconds"] * 1e3)
                ratio = "%.0fx" % (vbt["seconds"] / eng["seconds"])
                vbt_note = "vectorbt %s, Portfolio.from_orders, targetpercent, cash sharing" % vbt["version"]
            else:
                vbt_note = "vectorbt not available: " + verr
        literal_ms, literal_ratio = "-", "-"
        if name in ("i", "iii"):
            literal, lerr = spawn("literal", name, n_dates, n_cols, 1)
            if literal is not None:
                literal_ms = "%.0f" % (literal["seconds"] * 1e3)
                literal_ratio = "%.0fx" % (literal["seconds"] / eng["seconds"])
        print("%-28s %10.2f %10.2f %8.2f %9d %10.1f %10s %9s %12s %9s" % (
            label, eng["seconds"] * 1e3, eng["read_pass"] * 1e3, eng["seconds"] / eng["read_pass"],
            eng["trades"], eng["added_mib"], vbt_ms, ratio, literal_ms, literal_ratio))
    kernel, kerr = spawn("kernel", "i", n_dates, n_cols, a.repeats)
    if kernel is not None:
        same = first_final is not None and kernel["final"] == first_final
        print("%-28s %10.2f   (the C++ loop alone, empty recorder hooks; final value %s)"
              % ("(i) simulation kernel", kernel["seconds"] * 1e3, "the same" if same else "DIFFERS"))
    else:
        print("(i) simulation kernel: not run (%s)" % kerr)
    print("read = one price_values.sum(); added = peak memory beyond the inputs (inputs: "
          "price %.0f MiB + weights)" % (n_dates * n_cols * 8 / 2**20))
    if vbt_note:
        print(vbt_note + " (the fastest idiomatic library form)")
    print("* literal = the plain Python model of the engine, measured on the first %d dates and "
          "extrapolated linearly to all of them" % LITERAL_DATES)


if __name__ == "__main__":
    main()
