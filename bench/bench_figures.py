"""The report's figures against plain Python scripts making the same plotly calls.

On the bundled sample market (generated into a temporary folder, 2,000 stocks x
ten years) a monthly top-100 momentum strategy gives over 5,000 completed
trades. Timed side by side, median of several interleaved runs:

- `Report.create_performance_figure` beside `plain_performance_figure`, a
  Python transcription making the same calls on the same performance table;
- `Report.display_pelvar_analysis` with `plot_data` beside `plain_dashboard` on
  the same trade record table and edge-ratio records; without `plot_data` (the
  trade record built inside) beside `get_trade_record` + `plain_dashboard`;
- the fastest idiomatic form of each figure: the same traces and shapes given
  to plotly in one `add_traces` / `update_layout` call each, not one by one;
- writing each figure to HTML, with plotly.js embedded and without it.

Each pair is checked to draw the same figure (equal JSON) before it is timed.

    python bench/bench_figures.py [--repeat 7] [--top 100]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time


# ---------------------------------------------------------------------------
# Plain Python: the same plotly calls, written as a user would

def plain_performance_figure(performance_detail, nstocks):
    from plotly.subplots import make_subplots
    import plotly.graph_objs as go

    def diff(s, period):
        return s / s.shift(period) - 1

    drawdowns = performance_detail.to_drawdown_series()
    fig = go.Figure(make_subplots(rows=4, cols=1, shared_xaxes=True, row_heights=[2, 1, 1, 1]))
    fig.add_scatter(x=performance_detail.index, y=performance_detail["strategy"] / 100 - 1, name="strategy",
                    row=1, col=1, legendgroup="performance", fill="tozeroy")
    fig.add_scatter(x=drawdowns.index, y=drawdowns["strategy"], name="strategy - drawdown", row=2, col=1,
                    legendgroup="drawdown", fill="tozeroy")
    fig.add_scatter(x=performance_detail.index, y=diff(performance_detail["strategy"], 20),
                    name="strategy - month rolling return", row=3, col=1, legendgroup="rolling performance",
                    fill="tozeroy")
    if "benchmark" in performance_detail.columns:
        fig.add_scatter(x=performance_detail.index, y=performance_detail["benchmark"] / 100 - 1, name="benchmark",
                        row=1, col=1, legendgroup="performance", line=dict(color="gray"))
        fig.add_scatter(x=drawdowns.index, y=drawdowns["benchmark"], name="benchmark - drawdown", row=2, col=1,
                        legendgroup="drawdown", line=dict(color="gray"))
        fig.add_scatter(x=performance_detail.index, y=diff(performance_detail["benchmark"], 20),
                        name="benchmark - month rolling return", row=3, col=1, legendgroup="rolling performance",
                        fill="tozeroy", line=dict(color="rgba(0,0,0,0.2)"))
    fig.add_scatter(x=nstocks.index, y=nstocks, name="nstocks", row=4, col=1, fill="tozeroy")
    fig.update_layout(legend=dict(bgcolor="rgba(0,0,0,0)"), margin=dict(l=60, r=20, t=40, b=20), height=600,
                      width=800, xaxis4=range_axis(), yaxis=dict(tickformat=",.0%"),
                      yaxis2=dict(tickformat=",.0%"), yaxis3=dict(tickformat=",.0%"))
    return fig


def range_axis():
    return dict(rangeselector=dict(buttons=[
        dict(count=1, label="1m", step="month", stepmode="backward"),
        dict(count=6, label="6m", step="month", stepmode="backward"),
        dict(count=1, label="YTD", step="year", stepmode="todate"),
        dict(count=1, label="1y", step="year", stepmode="backward"),
        dict(step="all")], x=0, y=1), rangeslider=dict(visible=True, thickness=0.1), type="date")


SPECS = [[{"colspan": 6}, None, None, None, None, None],
         [{"colspan": 2, "secondary_y": True}, None, {"colspan": 2}, None, {"colspan": 2}, None],
         [{"colspan": 2}, None, {"colspan": 2}, None, {"colspan": 2}, None],
         [{"colspan": 2}, None, {"colspan": 2}, None, {"colspan": 2}, None],
         [{"colspan": 3}, None, None, {"colspan": 3}, None, None],
         [{"colspan": 6}, None, None, None, None, None]]
TITLES = ["Return Hist", "Edge Ratio", "B_MFE/MAE", "G_MFE/MAE", "MAE/Return", "B_MFE/Return", "G_MFE/Return",
          "MAE Distplot", "B_MFE Distplot", "G_MFE Distplot", "MDD Distplot", "MDD/G_MFE", "Ratio Violin"]
AXIS_TITLES = dict(
    yaxis=dict(title="count"), yaxis2=dict(title="edge ratio", showgrid=False), yaxis3=dict(title="volatility"),
    yaxis4=dict(title="b_mfe(%)"), yaxis5=dict(title="g_mfe(%)"), yaxis6=dict(title="mae(%)"),
    yaxis7=dict(title="b_mfe(%)"), yaxis8=dict(title="g_mfe(%)"), yaxis13=dict(title="mdd(%)"),
    yaxis14=dict(title="return(%)"), xaxis=dict(title="return(%)"), xaxis2=dict(title="time_scale"),
    xaxis3=dict(title="mae(%)"), xaxis4=dict(title="mae(%)"), xaxis5=dict(title="return(%)"),
    xaxis6=dict(title="return(%)"), xaxis7=dict(title="return(%)"), xaxis8=dict(title="mae(%)"),
    xaxis9=dict(title="b_mfe(%)"), xaxis10=dict(title="g_mfe(%)"), xaxis11=dict(title="mdd(%)"),
    xaxis12=dict(title="g_mfe(%)"))


def plain_dashboard(trade_record, edge_ratio_series, stop_loss, take_profit, batched=False):
    """The dashboard's calls in Python. `batched`: every trace, line and shape is
    collected and handed to plotly in one call per kind (the fast idiom)."""
    import pandas as pd
    import plotly.express as px
    import plotly.figure_factory as ff
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    trade_record = trade_record.dropna()
    edge_ratio_series = pd.DataFrame(edge_ratio_series)
    stop_loss = abs(stop_loss) * 100
    take_profit = abs(take_profit) * 100
    colors = ["#69b0ea", "#F66095"]
    trade_record = trade_record.assign(profit_loss=trade_record["return"].apply(lambda s: "profit" if s > 0 else "loss"),
                                       size=trade_record["return"].abs())
    fig = make_subplots(rows=6, cols=6, specs=SPECS, vertical_spacing=0.06, horizontal_spacing=0.1,
                        subplot_titles=TITLES)

    def set_f_data_color(fig_data, color_set=None):
        color_set = colors if color_set is None else color_set
        fig_data["marker"]["color"] = color_set[1] if fig_data["legendgroup"] == "loss" else color_set[0]
        return fig_data

    pending = []  # (trace, row, col, secondary_y) when batched

    def add(trace, row, col, secondary_y=None):
        if batched:
            pending.append((trace, row, col, secondary_y))
        elif secondary_y:
            fig.add_trace(trace, row=row, col=col, secondary_y=True)
        else:
            fig.add_trace(trace, row=row, col=col)

    def add_all(figure, row, col, recolour=True):
        for trace in figure.data:
            add(set_f_data_color(trace) if recolour else trace, row, col)

    def flush():
        # Lines go only to subplots that already hold traces: add those first.
        if pending:
            add_pending(fig, pending)
            del pending[:]

    def vline(x, color, position, prefix, row, col):
        flush()
        fig.add_vline(x=x, line_width=3, line_dash="dash", line_color=color, annotation_position=position,
                      annotation_text=prefix + str(x), row=row, col=col)

    shapes = []

    def rect(x0, y0, x1, y1, row, col):
        spec = dict(type="rect", x0=x0, y0=y0, x1=x1, y1=y1, line=dict(color="#55701c", width=2),
                    fillcolor="PaleTurquoise", opacity=0.5)
        if batched:
            shapes.append((spec, row, col))
        else:
            fig.add_shape(row=row, col=col, **spec)

    def aux_line(end_x, end_y, row, col):
        add(go.Scatter(x=[0, end_x], y=[0, end_y], mode="lines", name="aux_line"), row, col)

    add_all(px.histogram(trade_record, x="return", color="profit_loss"), 1, 1)
    return_mean = round(trade_record["return"].mean(), 2)
    win_ratio = round(sum(trade_record["profit_loss"] == "profit") / len(trade_record["profit_loss"]) * 100, 2)
    vline(return_mean, "green", "top left", "avg_return:", 1, 1)
    vline(win_ratio, "purple", "top right", "win_ratio:", 1, 1)
    if edge_ratio_series.empty is False:
        bars = px.bar(edge_ratio_series, x="time_scale", y="mean_edge_ratio")
        atr = px.line(edge_ratio_series, x="time_scale", y="mean_atr")
        add_all(bars, 2, 1)
        for trace in atr.data:
            add(trace, 2, 1, secondary_y=True)
        flush()
        fig.add_hline(y=1, line_width=3, line_color="orange", annotation_text="benchmark", row=2, col=1)
    for col in (3, 5):
        rect(0, 0, stop_loss, take_profit, 2, col)
    for row, col, x, y, hover in [(2, 3, "mae_return", "b_mfe_return", ["stock_id", "return", "category"]),
                                  (2, 5, "mae_return", "g_mfe_return", ["stock_id", "return", "category"]),
                                  (3, 1, "return", "mae_return", ["stock_id", "category"]),
                                  (3, 3, "return", "b_mfe_return", ["stock_id", "category"]),
                                  (3, 5, "return", "g_mfe_return", ["stock_id", "category"])]:
        add_all(px.scatter(trade_record, x=x, y=y, color="profit_loss", size="size", hover_data=hover), row, col)
    for n in (1, 3, 5):
        max_return, min_return = trade_record["return"].max(), trade_record["return"].min()
        if n == 1:
            x0, x1, y1, end_x, end_y = -stop_loss, max_return, stop_loss, min_return, abs(min_return)
        else:
            x0, x1, y1, end_x, end_y = min_return, take_profit, take_profit, max_return, max_return
        aux_line(end_x * 1.1, end_y * 1.1, 3, n)
        rect(x0, 0, x1, y1, 3, n)
    win_df = trade_record[trade_record["profit_loss"] == "profit"]
    loss_df = trade_record[trade_record["profit_loss"] == "loss"]
    group_labels = ["profit", "loss"]
    for col, name in ((1, "mae_return"), (3, "b_mfe_return"), (5, "g_mfe_return")):
        add_all(ff.create_distplot([win_df[name].values, loss_df[name].values], group_labels, bin_size=2,
                                   colors=colors), 4, col, recolour=False)
    for col, name in ((1, "mae_return"), (3, "b_mfe_return"), (5, "g_mfe_return")):
        vline(round(trade_record[name].mean(), 2), "purple", "top right", "mean:", 4, col)
    add_all(ff.create_distplot([win_df["mdd"].values, loss_df["mdd"].values], group_labels, bin_size=2,
                               colors=colors), 5, 1, recolour=False)
    vline(round(trade_record["mdd"].mean(), 2), "purple", "top right", "mdd_mean:", 5, 1)
    add_all(px.scatter(trade_record, x="g_mfe_return", y="mdd", color="profit_loss", size="size",
                       hover_data=["stock_id", "return", "category"]), 5, 4)
    aux_line_end = trade_record["g_mfe_return"].max()
    aux_line(aux_line_end * 1.01, aux_line_end * 1.01, 5, 4)
    tr_melt_df = pd.melt(trade_record, id_vars=["entry_sig_date", "exit_sig_date", "stock_id", "profit_loss"],
                         value_vars=["return", "mae_return", "b_mfe_return", "g_mfe_return", "mdd"])
    for group, color in (("profit", "#69b0ea"), ("loss", "#F66095")):
        rows = tr_melt_df[tr_melt_df["profit_loss"] == group]
        add(go.Violin(x=rows["variable"], y=rows["value"], line_color=color, legendgroup=group, scalegroup=group,
                      name=group, box_visible=True, meanline_visible=True, fillcolor=color, opacity=0.6), 6, 1)
    if batched:
        flush()
        place_shapes(fig, shapes)
    fig.update_layout(height=1750, width=1350, violinmode="group", title_text="MAE/MFE Analysis", **AXIS_TITLES)
    return fig


def add_pending(fig, pending):
    """The collected traces in their order: one add_traces call per run of
    primary-axis traces."""
    run = []
    for trace, row, col, secondary_y in pending + [(None, None, None, True)]:
        if secondary_y:
            if run:
                fig.add_traces([t for t, _, _ in run], rows=[r for _, r, _ in run], cols=[c for _, _, c in run])
                run = []
            if trace is not None:
                fig.add_trace(trace, row=row, col=col, secondary_y=True)
        else:
            run.append((trace, row, col))


def place_shapes(fig, shapes):
    """The rectangles in one update_layout call (after the lines: the order of
    the shapes differs from the one-by-one form, their content does not)."""
    refs = {}
    for _, row, col in shapes:
        if (row, col) not in refs:
            axes = fig.get_subplot(row, col)
            refs[(row, col)] = (axes.xaxis.plotly_name.replace("axis", ""), axes.yaxis.plotly_name.replace("axis", ""))
    fig.update_layout(shapes=list(fig.layout.shapes) + [
        dict(spec, xref=refs[(row, col)][0], yref=refs[(row, col)][1]) for spec, row, col in shapes])


# ---------------------------------------------------------------------------
# Timing

def median_seconds(call, repeat):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def interleaved_medians(calls, repeat):
    """Median seconds of each call, the calls taking turns (and turns about who goes
    first) so that a slow spell of the shared machine falls on all of them."""
    times = [[] for _ in calls]
    for round_ in range(repeat):
        for k in range(len(calls)):
            i = (k + round_) % len(calls)
            started = time.perf_counter()
            calls[i]()
            times[i].append(time.perf_counter() - started)
    return [statistics.median(t) for t in times]


def same_figure(a, b):
    return a.to_json() == b.to_json()


def same_content(a, b):
    """Equal traces and layout, shapes compared as sets (the batched form reorders them)."""
    ja, jb = a.to_plotly_json(), b.to_plotly_json()
    key = lambda s: sorted(s.items(), key=str)
    sa, sb = ja["layout"].pop("shapes", []), jb["layout"].pop("shapes", [])
    import plotly.io as pio
    return (pio.to_json(ja) == pio.to_json(jb)
            and sorted(map(str, map(key, sa))) == sorted(map(str, map(key, sb))))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--top", type=int, default=100, help="stocks held by the strategy (default 100)")
    args = parser.parse_args(argv)

    import pandas as pd
    from velqor import data, driver, sample_market
    from velqor.demo import momentum_position

    folder = tempfile.mkdtemp(prefix="velqor-bench-figures-")
    started = time.perf_counter()
    sample_market.generate_market(folder)
    os.environ[data.DATA_DIR_SETTING] = folder
    close = data.get("etl:adj_close")
    print("sample market: %d stocks x %d dates, generated in %.1f s"
          % (close.shape[1], close.shape[0], time.perf_counter() - started))
    report = driver.backtest(momentum_position(close, args.top), trade_at="close", stop_loss=0.1)
    trade_record, records = report.get_trade_record(edge_ratio_series=True)
    print("strategy: monthly top-%d momentum, stop-loss 10 %%: %d completed trades (%d complete rows)"
          % (args.top, len(trade_record), len(trade_record.dropna())))
    if len(trade_record) < 5000:
        print("note: fewer than 5,000 trades; raise --top")

    benchmark = report.get_benchmark()
    detail = pd.DataFrame({"strategy": report.creturn, "benchmark": benchmark.dropna()}).dropna().rebase()
    nstocks = (report.position != 0).sum(axis=1)
    plot_data = (trade_record, records)
    dashboard_args = dict(stop_loss=0.1, take_profit=0.2)

    ours_perf = report.create_performance_figure(detail, nstocks)
    ours_dash = report.display_pelvar_analysis(plot_data, **dashboard_args)
    checks = [
        ("performance figure, plain", same_figure(ours_perf, plain_performance_figure(detail, nstocks))),
        ("dashboard, plain", same_figure(ours_dash, plain_dashboard(trade_record, records, 0.1, 0.2))),
        ("dashboard, batched", same_content(ours_dash, plain_dashboard(trade_record, records, 0.1, 0.2, True))),
    ]
    for name, same in checks:
        print("same figure (%s): %s" % (name, "yes" if same else "NO"))
    if not all(same for _, same in checks):
        return 1

    rows = [
        ("create_performance_figure",
         lambda: report.create_performance_figure(detail, nstocks),
         lambda: plain_performance_figure(detail, nstocks), None),
        ("display_pelvar_analysis(plot_data)",
         lambda: report.display_pelvar_analysis(plot_data, **dashboard_args),
         lambda: plain_dashboard(trade_record, records, 0.1, 0.2),
         lambda: plain_dashboard(trade_record, records, 0.1, 0.2, batched=True)),
        ("display_pelvar_analysis(edge_ratio=True)",
         lambda: report.display_pelvar_analysis(edge_ratio=True, **dashboard_args),
         lambda: plain_dashboard(*report.get_trade_record(edge_ratio_series=True), 0.1, 0.2),
         lambda: plain_dashboard(*report.get_trade_record(edge_ratio_series=True), 0.1, 0.2, batched=True)),
    ]
    print("\nmedian of %d runs, seconds (CPython %s)" % (args.repeat, sys.version.split()[0]))
    print("%-42s %9s %9s %7s %9s %7s" % ("", "velqor", "plain", "ratio", "batched", "ratio"))
    for name, ours, plain, batched in rows:
        medians = interleaved_medians([c for c in (ours, plain, batched) if c], args.repeat)
        t_ours, t_plain, t_batched = (medians + [None])[:3]
        print("%-42s %9.3f %9.3f %7.2f %9s %7s" % (
            name, t_ours, t_plain, t_ours / t_plain,
            "%.3f" % t_batched if batched else "-", "%.2f" % (t_ours / t_batched) if batched else "-"))

    out = tempfile.mkdtemp(prefix="velqor-bench-html-")
    print("\nwriting HTML (median of %d runs)" % args.repeat)
    print("%-22s %-14s %9s %12s" % ("figure", "plotly.js", "seconds", "bytes"))
    for name, figure in (("performance.html", ours_perf), ("mae_mfe.html", ours_dash)):
        for label, include in (("embedded", True), ("not included", False)):
            path = os.path.join(out, ("" if include else "nojs-") + name)
            seconds = median_seconds(lambda: figure.write_html(path, include_plotlyjs=include, full_html=True),
                                     args.repeat)
            print("%-22s %-14s %9.3f %12s" % (name, label, seconds, "{:,}".format(os.path.getsize(path))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
