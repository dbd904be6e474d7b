"""Report.create_performance_figure and Report.display: the four-row figure's
traces and layout, the numbers drawn, and display's outputs and its guard."""
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("plotly")
pytest.importorskip("ffn")

DATES = pd.bdate_range("2024-01-01", periods=30)

STRATEGY_TRACES = [
    # name, legend group, fill, line colour, x axis, y axis
    ("strategy", "performance", "tozeroy", None, "x", "y"),
    ("strategy - drawdown", "drawdown", "tozeroy", None, "x2", "y2"),
    ("strategy - month rolling return", "rolling performance", "tozeroy", None, "x3", "y3"),
]
BENCHMARK_TRACES = [
    ("benchmark", "performance", None, "gray", "x", "y"),
    ("benchmark - drawdown", "drawdown", None, "gray", "x2", "y2"),
    ("benchmark - month rolling return", "rolling performance", "tozeroy", "rgba(0,0,0,0.2)", "x3", "y3"),
]
NSTOCKS_TRACE = [("nstocks", None, "tozeroy", None, "x4", "y4")]


def trace_summary(fig):
    return [(t.name, t.legendgroup, t.fill, t.line.color, t.xaxis, t.yaxis) for t in fig.data]


@pytest.fixture
def curves():
    rng = np.random.default_rng(3)
    strategy = pd.Series(np.cumprod(1 + rng.normal(0, 0.02, len(DATES))), index=DATES)
    benchmark = pd.Series(np.cumprod(1 + rng.normal(0, 0.01, len(DATES))), index=DATES)
    return strategy, benchmark


@pytest.mark.parametrize("with_benchmark", [False, True])
def test_traces_in_order_with_their_rows_groups_and_numbers(report_module, curves, with_benchmark):
    strategy, benchmark = curves
    columns = {"strategy": strategy * 100}
    if with_benchmark:
        columns["benchmark"] = benchmark * 100
    detail = pd.DataFrame(columns)
    nstocks = pd.Series([3, 4, 0], index=DATES[[0, 10, 20]])
    fig = report_module.Report.create_performance_figure(detail, nstocks=nstocks)

    expected = STRATEGY_TRACES + (BENCHMARK_TRACES if with_benchmark else []) + NSTOCKS_TRACE
    assert trace_summary(fig) == expected
    by_name = {t.name: t for t in fig.data}
    for column in columns:
        values = columns[column]
        np.testing.assert_allclose(by_name[column].y, values / 100 - 1)
        drawdown = by_name[column + " - drawdown"].y
        np.testing.assert_allclose(drawdown, values / values.cummax() - 1)
        rolling = by_name[column + " - month rolling return"].y
        assert np.isnan(rolling[:20]).all()  # "month" is 20 rows, whatever the calendar
        np.testing.assert_allclose(rolling[20:], values.values[20:] / values.values[:-20] - 1)
    assert list(by_name["nstocks"].x) == list(DATES[[0, 10, 20]])  # the position table's dates
    assert list(by_name["nstocks"].y) == [3, 4, 0]


def test_layout_shares_one_date_axis_with_the_range_selector(report_module, curves):
    fig = report_module.Report.create_performance_figure(pd.DataFrame({"strategy": curves[0] * 100}),
                                                         pd.Series([1], index=DATES[:1]))
    layout = fig.layout
    assert (layout.height, layout.width) == (600, 800)
    assert layout.legend.bgcolor == "rgba(0,0,0,0)"
    assert (layout.margin.l, layout.margin.r, layout.margin.t, layout.margin.b) == (60, 20, 40, 20)
    assert layout.title.text is None
    buttons = [b.to_plotly_json() for b in layout.xaxis4.rangeselector.buttons]
    assert buttons == [
        {"count": 1, "label": "1m", "step": "month", "stepmode": "backward"},
        {"count": 6, "label": "6m", "step": "month", "stepmode": "backward"},
        {"count": 1, "label": "YTD", "step": "year", "stepmode": "todate"},
        {"count": 1, "label": "1y", "step": "year", "stepmode": "backward"},
        {"step": "all"},
    ]
    assert (layout.xaxis4.rangeselector.x, layout.xaxis4.rangeselector.y) == (0, 1)
    assert (layout.xaxis4.rangeslider.visible, layout.xaxis4.rangeslider.thickness) == (True, 0.1)
    assert layout.xaxis4.type == "date"
    assert [layout.yaxis.tickformat, layout.yaxis2.tickformat, layout.yaxis3.tickformat,
            layout.yaxis4.tickformat] == [",.0%", ",.0%", ",.0%", None]
    assert [layout.xaxis.matches, layout.xaxis2.matches, layout.xaxis3.matches] == ["x4"] * 3  # shared x
    heights = [d.domain[1] - d.domain[0] for d in (layout.yaxis, layout.yaxis2, layout.yaxis3, layout.yaxis4)]
    np.testing.assert_allclose(np.array(heights) / heights[1], [2, 1, 1, 1])


def test_a_table_without_strategy_raises(report_module):
    with pytest.raises(KeyError):
        report_module.Report.create_performance_figure(pd.DataFrame({"x": [100.0]}, index=DATES[:1]),
                                                       pd.Series([1], index=DATES[:1]))


def test_imports_run_as_import_statements_at_every_call(report_module, curves, report_imports):
    for _ in range(2):
        report_module.Report.create_performance_figure(pd.DataFrame({"strategy": curves[0] * 100}),
                                                       pd.Series([1], index=DATES[:1]))
    assert report_imports == [("plotly.subplots", ("make_subplots",), 0), ("plotly.graph_objs", None, 0)] * 2


@pytest.mark.parametrize("module", ["plotly.subplots", "plotly.graph_objs"])
def test_plotly_is_imported_at_every_call(report_module, curves, monkeypatch, module):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError):
        report_module.Report.create_performance_figure(pd.DataFrame({"strategy": curves[0] * 100}),
                                                       pd.Series([1], index=DATES[:1]))


# --- display -------------------------------------------------------------------------

@pytest.fixture
def shown(monkeypatch):
    """Replaces IPython's display; returns the list of what was shown."""
    ipython_display = pytest.importorskip("IPython.display")
    items = []
    monkeypatch.setattr(ipython_display, "display", items.append)
    return items


@pytest.fixture
def report(make_report):
    position = pd.DataFrame({"1101": [0.5, 0.5, 0.0], "2330": [0.5, np.nan, 0.0], "2454": [0.0, 0.5, 0.5]},
                            index=DATES[[0, 10, 25]])
    r = make_report(position)
    r.creturn = pd.Series(np.linspace(1.0, 1.3, len(DATES)), index=DATES)
    return r


def test_display_shows_the_figure_the_last_weights_and_the_last_date(report, shown):
    report.benchmark = pd.Series(np.linspace(2.0, 2.2, 25), index=DATES[5:]).reindex(DATES[:28])
    assert report.display() is None
    fig, weights, last_date = shown
    assert [t.name for t in fig.data] == [s[0] for s in STRATEGY_TRACES + BENCHMARK_TRACES + NSTOCKS_TRACE]
    # only dates where both curves have a value, both starting at 0 %
    assert list(fig.data[0].x) == list(DATES[5:28])
    assert fig.data[0].y[0] == 0 and fig.data[3].y[0] == 0
    np.testing.assert_allclose(fig.data[0].y[-1], report.creturn[DATES[27]] / report.creturn[DATES[5]] - 1)
    assert list(fig.data[-1].y) == [2, 3, 1]  # a missing weight counts as held
    assert weights.to_dict() == {"2454": 0.5}
    assert last_date == DATES[25]


def test_display_without_benchmark_draws_four_traces(report, shown, report_imports):
    report.display()
    assert report_imports == [("plotly.subplots", ("make_subplots",), 0), ("plotly.graph_objs", None, 0),
                              ("IPython.display", ("display",), 0)]
    assert [t.name for t in shown[0].data] == [s[0] for s in STRATEGY_TRACES + NSTOCKS_TRACE]


def test_display_lists_a_missing_weight_among_the_last_weights(report, shown):
    report.position.iloc[-1, 1] = np.nan
    report.display()
    weights = shown[1]
    assert list(weights.index) == ["2330", "2454"] and np.isnan(weights["2330"])


def test_a_bad_performance_table_is_raised(report, shown):
    report.benchmark = 5  # not a series
    with pytest.raises(AttributeError):
        report.display()
    assert shown == []


def test_failures_while_showing_are_dropped_but_keep_what_was_shown(report, monkeypatch):
    ipython_display = pytest.importorskip("IPython.display")
    shown = []

    def show_once(item):
        if shown:
            raise RuntimeError("second output fails")
        shown.append(item)

    monkeypatch.setattr(ipython_display, "display", show_once)
    assert report.display() is None
    assert len(shown) == 1  # the figure stays shown


def test_a_failing_figure_ends_in_silence(report, shown, capsys, monkeypatch, report_module):
    def broken(*args):
        raise GeneratorExit  # not derived from Exception: dropped as well

    monkeypatch.setattr(report_module.Report, "create_performance_figure", staticmethod(broken))
    assert report.display() is None
    assert shown == []
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("module", ["plotly.subplots", "IPython.display"])
def test_a_missing_library_ends_in_silence(report, shown, monkeypatch, module):
    monkeypatch.setitem(sys.modules, module, None)
    assert report.display() is None
    assert shown == []


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_interrupt_and_exit_pass_through_the_guard(report, monkeypatch, stop):
    ipython_display = pytest.importorskip("IPython.display")

    def interrupted(item):
        raise stop()

    monkeypatch.setattr(ipython_display, "display", interrupted)
    with pytest.raises(stop):
        report.display()
