"""Report.display_pelvar_analysis: the MAE/MFE dashboard's panels, shapes, lines
and layout on hand-made trade tables, its input paths and its logged failures."""
import sys
import types

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("plotly")
pytest.importorskip("scipy")  # plotly's create_distplot

PROFIT, LOSS = "#69b0ea", "#F66095"
TITLES = ["Return Hist", "Edge Ratio", "B_MFE/MAE", "G_MFE/MAE", "MAE/Return", "B_MFE/Return", "G_MFE/Return",
          "MAE Distplot", "B_MFE Distplot", "G_MFE Distplot", "MDD Distplot", "MDD/G_MFE", "Ratio Violin"]
AXIS_TITLES = {
    "yaxis": "count", "yaxis2": "edge ratio", "yaxis3": "volatility", "yaxis4": "b_mfe(%)", "yaxis5": "g_mfe(%)",
    "yaxis6": "mae(%)", "yaxis7": "b_mfe(%)", "yaxis8": "g_mfe(%)", "yaxis13": "mdd(%)", "yaxis14": "return(%)",
    "xaxis": "return(%)", "xaxis2": "time_scale", "xaxis3": "mae(%)", "xaxis4": "mae(%)", "xaxis5": "return(%)",
    "xaxis6": "return(%)", "xaxis7": "return(%)", "xaxis8": "mae(%)", "xaxis9": "b_mfe(%)", "xaxis10": "g_mfe(%)",
    "xaxis11": "mdd(%)", "xaxis12": "g_mfe(%)",
}


def trade_table(returns, mae=None, stock_ids=None):
    """A trade record table (the columns the dashboard reads, and a few it does not)."""
    n = len(returns)
    returns = np.asarray(returns, dtype=float)
    rng = np.random.default_rng(n)
    mae = np.abs(rng.normal(5, 3, n)) if mae is None else np.asarray(mae, dtype=float)
    dates = pd.bdate_range("2024-01-01", periods=n + 5)
    return pd.DataFrame({
        "entry_sig_date": dates[:n], "exit_sig_date": dates[5:],
        "stock_id": stock_ids or ["%d name" % (1101 + i) for i in range(n)],
        "market": "sii", "category": ["cement", "chips"] * (n // 2) + ["cement"] * (n % 2),
        "return": returns, "mae_return": mae,
        "b_mfe_return": np.maximum(returns, 0) + rng.uniform(0, 4, n),
        "g_mfe_return": np.maximum(returns, 0) + rng.uniform(4, 8, n),
        "mdd": rng.uniform(1, 15, n), "position": 0.1, "period": 5,
    })


@pytest.fixture
def logged(report_module, monkeypatch):
    """Replaces the module's logger; returns the list of what `error` received."""
    errors = []

    class Logger:
        def error(self, *args, **kwargs):
            errors.append((args, kwargs))

    monkeypatch.setattr(report_module, "logger", Logger())
    return errors


@pytest.fixture
def report(make_report, install_data):
    # No data set at all: a call of get_trade_record would fail and log.
    install_data({})
    position = pd.DataFrame({"1101": [0.5, 0.0]}, index=pd.bdate_range("2024-01-01", periods=2))
    return make_report(position)


def panel(fig, xaxis):
    return [t for t in fig.data if t.xaxis == xaxis]


def shape_boxes(fig):
    return [(s.xref, s.yref, s.x0, s.y0, s.x1, s.y1) for s in fig.layout.shapes if s.type == "rect"]


def test_worked_case_of_the_exit_boxes_and_guides(report, logged):
    table = trade_table([12.0, -3.0, 7.0, -6.5, 1.5, 4.0])
    fig = report.display_pelvar_analysis(plot_data=(table, None), stop_loss=-0.08, take_profit=0.2)
    assert logged == []
    assert shape_boxes(fig) == [
        ("x3", "y4", 0, 0, 8.0, 20.0), ("x4", "y5", 0, 0, 8.0, 20.0),
        ("x5", "y6", -8.0, 0, 12.0, 8.0), ("x6", "y7", -6.5, 0, 20.0, 20.0), ("x7", "y8", -6.5, 0, 20.0, 20.0),
    ]
    for box in [s for s in fig.layout.shapes if s.type == "rect"]:
        assert (box.line.color, box.line.width, box.fillcolor, box.opacity) == ("#55701c", 2, "PaleTurquoise", 0.5)
    aux = [(t.xaxis, list(t.x), list(t.y)) for t in fig.data if t.name == "aux_line"]
    g_mfe_end = table["g_mfe_return"].max() * 1.01
    np.testing.assert_allclose([end for _, x, y in aux for end in (x[1], y[1])],
                               [-6.5 * 1.1, 6.5 * 1.1, 12 * 1.1, 12 * 1.1, 12 * 1.1, 12 * 1.1, g_mfe_end, g_mfe_end])
    assert [a[0] for a in aux] == ["x5", "x6", "x7", "x12"]
    assert all(x[0] == 0 and y[0] == 0 for _, x, y in aux)


def test_win_ratio_line_stands_at_the_win_percentage_and_means_at_two_decimals(report, logged):
    # six winners in eight (the distribution panels need two trades of each kind)
    table = trade_table([10.0, 20.0, 5.0, -4.0, 6.0, 7.0, -2.0, 2.0], mae=[1.0, 2.0, 3.0, 4.125, 1, 1, 1, 1])
    fig = report.display_pelvar_analysis((table, None))
    lines = {s.x0: (s.xref, s.line.color, s.line.width, s.line.dash) for s in fig.layout.shapes
             if s.type == "line" and s.x0 == s.x1}
    assert lines[75.0] == ("x", "purple", 3, "dash")
    assert lines[5.5] == ("x", "green", 3, "dash")  # mean return
    texts = [a.text for a in fig.layout.annotations][len(TITLES):]
    assert texts[:2] == ["avg_return:5.5", "win_ratio:75.0"]
    assert texts[2] == "mean:1.77"  # mean MAE 1.765625 to 2 decimals, winners and losers together
    assert texts[5] == "mdd_mean:%s" % round(table["mdd"].mean(), 2)
    assert [a.text for a in fig.layout.annotations][:len(TITLES)] == TITLES


def test_a_zero_return_is_a_loss_with_marker_size_zero(report, logged, report_imports):
    table = trade_table([0.0, 3.0, -2.0, 4.0])
    fig = report.display_pelvar_analysis((table, None))
    assert report_imports == [("plotly.express", None, 0), ("plotly.figure_factory", None, 0),
                              ("plotly.graph_objects", None, 0), ("plotly.subplots", ("make_subplots",), 0)]
    scatter = {t.legendgroup: t for t in panel(fig, "x5") if t.name != "aux_line"}  # MAE/Return
    assert list(scatter["loss"].x) == [0.0, -2.0] and list(scatter["loss"].marker.size) == [0.0, 2.0]
    assert scatter["loss"].marker.color == LOSS and scatter["profit"].marker.color == PROFIT


def test_default_call_panels_in_order(report, logged):
    fig = report.display_pelvar_analysis((trade_table([-1.0, 5.0, 2.0, -3.0]), None))
    summary = [(t.type, t.legendgroup or t.name, t.xaxis, t.yaxis) for t in fig.data]
    express = lambda kind, x, y: [(kind, "loss", x, y), (kind, "profit", x, y)]  # first row is a loss
    distplot = lambda x, y: [(k, g, x, y) for k in ("histogram", "scatter", "scatter") for g in ("profit", "loss")]
    assert summary == (
        express("histogram", "x", "y")
        + express("scatter", "x3", "y4") + express("scatter", "x4", "y5") + express("scatter", "x5", "y6")
        + express("scatter", "x6", "y7") + express("scatter", "x7", "y8")
        + [("scatter", "aux_line", "x5", "y6"), ("scatter", "aux_line", "x6", "y7"),
           ("scatter", "aux_line", "x7", "y8")]
        + distplot("x8", "y9") + distplot("x9", "y10") + distplot("x10", "y11") + distplot("x11", "y12")
        + express("scatter", "x12", "y13") + [("scatter", "aux_line", "x12", "y13")]
        + [("violin", "profit", "x13", "y14"), ("violin", "loss", "x13", "y14")])
    # the Edge Ratio cell stays empty; degenerate boxes at the origin
    assert panel(fig, "x2") == [] and not [s for s in fig.layout.shapes if s.type == "line" and s.y0 == s.y1]
    assert shape_boxes(fig)[:2] == [("x3", "y4", 0, 0, 0, 0), ("x4", "y5", 0, 0, 0, 0)]
    for trace in fig.data:
        if trace.type in ("histogram", "scatter") and trace.name != "aux_line" and trace.xaxis not in (
                "x8", "x9", "x10", "x11"):
            assert trace.marker.color == {"profit": PROFIT, "loss": LOSS}[trace.legendgroup]
    violins = panel(fig, "x13")
    assert [(v.name, v.scalegroup, v.line.color, v.fillcolor, v.opacity, v.box.visible, v.meanline.visible)
            for v in violins] == [("profit", "profit", PROFIT, PROFIT, 0.6, True, True),
                                  ("loss", "loss", LOSS, LOSS, 0.6, True, True)]
    assert list(violins[0].x) == ["return"] * 2 + ["mae_return"] * 2 + ["b_mfe_return"] * 2 + [
        "g_mfe_return"] * 2 + ["mdd"] * 2
    layout = fig.layout
    assert (layout.height, layout.width, layout.violinmode, layout.title.text) == (
        1750, 1350, "group", "MAE/MFE Analysis")
    assert {key: layout[key].title.text for key in AXIS_TITLES} == AXIS_TITLES
    assert layout.yaxis2.showgrid is False
    assert [layout[k].title.text for k in ("yaxis9", "yaxis10", "yaxis11", "yaxis12", "xaxis13")] == [None] * 5


def test_edge_ratio_records_draw_bars_the_atr_line_and_the_benchmark(report, logged):
    records = [{"time_scale": t, "mean_edge_ratio": 1 + t / 10, "mean_atr": t / 5} for t in range(2, 40, 3)]
    fig = report.display_pelvar_analysis((trade_table([5.0, -1.0, 2.0, -3.0]), records))
    bars, line = panel(fig, "x2")
    assert (bars.type, bars.yaxis, bars.marker.color, len(bars.x)) == ("bar", "y2", PROFIT, 13)
    assert (line.type, line.yaxis, list(line.y)) == ("scatter", "y3", [r["mean_atr"] for r in records])
    hline = [s for s in fig.layout.shapes if s.type == "line" and s.y0 == s.y1]
    assert [(s.y0, s.line.color, s.line.width, s.line.dash, s.yref) for s in hline] == [(1, "orange", 3, None, "y2")]
    assert [a.text for a in fig.layout.annotations if a.text == "benchmark"] == ["benchmark"]


def test_incomplete_rows_are_left_out_and_the_callers_table_is_unchanged(report, logged):
    table = trade_table([5.0, -1.0, 8.0, -2.0, 6.0])
    table.loc[2, "category"] = None  # a stock absent from the categories table
    before = table.copy()
    fig = report.display_pelvar_analysis(plot_data=[table, None], edge_ratio=True, atr_freq=-1)
    pd.testing.assert_frame_equal(table, before)
    hist = {t.legendgroup: list(t.x) for t in panel(fig, "x")}
    assert hist == {"profit": [5.0, 6.0], "loss": [-1.0, -2.0]}
    assert [a.text for a in fig.layout.annotations][len(TITLES) + 1] == "win_ratio:50.0"


def test_without_plot_data_the_trade_record_is_built_once(report, logged, report_module, monkeypatch):
    calls = []
    table = trade_table([4.0, -2.0, 3.0, -1.0])

    def get_trade_record(self, **kwargs):
        calls.append(kwargs)
        return table, [{"time_scale": 5, "mean_edge_ratio": 1.2, "mean_atr": 3.0}]

    monkeypatch.setattr(report_module.Report, "get_trade_record", get_trade_record)
    fig = report.display_pelvar_analysis(None, 0.1, 0.2, True, [5], 9)
    assert calls == [{"edge_ratio_time_range": [5], "edge_ratio_series": True, "atr_freq": 9}]
    assert len(panel(fig, "x2")) == 2


@pytest.mark.parametrize("plot_data, error", [
    (None, KeyError),                                        # no data set: get_trade_record fails
    ((1, 2, 3), ValueError),                                 # not a pair
    ((trade_table([]), None), ZeroDivisionError),            # no rows
    ((trade_table([np.nan, np.nan]), None), ZeroDivisionError),  # no complete row
    ((trade_table([1.0, -1.0, 2.0, -2.0]).drop(columns="mdd"), None), KeyError),  # a column missing
])
def test_failures_are_logged_and_give_none(report, logged, plot_data, error):
    assert report.display_pelvar_analysis(plot_data) is None
    [(args, kwargs)] = logged
    assert len(args) == 1 and isinstance(args[0], error) and kwargs == {}


def test_no_completed_trade_is_logged(make_report, logged, small_market):
    position = pd.DataFrame({"1101": [0.5, 0.5]}, index=pd.bdate_range("2024-06-03", periods=2))
    assert make_report(position).display_pelvar_analysis() is None
    assert isinstance(logged[0][0][0], KeyError)


def test_interrupt_passes_through_the_guard(report, logged):
    class Interrupting:
        def __iter__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        report.display_pelvar_analysis(Interrupting())
    assert logged == []


def test_crypto_report_is_refused_before_anything_runs(make_report, install_data, logged):
    data = install_data({})
    position = pd.DataFrame({"BTCUSDT": [1.0, 0.0]}, index=pd.bdate_range("2024-01-01", periods=2))
    with pytest.raises(Exception, match=r"^Report\.display_pelvar_analysis for crypto is not implemented"):
        make_report(position).display_pelvar_analysis((trade_table([1.0]), None))
    assert data.keys == [] and logged == []


@pytest.mark.parametrize("module, replacement", [
    ("plotly.express", None), ("plotly.figure_factory", None), ("plotly.graph_objects", None),
    ("plotly.subplots", None),
    ("plotly.subplots", types.ModuleType("plotly.subplots")),  # without make_subplots
])
def test_a_failing_plotly_import_is_raised_not_logged(report, logged, monkeypatch, module, replacement):
    monkeypatch.setitem(sys.modules, module, replacement)
    with pytest.raises(ImportError):
        report.display_pelvar_analysis((trade_table([1.0, -1.0, 2.0, -2.0]), None))
    assert logged == []


def test_the_logger_is_looked_up_when_the_error_comes(report, report_module, monkeypatch):
    monkeypatch.setattr(report_module, "logger", object())  # no error(): that failure reaches the caller
    with pytest.raises(AttributeError, match="error"):
        report.display_pelvar_analysis((1, 2, 3))


def test_the_label_function_is_the_methods_own_lambda(report, logged):
    seen = []

    class RecordingSeries(pd.Series):
        @property
        def _constructor(self):
            return RecordingSeries

        def apply(self, func, *args, **kwargs):
            seen.append(func)
            return super().apply(func, *args, **kwargs)

    class RecordingFrame(pd.DataFrame):
        @property
        def _constructor(self):
            return RecordingFrame

        @property
        def _constructor_sliced(self):
            return RecordingSeries

    assert report.display_pelvar_analysis((RecordingFrame(trade_table([1.0, -1.0, 2.0, -2.0])), None)) is not None
    [label] = seen
    assert (label.__name__, label.__qualname__) == ("<lambda>", "Report.display_pelvar_analysis.<locals>.<lambda>")
    assert [label(v) for v in (0.01, 0, -0.0, -3)] == ["profit", "loss", "loss", "loss"]
