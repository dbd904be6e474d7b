"""The main job as a user with the report extra alone runs it: the upload,
which needs the service extra, is skipped with one line saying what to install."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("pandas")
from velqor.data import PARQUET_ENGINE  # noqa: E402  (pyarrow; fastparquet on PyPy)
pytest.importorskip(PARQUET_ENGINE)
pytest.importorskip("plotly")
pytest.importorskip("scipy")

from velqor import demo  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Runs the job in an interpreter where the service's packages cannot be
# imported, as after `pip install ".[report]"`.
WITHOUT_SERVICE_PACKAGES = textwrap.dedent("""
    import runpy
    import sys

    class Absent:
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in %r:
                raise ModuleNotFoundError("No module named %%r" %% name, name=name)

    sys.meta_path.insert(0, Absent())
    sys.argv = ["velqor.demo"]
    runpy.run_module("velqor.demo", run_name="__main__", alter_sys=True)
""")


def test_without_the_service_extra_the_job_writes_the_report_and_names_the_skipped_upload(
        tmp_path, job_market_dir):
    env = dict(os.environ, VELQOR_DATA_DIR=job_market_dir)
    done = subprocess.run([sys.executable, "-c", WITHOUT_SERVICE_PACKAGES % (demo.SERVICE_PACKAGES,)],
                          cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=600)
    stdout = done.stdout.decode()
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    for name in ("performance.html", "mae_mfe.html"):
        assert os.path.getsize(str(tmp_path / "velqor-report" / "report" / name)) > 3000000
    [skipped] = [line for line in stdout.splitlines() if "Upload skipped" in line]
    assert all(package in skipped for package in demo.SERVICE_PACKAGES)
    assert 'pip install ".[report,service]"' in skipped
    assert "Traceback" not in done.stderr.decode()


@pytest.mark.parametrize("package_source", [
    "import velqor_absent_dependency\n",        # installed, but one of its own imports is missing
    "raise ImportError('a broken build')\n",    # installed, but fails to load
])
def test_a_service_package_that_is_there_but_broken_is_not_taken_for_missing(
        tmp_path, monkeypatch, package_source):
    (tmp_path / "velqor_fake_service_package.py").write_text(package_source)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(demo, "SERVICE_PACKAGES", ("velqor_fake_service_package",))
    with pytest.raises(ImportError):
        demo.missing_service_packages()
    monkeypatch.setattr(demo, "SERVICE_PACKAGES", ("velqor_no_such_package",))
    assert demo.missing_service_packages() == ["velqor_no_such_package"]


@pytest.mark.parametrize("missing, names", [
    (["aiohttp"], "needs aiohttp, which is not installed (pip install \".[report,service]\" adds it)."),
    (["aiohttp", "cryptography"],
     "needs aiohttp and cryptography, which are not installed (pip install \".[report,service]\" adds them)."),
    (["a", "b", "c"], "needs a, b and c, which are not installed"),
])
def test_the_skip_line_names_the_missing_packages_in_a_sentence(missing, names):
    assert names in demo.upload_skipped_because(missing)


def test_the_packages_checked_are_those_of_the_service_extra():
    try:
        import tomllib
    except ImportError:
        tomllib = pytest.importorskip("tomli")  # pytest's own dependency before 3.11
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
        extra = tomllib.load(f)["project"]["optional-dependencies"]["service"]
    # Distribution names; each of ours imports under the same name.
    names = {re.match(r"[A-Za-z0-9_.-]+", requirement).group(0).lower() for requirement in extra}
    assert names == set(demo.SERVICE_PACKAGES)


def test_an_impossible_stop_loss_is_a_usage_error(job_market_dir, monkeypatch, capsys):
    monkeypatch.setenv("VELQOR_DATA_DIR", job_market_dir)
    with pytest.raises(SystemExit) as raised:
        demo.main(["--stop-loss", "10"])
    assert raised.value.code == 2
    assert "error: stop_loss=10.0 can never trigger" in capsys.readouterr().err
