"""get_trade_record and position_info under PyPy beside CPython.

Runs only when the PyPy environment (.venv/pypy) exists and can import
velqor.report; each figure comes from its own child process of that interpreter.
The first call is shown apart from the best of the later ones: PyPy's JIT warms
up on the first, while the native work is the same machine code on both.

    python bench/bench_interpreters.py [--stocks 2000] [--dates 2500] [--repeat 3]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
ENVIRONMENTS = BENCH.parent / ".venv"


def timed(call, repeat):
    times = []
    for _ in range(repeat + 1):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return result, {"first": times[0], "best": min(times[1:]), "median": statistics.median(times[1:])}


def measure(task, args):
    """One task in this process; prints one JSON line."""
    import pandas as pd
    import velqor.report as report_module

    if task == "trade-record":
        import bench_trade_record as market
        tables, position = market.build_market(args.stocks, args.dates)
        report_module.data = market.MarketData(tables)
        report = report_module.Report(pd.Series(1.0, index=position.index), position, 0.001425, 0.003,
                                      "close", position.index[-1])
        result, figures = timed(lambda: report.get_trade_record(edge_ratio_series=True), args.repeat)
        figures["count"] = len(result[0])
    else:
        import bench_report as market
        prices = market.synthetic_prices(args.stocks, args.dates)
        position = market.synthetic_position(prices)
        report_module.data = market.InMemoryData(prices)
        report = report_module.Report(pd.Series(1.0, index=prices.index), position, 0.001425, 0.003,
                                      "close", prices.index[-1])
        result, figures = timed(lambda: report.position_info(position), args.repeat)
        figures["count"] = len(result) - 3  # less update_date, next_trading_date, trade_at
    figures["pandas"] = pd.__version__
    print(json.dumps(figures))


def run(python, task, args):
    command = [str(python), __file__, "--task", task, "--stocks", str(args.stocks),
               "--dates", str(args.dates), "--repeat", str(args.repeat)]
    # Started from bench/, so that the sibling bench scripts import.
    done = subprocess.run(command, capture_output=True, text=True, cwd=str(BENCH))
    if done.returncode != 0:
        raise RuntimeError("%s %s failed:\n%s" % (python, task, done.stderr[-2000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=2000)
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--task", choices=["trade-record", "position-info"])
    args = parser.parse_args()
    if args.task:
        measure(args.task, args)
        return

    pypy = ENVIRONMENTS / "pypy" / "bin" / "python"
    if not pypy.exists():
        print("no PyPy environment (%s): run VELQOR_INTERPRETERS=pypy scripts/dev.sh setup" % pypy)
        return
    check = subprocess.run([str(pypy), "-c", "import velqor.report"], capture_output=True, text=True,
                           cwd=str(BENCH))
    if check.returncode != 0:
        print("the PyPy environment cannot import velqor.report:\n" + check.stderr[-1000:])
        return
    interpreters = [("CPython", sys.executable), ("PyPy", str(pypy))]
    print("market: %d stocks x %d dates; first call, then best and median of %d more (ms)"
          % (args.stocks, args.dates, args.repeat))
    print("%-36s %-9s %-8s %10s %10s %10s" % ("operation", "python", "pandas", "first", "best", "median"))
    for task, label in (("trade-record", "get_trade_record(edge_ratio_series)"),
                        ("position-info", "position_info")):
        figures = {}
        for name, python in interpreters:
            m = figures[name] = run(python, task, args)
            print("%-36s %-9s %-8s %10.1f %10.1f %10.1f" % (
                label, name, m["pandas"], m["first"] * 1e3, m["best"] * 1e3, m["median"] * 1e3))
        counts = {m["count"] for m in figures.values()}
        assert len(counts) == 1, "the interpreters disagree on the result's size: %s" % figures
        print("%-36s PyPy/CPython best: %.2f (%d %s)" % (
            "", figures["PyPy"]["best"] / figures["CPython"]["best"], counts.pop(),
            "trades" if task == "trade-record" else "stocks listed"))


if __name__ == "__main__":
    sys.exit(main())
