"""The main job's HTML report opened in headless Chromium: what was drawn, and no
JavaScript error. The job runs as a user runs it, on a small sample market."""
import os
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow  # a real browser

pytest.importorskip("pandas")
from velqor.data import PARQUET_ENGINE  # noqa: E402  (pyarrow; fastparquet on PyPy)
pytest.importorskip(PARQUET_ENGINE)
pytest.importorskip("plotly")
pytest.importorskip("scipy")

from support import headless_browser  # noqa: E402

PERFORMANCE_TRACES = ["strategy", "strategy - drawdown", "strategy - month rolling return", "benchmark",
                      "benchmark - drawdown", "benchmark - month rolling return", "nstocks"]
DASHBOARD_TITLES = ["Return Hist", "Edge Ratio", "B_MFE/MAE", "G_MFE/MAE", "MAE/Return", "B_MFE/Return",
                    "G_MFE/Return", "MAE Distplot", "B_MFE Distplot", "G_MFE Distplot", "MDD Distplot", "MDD/G_MFE",
                    "Ratio Violin"]


@pytest.fixture(scope="module")
def chromium():
    path = headless_browser.find_chromium()
    if path is None:
        pytest.skip("no Chromium found (looked for %s); scripts/dev.sh setup installs Debian's chromium"
                    % ", ".join(headless_browser.CANDIDATES))
    return path


@pytest.fixture(scope="module")
def job_output(tmp_path_factory, job_market_dir):
    """Runs `python -m velqor.demo` in a fresh folder (the default report folder)."""
    cwd = str(tmp_path_factory.mktemp("job"))
    env = dict(os.environ, VELQOR_DATA_DIR=job_market_dir)
    done = subprocess.run([sys.executable, "-m", "velqor.demo"], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    return cwd, done.stdout.decode()


def test_the_job_writes_both_files_offline_and_says_where(job_output):
    cwd, stdout = job_output
    folder = os.path.realpath(os.path.join(cwd, "velqor-report", "report"))
    printed = [os.path.realpath(p) for p in re.findall(r"^  (/\S+\.html)$", stdout, re.M)]
    assert printed == [os.path.join(folder, "performance.html"), os.path.join(folder, "mae_mfe.html")]
    for path in printed:
        with open(path, encoding="utf-8") as f:
            page = f.read()
        assert "<script src=" not in page  # plotly.js is in the page, nothing is fetched
        assert len(page) > 3000000


def test_collector_reports_a_javascript_error(chromium, tmp_path):
    page = tmp_path / "broken.html"
    page.write_text("<html><head></head><body><script>undefinedFunction();</script></body></html>")
    _, errors = headless_browser.render(chromium, str(page), str(tmp_path), budget_ms=2000)
    assert len(errors) == 1 and "undefinedFunction" in errors[0]


def test_performance_figure_as_drawn(job_output, chromium, tmp_path):
    dom, errors = headless_browser.render(
        chromium, os.path.join(job_output[0], "velqor-report", "report", "performance.html"), str(tmp_path))
    assert errors == []
    assert sorted(headless_browser.unformatted_texts(dom, "legendtext")) == sorted(PERFORMANCE_TRACES)
    # every row has a drawn y axis, rows 1 to 3 in percent; the dates are under the bottom row only
    ticks = headless_browser.subplot_ticks(dom)
    assert sorted(ticks) == ["x2y2", "x3y3", "x4y4", "xy"]
    for subplot, (x_ticks, y_ticks) in ticks.items():
        assert y_ticks and all(t.endswith("%") for t in y_ticks) == (subplot != "x4y4"), (subplot, y_ticks)
        assert bool(x_ticks) == (subplot == "x4y4"), subplot
    assert any(re.search(r"20\d\d", t) for t in ticks["x4y4"][0])
    assert headless_browser.unformatted_texts(dom, "selector-text") == ["1m", "6m", "YTD", "1y", "all"]
    assert 'class="rangeslider-container"' in dom


def test_dashboard_as_drawn(job_output, chromium, tmp_path):
    dom, errors = headless_browser.render(
        chromium, os.path.join(job_output[0], "velqor-report", "report", "mae_mfe.html"), str(tmp_path))
    assert errors == []
    annotations = headless_browser.unformatted_texts(dom, "annotation-text")
    assert annotations[:13] == DASHBOARD_TITLES
    assert [a.split(":")[0] for a in annotations[13:]] == [
        "avg_return", "win_ratio", "benchmark", "mean", "mean", "mean", "mdd_mean"]
    assert headless_browser.unformatted_texts(dom, "gtitle") == ["MAE/MFE Analysis"]
    violins = re.findall(r'<g class="trace violins"[^>]*><path class="violin" d="M([^"]*)"', dom)
    assert len(violins) == 2 and all(len(d) > 100 for d in violins)  # two drawn violin outlines
    assert len(set(re.findall(r'<g class="subplot (\w+)"', dom))) == 14  # 13 cells, one with two y axes
