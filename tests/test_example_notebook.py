"""The example notebook executed in a real IPython kernel (this environment's own
interpreter with the installed package), its outputs checked as a user sees them."""
import json
import os
import sys

import pytest

pytestmark = pytest.mark.slow  # a notebook kernel

pd = pytest.importorskip("pandas")
from velqor.data import PARQUET_ENGINE  # noqa: E402  (pyarrow; fastparquet on PyPy)
pytest.importorskip(PARQUET_ENGINE)
pytest.importorskip("plotly")
pytest.importorskip("scipy")
nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")
from jupyter_client.manager import KernelManager  # noqa: E402

NOTEBOOK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples",
                        "sample_strategy.ipynb")
PLOTLY = "application/vnd.plotly.v1+json"
KERNEL = "velqor-test-venv"


@pytest.fixture(scope="module")
def executed(tmp_path_factory, job_market_dir):
    """The notebook after a run, plus the interpreter and package the kernel used."""
    kernels = tmp_path_factory.mktemp("jupyter")
    spec_dir = kernels / "kernels" / KERNEL
    spec_dir.mkdir(parents=True)
    (spec_dir / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "velqor test environment", "language": "python"}))
    work = tmp_path_factory.mktemp("notebook")  # the kernel starts here, away from the source tree
    nb = nbformat.read(NOTEBOOK, as_version=4)
    nb.cells.append(nbformat.v4.new_code_cell("import sys, velqor\nprint(sys.executable)\nprint(velqor.__file__)"))
    with pytest.MonkeyPatch.context() as settings:
        settings.setenv("JUPYTER_PATH", str(kernels))
        settings.setenv("VELQOR_DATA_DIR", job_market_dir)
        # Unix sockets, not TCP ports that another process may take between their
        # choice and the kernel's bind.
        kernel = KernelManager(kernel_name=KERNEL, transport="ipc", ip=str(work / "kernel"))
        try:
            nbclient.NotebookClient(nb, km=kernel, timeout=600, kernel_name=KERNEL,
                                    resources={"metadata": {"path": str(work)}}).execute()
        finally:
            # The client leaves a kernel it did not start running: stop it, and close
            # its sockets now rather than when they are collected.
            if kernel.has_kernel:
                kernel.shutdown_kernel(now=True)
    code = [cell for cell in nb.cells if cell.cell_type == "code"]
    return code


def expected_report(job_market_dir, monkeypatch):
    from velqor import data, driver
    from velqor.demo import momentum_position

    monkeypatch.setenv(data.DATA_DIR_SETTING, job_market_dir)
    report = driver.backtest(momentum_position(data.get("etl:adj_close"), top=20), trade_at="close", stop_loss=0.1)
    return report


def test_the_kernel_is_this_environment(executed):
    printed = "".join(o.get("text", "") for o in executed[-1].outputs).split()
    assert printed[0] == sys.executable
    assert os.path.realpath(printed[1]).startswith(os.path.realpath(sys.prefix))


def test_display_shows_the_figure_the_last_weights_and_the_last_date(executed, job_market_dir, monkeypatch):
    outputs = executed[1].outputs
    figure_at = next(i for i, o in enumerate(outputs) if PLOTLY in o.get("data", {}))
    # plotly 5 shows its notebook loader (HTML alone) before the first figure
    assert all(set(o.data) == {"text/html"} for o in outputs[:figure_at])
    outputs = outputs[figure_at:]
    assert [o.output_type for o in outputs] == ["display_data"] * 3
    figure = outputs[0].data[PLOTLY]
    assert [t["name"] for t in figure["data"]] == [
        "strategy", "strategy - drawdown", "strategy - month rolling return", "benchmark", "benchmark - drawdown",
        "benchmark - month rolling return", "nstocks"]
    assert figure["layout"]["xaxis4"]["rangeslider"]["visible"] is True

    report = expected_report(job_market_dir, monkeypatch)
    last = report.position.iloc[-1]
    assert outputs[1].data["text/plain"] == repr(last[last != 0])
    assert outputs[2].data["text/plain"] == repr(report.position.index[-1])


def test_trade_record_and_dashboard(executed):
    table = executed[2].outputs[0]
    assert table.output_type == "execute_result" and "g_mfe_return" in table.data["text/html"]
    dashboard = executed[3].outputs
    # shown through the figure's own display hook or as the cell's result
    assert len(dashboard) == 1 and dashboard[0].output_type in ("display_data", "execute_result")
    figure = dashboard[0].data[PLOTLY]
    assert figure["layout"]["title"]["text"] == "MAE/MFE Analysis"
    assert [a["text"] for a in figure["layout"]["annotations"]][:3] == ["Return Hist", "Edge Ratio", "B_MFE/MAE"]
    assert sum(t["type"] == "violin" for t in figure["data"]) == 2
    assert sum(t["type"] == "bar" for t in figure["data"]) == 1  # the edge ratios


def test_no_cell_failed(executed):
    for cell in executed:
        assert not [o for o in cell.outputs if o.output_type == "error"]
