"""The report's function objects: what inspect, help() and a reader of the
module see of them (signatures with defaults, names, docstrings, reprs)."""
import inspect
import re

import pytest

pd = pytest.importorskip("pandas")

GATED = ("get_trade_record", "display_pelvar_analysis")


def public_callables(report_module):
    """(qualified name, callable) of every function of the module and member of Report."""
    found = [("allow_asset_types", report_module.allow_asset_types), ("cal_atr", report_module.cal_atr)]
    decorator = report_module.allow_asset_types(["tw_stock"])
    found += [(decorator.__qualname__, decorator), ("wrapper", decorator(len))]
    Report = report_module.Report
    found += [("Report." + name, getattr(Report, name)) for name, member in vars(Report).items()
              if isinstance(member, staticmethod) or callable(member)]
    return found


@pytest.mark.parametrize("name, text", [
    ("allow_asset_types", "(asset_types, /)"),
    ("cal_atr", "(time_period=14)"),
])
def test_module_functions_show_their_parameters_and_defaults(report_module, name, text):
    function = getattr(report_module, name)
    assert str(inspect.signature(function)) == text
    assert (function.__name__, function.__qualname__) == (name, name)
    assert re.fullmatch(r"<function %s at 0x[0-9a-f]+>" % name, repr(function))


def test_every_public_callable_has_a_signature_with_its_defaults(report_module):
    for name, function in public_callables(report_module):
        signature = inspect.signature(function)
        code = getattr(function, "__code__", None)
        if code is not None:  # the names of the code object agree with the signature
            assert code.co_varnames[:len(signature.parameters)] == tuple(signature.parameters), name
        defaults = [p.default for p in signature.parameters.values() if p.default is not p.empty]
        assert all(d is None or isinstance(d, (bool, int)) for d in defaults), name


def test_members_and_module_functions_carry_docstrings_where_the_gate_allows(report_module):
    # Report itself and the gate's wrapper have none; the gated members are wrappers.
    for name, function in public_callables(report_module):
        documented = inspect.getdoc(function)
        if name == "wrapper" or name.endswith(GATED) or name.endswith("<locals>.decorator"):
            assert documented is None, name
        else:
            assert documented and documented.strip(), name
    assert report_module.Report.__doc__ is None


class Refusal(Exception):
    pass


@pytest.mark.parametrize("error", [Refusal("no such table"), KeyboardInterrupt()])
def test_an_error_raised_inside_a_member_comes_out_as_itself(report_module, make_report, monkeypatch, error):
    # The data module's own error object, with the frame that raised it in its traceback.
    class RaisingData:
        def get(self, key):
            raise error

    position = pd.DataFrame({"2330": [1.0]}, index=pd.to_datetime(["2024-01-02"]))
    report = make_report(position)
    monkeypatch.setattr(report_module, "data", RaisingData())
    with pytest.raises(type(error)) as raised:
        report.get_price("close")
    assert raised.value is error
    assert raised.traceback[-1].name == "get"


def test_a_kernel_failure_is_worded_by_the_translation(report_module, install_data, make_report):
    # A trade whose stock has no prices: the kernel names the trade, the bindings its label.
    dates = pd.date_range("2024-01-01", periods=4)
    close = pd.DataFrame({"2330": [10.0, 11.0, 12.0, 13.0]}, index=dates)
    install_data({"etl:adj_close": close, "etl:adj_high": close, "etl:adj_low": close})
    report = make_report(pd.DataFrame({"9999": [1.0, 0.0, 0.0, 0.0]}, index=dates))
    with pytest.raises(KeyError) as raised:
        report.get_trade_record(atr_freq=2)
    assert raised.value.args == ("9999",)
