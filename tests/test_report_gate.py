"""The asset-type gate: allow_asset_types, its decorator and wrapper, and the gated members."""
import inspect

import pytest

pd = pytest.importorskip("pandas")

REFUSAL = "Report.{name} for {asset_type} is not implemented. Allowed asset type: ['tw_stock']"


class Holder:
    def __init__(self, asset_type):
        self.asset_type = asset_type


@pytest.fixture
def allow_asset_types(report_module):
    return report_module.allow_asset_types


@pytest.fixture
def crypto_report(report_module):
    report = object.__new__(report_module.Report)
    report.asset_type = "crypto"
    return report


def test_closures_carry_their_own_names_not_the_guarded_function(allow_asset_types):
    def guarded(report, *args, **kwargs):
        """A docstring the wrapper must not take over."""

    decorator = allow_asset_types(["tw_stock"])
    wrapper = decorator(guarded)
    assert (decorator.__name__, decorator.__qualname__) == ("decorator", "allow_asset_types.<locals>.decorator")
    assert (wrapper.__name__, wrapper.__qualname__) == (
        "wrapper", "allow_asset_types.<locals>.decorator.<locals>.wrapper")
    assert wrapper.__doc__ is None
    assert not hasattr(wrapper, "__wrapped__")
    assert str(inspect.signature(wrapper)) == "(*args, **kwargs)"


def test_gated_members_are_named_wrapper(report_module):
    for name in ("get_trade_record", "display_pelvar_analysis"):
        member = getattr(report_module.Report, name)
        assert member.__name__ == "wrapper"
        assert member.__qualname__ == "allow_asset_types.<locals>.decorator.<locals>.wrapper"


def test_allowed_call_passes_arguments_and_result_through(allow_asset_types):
    calls = []

    def guarded(*args, **kwargs):
        calls.append((args, kwargs))
        return "result"

    holder = Holder("tw_stock")
    kwargs = {"b": 2}
    wrapper = allow_asset_types(["tw_stock"])(guarded)
    assert wrapper(holder, 1, **kwargs) == "result"
    assert calls == [((holder, 1), {"b": 2})]
    assert calls[0][1] is not kwargs


def test_errors_of_the_guarded_function_pass_through(allow_asset_types):
    def guarded(report):
        raise LookupError("inner")

    with pytest.raises(LookupError, match="inner"):
        allow_asset_types(["tw_stock"])(guarded)(Holder("tw_stock"))


@pytest.mark.parametrize("asset_type, text", [("crypto", "crypto"), (None, "None"), (3, "3")])
def test_refusal_is_a_plain_exception_with_the_asset_types_text(allow_asset_types, asset_type, text):
    def get_trade_record(report):
        raise AssertionError("must not run")

    with pytest.raises(Exception) as caught:
        allow_asset_types(["tw_stock"])(get_trade_record)(Holder(asset_type))
    assert type(caught.value) is Exception
    assert caught.value.args == (REFUSAL.format(name="get_trade_record", asset_type=text),)


def test_membership_is_the_containers_own_test(allow_asset_types):
    def guarded(report):
        return "ran"

    # A text container tests substrings; a tuple tests its items.
    assert allow_asset_types("tw_stock_and_more")(guarded)(Holder("tw_stock")) == "ran"
    with pytest.raises(Exception, match=r"Allowed asset type: \('crypto',\)$"):
        allow_asset_types(("crypto",))(guarded)(Holder("tw_stock"))


@pytest.mark.parametrize("method", ["get_trade_record", "display_pelvar_analysis"])
def test_refused_report_gets_the_refusal_before_any_argument_error(crypto_report, method):
    with pytest.raises(Exception) as caught:
        getattr(crypto_report, method)(1, 2, 3, 4, 5, 6, 7, 8, no_such_argument=1)
    assert type(caught.value) is Exception
    assert str(caught.value) == REFUSAL.format(name=method, asset_type="crypto")


def test_allowed_report_gets_the_guarded_members_own_argument_error(crypto_report):
    crypto_report.asset_type = "tw_stock"
    with pytest.raises(TypeError, match=r"^Report\.get_trade_record\(\) got an unexpected keyword argument 'x'$"):
        crypto_report.get_trade_record(x=1)


def test_report_passed_by_keyword_fails_on_the_empty_argument_tuple(report_module, crypto_report):
    with pytest.raises(IndexError):
        report_module.Report.get_trade_record(self=crypto_report)


def test_first_argument_without_asset_type_raises_attribute_error(allow_asset_types):
    with pytest.raises(AttributeError):
        allow_asset_types(["tw_stock"])(print)(object())


@pytest.mark.parametrize("call", [
    lambda gate: gate(asset_types=["tw_stock"]),
    lambda gate: gate(["tw_stock"])(function=print),
    lambda gate: gate(),
    lambda gate: gate(["tw_stock"], ["crypto"]),
])
def test_factory_and_decorator_take_one_positional_argument(allow_asset_types, call):
    with pytest.raises(TypeError):
        call(allow_asset_types)
