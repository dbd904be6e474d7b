"""Start-up of velqor.report: globals in order, bound by name at use time, import failures."""
import platform
import subprocess
import sys
import textwrap

import pytest

pd = pytest.importorskip("pandas")

GLOBALS_IN_ORDER = ["pd", "np", "requests", "math", "json", "os", "ffn", "get_token", "data", "logger",
                    "allow_asset_types", "Report", "cal_atr"]


def run_python(tmp_path, code):
    # Run outside the repository so the installed package, not the source folder, is imported.
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)


def test_globals_are_bound_in_order_to_the_libraries_and_package_parts(report_module):
    import json, math, os

    import ffn, numpy, requests
    import velqor
    import velqor.data
    import velqor.utils

    names = [name for name in vars(report_module) if not name.startswith("__")]
    assert names == GLOBALS_IN_ORDER
    expected = {"pd": pd, "np": numpy, "requests": requests, "math": math, "json": json, "os": os,
                "ffn": ffn, "get_token": velqor.get_token, "data": velqor.data,
                "logger": velqor.utils.logger}
    for name, value in expected.items():
        assert getattr(report_module, name) is value, name


def test_import_needs_neither_plotly_nor_ipython(tmp_path):
    result = run_python(tmp_path, """
        import sys
        sys.modules["plotly"] = None     # import of these now raises ImportError
        sys.modules["IPython"] = None
        import velqor.report
        print(sorted(k for k in sys.modules if k.split(".")[0] in ("plotly", "IPython")))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['IPython', 'plotly']"  # only the blocking entries


@pytest.mark.parametrize("blocked", ["pandas", "requests", "ffn"])
def test_a_failing_library_import_fails_the_module_import(tmp_path, blocked):
    result = run_python(tmp_path, f"""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            import velqor.report
        except ImportError as error:
            print("ImportError", "velqor.report" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError False"


def test_start_up_runs_in_the_exec_phase_on_cpython_and_in_init_on_pypy(tmp_path):
    # A stand-in ffn, found first on the path, notes whether the module is already
    # registered when its start-up imports ffn: two-phase init registers it first.
    (tmp_path / "ffn.py").write_text("import sys\nregistered = 'velqor.report' in sys.modules\n")
    result = run_python(tmp_path, """
        import velqor.report
        print(velqor.report.ffn.registered)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(platform.python_implementation() == "CPython")


def test_an_import_retried_after_a_failure_runs_the_whole_start_up(tmp_path):
    result = run_python(tmp_path, """
        import sys
        import ffn
        sys.modules["ffn"] = None
        try:
            import velqor.report
        except ImportError:
            pass
        sys.modules["ffn"] = ffn
        import velqor.report
        print([name for name in vars(velqor.report) if not name.startswith("__")])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(GLOBALS_IN_ORDER)


@pytest.mark.parametrize("package, name", [("velqor", "get_token"), ("velqor.utils", "logger")])
def test_a_missing_package_name_gives_cannot_import_name(tmp_path, package, name):
    result = run_python(tmp_path, f"""
        import importlib
        source = importlib.import_module({package!r})
        delattr(source, {name!r})
        try:
            import velqor.report
        except ImportError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"cannot import name {name}"


def test_a_missing_data_module_fails_the_import(tmp_path):
    result = run_python(tmp_path, """
        import sys
        sys.modules["velqor.data"] = None
        try:
            import velqor.report
        except ImportError as error:
            print(type(error).__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("ImportError", "ModuleNotFoundError")


def test_globals_are_read_at_use_time_namespace_first_then_builtins(report_module, install_data,
                                                                     make_report, monkeypatch):
    import builtins

    position = pd.DataFrame({"2330": [1.0]}, index=pd.to_datetime(["2024-01-02"]))
    report = make_report(position)
    first = install_data({"etl:adj_close": "first table"})
    assert report.get_price("close") == "first table"
    second = install_data({"etl:adj_close": "second table"})
    assert report.get_price("close") == "second table"
    assert first.keys == ["etl:adj_close"] and second.keys == ["etl:adj_close"]

    from_builtins = install_data({"etl:adj_close": "builtins table"})
    monkeypatch.delattr(report_module, "data")
    with pytest.raises(NameError, match="^name 'data' is not defined$"):
        report.get_price("close")
    monkeypatch.setattr(builtins, "data", from_builtins, raising=False)
    assert report.get_price("close") == "builtins table"


def test_each_module_instance_reads_its_own_namespace(tmp_path):
    # A second execution of the module (here a failed re-import) must not take
    # over the look-ups of the functions the first one made.
    result = run_python(tmp_path, """
        import sys
        import pandas as pd
        import velqor.report as first

        class Fake:
            cs = None
            def get(self, key):
                return "fake " + key

        del sys.modules["velqor.report"]
        sys.modules["ffn"], saved = None, sys.modules["ffn"]
        try:
            import velqor.report
        except ImportError:
            pass
        sys.modules["ffn"] = saved
        sys.modules["velqor.report"] = first
        first.data = Fake()
        position = pd.DataFrame({"2330": [1.0]}, index=pd.to_datetime(["2024-01-02"]))
        report = first.Report(pd.Series([1.0], index=position.index), position, 0.0, 0.0, "close",
                              position.index[0])
        print(report.get_price("close"))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "fake etl:adj_close"



def test_a_function_returning_on_another_thread_leaves_the_running_one_its_namespace(report_module, make_report,
                                                                                      monkeypatch):
    # Thread A enters get_price first; thread B enters cal_atr while A waits
    # inside its look-up; A returns while B waits inside its first look-up.
    # B's next look-ups must still find the module's globals.
    import threading

    close = pd.DataFrame({"2330": [10.0, 11.0, 12.0]}, index=pd.date_range("2024-01-02", periods=3))
    tables = {"etl:adj_close": close, "etl:adj_high": close + 1, "etl:adj_low": close - 1}
    a_inside, b_inside, a_returned = threading.Event(), threading.Event(), threading.Event()

    class InterleavingData:
        cs = None

        def get(self, key):
            if threading.current_thread().name == "A":
                a_inside.set()
                assert b_inside.wait(10)
            elif key == "etl:adj_close":
                b_inside.set()
                assert a_returned.wait(10)
            return tables[key]

    monkeypatch.setattr(report_module, "data", InterleavingData())
    report = make_report(close)
    results = {}

    def run_a():
        results["A"] = report.get_price("close")
        a_returned.set()

    def run_b():
        assert a_inside.wait(10)
        try:
            results["B"] = report_module.cal_atr(2)
        except Exception as error:  # reported by the test thread
            results["B"] = error

    threads = [threading.Thread(target=run_a, name="A"), threading.Thread(target=run_b, name="B")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results["A"] is close
    assert isinstance(results["B"], pd.DataFrame), results["B"]
    assert results["B"]["2330"].tolist() == [2.0, 2.0, 2.0]
