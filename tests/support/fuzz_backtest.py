"""Seeded random malformed inputs through kalvex.backtest_; the sanitizer run
of scripts/dev.sh runs it, where a bad read or write aborts the process.

    cd tests && python -m support.fuzz_backtest [--seed 1] [--cases 3000] [--huge-windows]

(from tests/, so that `velqor` is the installed package, not the source folder)

--huge-windows only where allocations are capped (ASAN_OPTIONS
max_allocation_size_mb): elsewhere a profile of gigabytes may be allocated.
"""
import argparse
import io
import sys

import numpy as np

import velqor.kalvex as kalvex
import velqor.pelvar as pelvar
from .malformed_inputs import ALLOWED_ERRORS, random_arguments


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cases", type=int, default=3000)
    parser.add_argument("--huge-windows", action="store_true")
    options = parser.parse_args()
    # The recorder's own errors are printed and reported, not raised; they are
    # expected here. Sanitizer reports do not go through sys.stderr.
    if hasattr(sys, "unraisablehook"):
        sys.unraisablehook = lambda report: None
    sys.stderr, stderr = io.StringIO(), sys.stderr
    rng = np.random.default_rng(options.seed)
    outcomes = {"ok": 0, "refused": 0}
    for case in range(options.cases):
        args, n_dates = random_arguments(rng, huge_windows=options.huge_windows)
        try:
            values = kalvex.backtest_(**args)
        except ALLOWED_ERRORS:
            outcomes["refused"] += 1
            continue
        finally:
            sys.stderr.seek(0)
            sys.stderr.truncate()
        trades, positions, profiles = pelvar.end_analysis()
        if values.shape != (n_dates,) or not len(trades) == len(positions) == len(profiles):
            print("case %d: a value curve of shape %s for %d dates, or lists out of step"
                  % (case, values.shape, n_dates), file=stderr)
            return 1
        outcomes["ok"] += 1
    sys.stderr = stderr
    print("fuzz_backtest: seed %d, %d cases: %d ran, %d refused"
          % (options.seed, options.cases, outcomes["ok"], outcomes["refused"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
