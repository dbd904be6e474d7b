"""pytest plugin of scripts/dev.sh: writes "passed failed skipped" (failed counting
errors too), as pytest's closing line counts them, to the file named by
VELQOR_COUNTS_FILE, for the summary over all interpreters."""
import os


def pytest_terminal_summary(terminalreporter):
    path = os.environ.get("VELQOR_COUNTS_FILE")
    if not path:
        return

    def count(key):
        return sum(1 for report in terminalreporter.stats.get(key, ())
                   if getattr(report, "count_towards_summary", True))

    with open(path, "w") as out:
        out.write("%d %d %d\n" % (count("passed"), count("failed") + count("error"), count("skipped")))
