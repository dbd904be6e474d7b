"""The main job: a back-test and report of a sample strategy (by default
monthly top-20 momentum with a 10 % stop-loss) on the generated sample market.

On first use it generates the default sample market (about 2,000 stocks over
ten years) into the data folder (VELQOR_DATA_DIR). The performance figure
and the MAE/MFE dashboard are written as stand-alone HTML files (plotly.js
embedded, so they open offline) under REPORT_DIR/report/. Last, the report is
uploaded to a report service started on a loopback port for the purpose; that
needs the service extra (pip install ".[report,service]"), and without it the
upload is skipped.
"""
import argparse
import importlib
import logging
import math
import os
import sys
import time

import numpy as np

from velqor import data, driver, sample_market

# The packages of the `service` extra in pyproject.toml (by import name): the
# upload starts the report service, which needs them.
SERVICE_PACKAGES = ("aiohttp", "cryptography")
SERVICE_INSTALL = 'pip install ".[report,service]"'


def momentum_position(close, top, lookback=60):
    """Equal weights on the ``top`` stocks with the best ``lookback``-row
    return, chosen on each month's last trading date."""
    month_ends = close.groupby(close.index.to_period("M")).tail(1).index
    momentum = close / close.shift(lookback) - 1
    picks = (momentum.loc[month_ends].rank(axis=1, ascending=False, method="first") <= top).astype(float)
    return picks.div(picks.sum(axis=1).where(lambda n: n > 0, 1.0), axis=0)


def drawdown(values):
    peak = np.maximum.accumulate(values)
    return float((values / peak - 1).min())


def write_html_report(report, folder):
    """Write ``folder``/report/performance.html (the strategy beside its
    benchmark) and ``folder``/report/mae_mfe.html (the MAE/MFE dashboard with
    edge ratios, stop-loss 0.1 and take-profit 0.2); return their paths."""
    import pandas as pd

    # The performance table as Report.display builds it, with the benchmark.
    benchmark = report.get_benchmark()
    detail = pd.DataFrame({"strategy": report.creturn, "benchmark": benchmark.dropna()}).dropna().rebase()
    nstocks = (report.position != 0).sum(axis=1)
    performance = report.create_performance_figure(detail, nstocks)
    dashboard = report.display_pelvar_analysis(stop_loss=0.1, take_profit=0.2, edge_ratio=True)
    if dashboard is None:
        raise RuntimeError("the MAE/MFE dashboard could not be drawn (the error is logged above)")

    target = os.path.join(folder, "report")
    os.makedirs(target, exist_ok=True)
    paths = []
    for name, figure in (("performance.html", performance), ("mae_mfe.html", dashboard)):
        path = os.path.abspath(os.path.join(target, name))
        figure.write_html(path, include_plotlyjs=True, full_html=True)
        paths.append(path)
    return paths


def missing_service_packages():
    """The packages of the service extra that are not installed."""
    missing = []
    for name in SERVICE_PACKAGES:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as exc:
            # Only the package itself being absent means "not installed"; a
            # package that is there but fails to import is a fault to show.
            if exc.name != name:
                raise
            missing.append(name)
    return missing


def upload_skipped_because(missing):
    """Why the upload is skipped, naming the ``missing`` packages (one or more)."""
    names = missing[0] if len(missing) == 1 else ", ".join(missing[:-1]) + " and " + missing[-1]
    return "the report service needs %s, which %s not installed (%s adds %s)." % (
        names, "is" if len(missing) == 1 else "are", SERVICE_INSTALL, "it" if len(missing) == 1 else "them")


def main(argv=None):
    summary, _, details = __doc__.partition("\n\n")
    parser = argparse.ArgumentParser(prog="python -m velqor.demo", description=summary, epilog=details,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--top", type=int, default=20, help="stocks held (default 20)")
    parser.add_argument("--stop-loss", type=float, default=0.1, help="stop-loss fraction (default 0.1)")
    parser.add_argument("--report-dir", default="velqor-report",
                        help="folder for the HTML report (default ./velqor-report)")
    args = parser.parse_args(argv)
    # The package logs through "velqor"; the job shows its warnings and errors.
    logging.basicConfig(format="%(levelname)s %(name)s: %(message)s")

    sample_market.ensure_default_store(progress=True)
    close = data.get("etl:adj_close", copy=False)
    position = momentum_position(close, args.top)
    import velqor.report  # noqa: F401  (its libraries load once, outside the timing)

    started = time.perf_counter()
    try:
        report, inputs = driver.run_backtest(position, trade_at="close", stop_loss=args.stop_loss)
    except ValueError as exc:
        # The driver's refusal of an argument given on the command line (--stop-loss 10).
        parser.error(str(exc))
    elapsed = time.perf_counter() - started

    from velqor import kalvex
    trades = kalvex.get_trade_stocks(inputs.pos_columns, inputs.price_index)
    creturn = report.creturn
    years = (creturn.index[-1] - creturn.index[0]).days / 365.25
    final = float(creturn.iloc[-1])
    print("Monthly top-%d momentum, stop-loss %.0f%%, on %d stocks x %d dates (%.0f ms)"
          % (args.top, args.stop_loss * 100, close.shape[1], close.shape[0], elapsed * 1e3))
    print("  final value        %.4f" % final)
    print("  annualised return  %.2f%%" % ((final ** (1 / years) - 1) * 100 if years > 0 and final > 0 else math.nan))
    print("  largest drawdown   %.2f%%" % (drawdown(creturn.values) * 100))
    print("  closed trades      %d" % len(trades))

    print("\nReturns over the last n rows:")
    for n in (1, 5, 10, 20, 60):
        print("  %3d  %+.2f%%" % (n, report.get_ndays_return(creturn, n) * 100))

    summary = report.position_info(report.position)
    print("\nPositions (last change %s, next trading date %s, trade at %s):"
          % (report.last_trading_date.strftime("%Y-%m-%d"), summary["next_trading_date"], summary["trade_at"]))
    for label, row in summary.items():
        if isinstance(row, dict):
            print("  %-14s %s  weight %.3f  entry %s  exit %-10s  return %+.2f%%"
                  % (label, row["status"], row["weight"], row["entry_date"], row["exit_date"] or "-",
                     row["return"] * 100))

    print("\nHTML report:")
    for path in write_html_report(report, args.report_dir):
        print("  %s" % path)

    missing = missing_service_packages()
    if missing:
        print("\nUpload skipped: " + upload_skipped_because(missing))
        return 0
    from velqor.demo_upload import upload_to_local_service
    upload_to_local_service(report, "sample momentum top %d" % args.top)
    return 0


if __name__ == "__main__":
    sys.exit(main())
