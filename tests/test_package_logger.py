"""The package logger: a dashboard failure reaches a user who configured no
logging (a notebook), and only the application's handlers once it has."""
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("pandas")
pytest.importorskip("plotly")

FAILING_DASHBOARD = textwrap.dedent("""
    import logging
    import sys

    import pandas as pd

    from velqor.report import Report

    if sys.argv[1] == "configured":
        logging.basicConfig(stream=sys.stdout, format="app: %(levelname)s %(message)s")
    dates = pd.bdate_range("2024-01-01", periods=5)
    report = Report(pd.Series(1.0, index=dates), pd.DataFrame({"1101": 1.0}, index=dates),
                    0.001425, 0.003, "close", dates[-1])
    # A plot_data that is not a pair: the dashboard logs the error, returns None.
    assert report.display_pelvar_analysis(plot_data=(1, 2, 3)) is None
""")


@pytest.mark.parametrize("logging_setup", ["unconfigured", "configured"])
def test_a_dashboard_failure_reaches_stderr_only_while_logging_is_unconfigured(tmp_path, logging_setup):
    done = subprocess.run([sys.executable, "-c", FAILING_DASHBOARD, logging_setup], cwd=str(tmp_path),
                          env=dict(os.environ, VELQOR_DATA_DIR=str(tmp_path)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    stdout, stderr = done.stdout.decode(), done.stderr.decode()
    assert done.returncode == 0, stderr
    if logging_setup == "unconfigured":
        assert "velqor ERROR: ValueError: " in stderr
        assert stdout == ""
    else:
        assert stderr == ""
        assert stdout.startswith("app: ERROR ")  # the application's own handler has it
