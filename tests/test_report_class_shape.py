"""Shape of class Report: bases, members in order, static and gated members, signatures."""
import inspect

import pytest

pd = pytest.importorskip("pandas")

MEMBERS_IN_ORDER = ["__init__", "get_benchmark", "get_price", "get_stock_names", "display",
                    "create_performance_figure", "upload", "position_info", "get_ndays_return",
                    "get_return", "get_trade_record", "display_pelvar_analysis"]

SIGNATURES = [
    ("__init__", "(self, creturn, position, fee_ratio, tax_ratio, trade_at, next_trading_date)"),
    ("get_benchmark", "(self, /)"),
    ("get_price", "(self, price_at, adj=True)"),
    ("get_stock_names", "(self, /)"),
    ("display", "(self, /)"),
    ("create_performance_figure", "(performance_detail, nstocks)"),
    ("upload", "(self, name=None, pelvar_charts=False)"),
    ("position_info", "(self, position)"),
    ("get_ndays_return", "(creturn, n)"),
    ("get_return", "(self, trade_at, stock_id, sdate, edate=None)"),
    ("get_trade_record", "(*args, **kwargs)"),
    ("display_pelvar_analysis", "(*args, **kwargs)"),
]


@pytest.fixture
def Report(report_module):
    return report_module.Report


@pytest.fixture
def bare_report(Report):
    """A report without the constructor's work, for calls that never reach a body."""
    report = object.__new__(Report)
    report.asset_type = "tw_stock"
    return report


def test_report_is_an_ordinary_class_made_by_type(Report):
    assert type(Report) is type
    assert Report.__bases__ == (object,)
    assert Report.__module__ == "velqor.report"
    assert Report.__qualname__ == Report.__name__ == "Report"
    assert Report.__doc__ is None
    assert not hasattr(Report, "__slots__")
    assert [name for name in vars(Report) if name in MEMBERS_IN_ORDER] == MEMBERS_IN_ORDER
    # No class-level data: everything else in the namespace is what type() adds itself.
    assert set(vars(Report)) - set(MEMBERS_IN_ORDER) == {"__module__", "__dict__", "__weakref__", "__doc__"}


def test_instances_keep_attributes_in_a_dict(bare_report):
    bare_report.anything = 1
    assert vars(bare_report) == {"asset_type": "tw_stock", "anything": 1}


def test_static_members_are_staticmethods_callable_without_an_instance(Report, bare_report):
    namespace = vars(Report)
    static = [name for name in MEMBERS_IN_ORDER if isinstance(namespace[name], staticmethod)]
    assert static == ["create_performance_figure", "get_ndays_return"]
    curve = pd.Series([1.0, 2.0, 3.0])
    assert Report.get_ndays_return(curve, 1) == pytest.approx(0.5)
    assert bare_report.get_ndays_return(creturn=curve, n=2) == pytest.approx(2.0)


def test_members_bind_as_methods(Report, bare_report):
    bound = bare_report.get_price
    assert inspect.ismethod(bound)
    assert bound.__self__ is bare_report and bound.__func__ is Report.get_price
    assert Report.get_price.__name__ == "get_price"
    assert Report.get_price.__qualname__ == "Report.get_price"


@pytest.mark.parametrize("name, text", SIGNATURES)
def test_inspect_shows_each_members_parameters_and_defaults(Report, name, text):
    assert str(inspect.signature(getattr(Report, name))) == text


def test_inspect_on_the_class_and_bound_methods_drops_self(Report, bare_report):
    assert str(inspect.signature(Report)) == "(creturn, position, fee_ratio, tax_ratio, trade_at, next_trading_date)"
    assert str(inspect.signature(bare_report.get_return)) == "(trade_at, stock_id, sdate, edate=None)"
    assert str(inspect.signature(bare_report.get_benchmark)) == "()"


@pytest.mark.parametrize("member", ["get_benchmark", "get_stock_names", "display"])
def test_single_argument_members_refuse_the_report_by_keyword(Report, bare_report, member):
    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'self'"):
        getattr(Report, member)(self=bare_report)


@pytest.mark.parametrize("call, message", [
    (lambda r: r.get_price(), r"^Report\.get_price\(\) missing 1 required positional argument: 'price_at'$"),
    (lambda r: r.get_return("close"),
     r"^Report\.get_return\(\) missing 2 required positional arguments: 'stock_id' and 'sdate'$"),
    (lambda r: r.get_price("close", True, 3),
     r"^Report\.get_price\(\) takes from 2 to 3 positional arguments but 4 were given$"),
    (lambda r: r.position_info(1, 2), r"^Report\.position_info\(\) takes 2 positional arguments but 3 were given$"),
    (lambda r: r.get_price("close", price_at="open"),
     r"^Report\.get_price\(\) got multiple values for argument 'price_at'$"),
    (lambda r: r.upload(nme="x"), r"^Report\.upload\(\) got an unexpected keyword argument 'nme'$"),
    (lambda r: type(r)(), r"^Report\.__init__\(\) missing 6 required positional arguments: 'creturn', "
                          r"'position', 'fee_ratio', 'tax_ratio', 'trade_at', and 'next_trading_date'$"),
])
def test_argument_errors_name_the_member(bare_report, call, message):
    with pytest.raises(TypeError, match=message):
        call(bare_report)
