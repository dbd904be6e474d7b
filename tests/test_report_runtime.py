"""The report's function objects: what inspect, help() and a reader of the
module see of them (signatures with defaults, names, docstrings, reprs)."""
import inspect
import re

import pytest

pytest.importorskip("pandas")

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
