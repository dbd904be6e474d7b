"""A user's install from a clone: `pip install ".[report]"` into a fresh
environment, then the main job. Builds a wheel (about a minute)."""
import os
import platform
import re
import shutil
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def binary_only_packages():
    """The heavy libraries that scripts/dev.sh takes as wheels only."""
    with open(os.path.join(REPO, "scripts", "lib", "environments.sh")) as f:
        return re.search(r"^BINARY_ONLY=(\S+)$", f.read(), re.M).group(1)


@pytest.mark.slow
@pytest.mark.skipif(platform.python_implementation() != "CPython" or sys.version_info[:2] != (3, 11),
                    reason="run once, on CPython 3.11")
def test_a_clone_installed_with_the_report_extra_runs_the_job(tmp_path, job_market_dir):
    # What a clone holds: no environments, builds or caches of this checkout.
    clone = tmp_path / "clone"
    shutil.copytree(REPO, str(clone), ignore=shutil.ignore_patterns(
        ".git", ".venv*", "build", "__pycache__", "*.so", ".pytest_cache", "velqor-report"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")}
    installed = subprocess.run(
        [python, "-m", "pip", "install", "-q", "--only-binary", binary_only_packages(), str(clone) + "[report]"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1200)
    assert installed.returncode == 0, installed.stdout.decode()[-5000:]

    # In the clone's own folder, where a user who has just installed runs it.
    job = clone
    done = subprocess.run([python, "-m", "velqor.demo"], cwd=str(job),
                          env=dict(env, VELQOR_DATA_DIR=job_market_dir),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    for name in ("performance.html", "mae_mfe.html"):
        assert os.path.getsize(str(job / "velqor-report" / "report" / name)) > 3000000
    skipped = [line for line in done.stdout.decode().splitlines() if line.startswith("Upload skipped")]
    assert len(skipped) == 1 and "cryptography" in skipped[0] and 'pip install ".[report,service]"' in skipped[0]
