"""The skip check of scripts/dev.sh: a skip fails the run unless it is on the expected list."""
import os
import subprocess
import sys

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts")


def run_pytest_on(tmp_path, file_name, source):
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / file_name).write_text(source)
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    env = dict(os.environ, PYTHONPATH=SCRIPTS)
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "skip_check", "-p", "no:cacheprovider", "tests"],
                          cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)


@pytest.mark.parametrize("file_name, source, exit_code, named", [
    # A suite whose library is missing skips itself whole at import.
    ("test_report_x.py", "import pytest\npytest.importorskip('no_such_library')\n\ndef test_a():\n    pass\n",
     1, "tests/test_report_x.py: could not import 'no_such_library'"),
    ("test_any.py", "import pytest\n\ndef test_a():\n    pytest.skip('not today')\n\ndef test_b():\n    pass\n",
     1, "tests/test_any.py::test_a: not today"),
    # The interchange test may skip when the other environment is absent, not when it is broken.
    ("test_parquet_interchange.py",
     "import pytest\n\ndef test_a():\n    pytest.skip('no pypy environment beside this one (/x)')\n", 0, None),
    ("test_parquet_interchange.py",
     "import pytest\n\ndef test_a():\n    pytest.skip('the pypy environment cannot use the data store')\n",
     1, "tests/test_parquet_interchange.py::test_a: the pypy environment cannot use the data store"),
    ("test_any.py", "import pytest\n\n@pytest.mark.xfail(strict=True)\ndef test_a():\n    assert False\n", 0, None),
], ids=["suite-skipped-at-import", "test-skipped", "expected-skip", "unexpected-reason", "xfail"])
def test_unexpected_skips_fail_the_run_and_are_named(tmp_path, file_name, source, exit_code, named):
    run = run_pytest_on(tmp_path, file_name, source)
    assert run.returncode == exit_code, run.stdout
    if named is None:
        assert "unexpected skips" not in run.stdout
    else:
        assert "unexpected skips (each fails the run)" in run.stdout
        assert named in run.stdout
