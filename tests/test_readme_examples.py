"""The README's Python examples, run in order and as written, on a sample market."""
import os
import re

import numpy as np
import pytest

pytest.importorskip("pandas")
pytest.importorskip("plotly")
pytest.importorskip("scipy")
from velqor.data import DATA_DIR_SETTING, PARQUET_ENGINE  # noqa: E402

pytest.importorskip(PARQUET_ENGINE)

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)


def test_the_blocks_are_found():
    blocks = python_blocks("intro\n```python\na = 1\n```\n```sh\nls\n```\n```python\nb = a\n```\n")
    assert blocks == ["a = 1\n", "b = a\n"]


def test_every_python_block_of_the_readme_runs_in_order(job_market_dir, monkeypatch, capsys):
    monkeypatch.setenv(DATA_DIR_SETTING, job_market_dir)
    with open(README, encoding="utf-8") as f:
        blocks = python_blocks(f.read())
    assert len(blocks) >= 3
    namespace = {"__name__": "readme"}
    for number, block in enumerate(blocks, 1):
        exec(compile(block, "README.md python block %d" % number, "exec"), namespace)
    # The engine example runs the driver's example on the arrays the driver makes: same curve.
    report, creturn = namespace["report"], namespace["creturn"]
    driver_curve = report.creturn.to_numpy()
    assert len(creturn) == len(driver_curve) and np.array_equal(creturn, driver_curve)
    assert len(namespace["trades"]) == len(namespace["rows"]) > 0
    assert namespace["fig"] is not None
