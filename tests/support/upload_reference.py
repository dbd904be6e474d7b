"""The report document of an upload, computed step by step in plain pandas and
ffn as a slow, literal reference for Report.upload."""
import json

import pandas as pd

NDAYS = (1, 5, 10, 20, 60)


def reference_drawdowns(details):
    if details is None:  # a curve that never falls
        return {}
    longest = details.sort_values("Length").iloc[-5:].copy()
    for column in ("Start", "End"):
        longest[column] = [str(value).split(" ")[0] for value in longest[column]]
    return longest.set_index("Start").to_dict("index")


def reference_document(report, dashboard_html=None):
    creturn = report.creturn
    s = creturn.resample("1d").last().calc_stats()
    s.set_riskfree_rate(0.02)
    stats = s.stats.to_dict()
    stats["start"] = stats["start"].strftime("%Y-%m-%d")
    stats["end"] = stats["end"].strftime("%Y-%m-%d")
    curve = creturn.resample("1d").last() if report.asset_type == "crypto" else creturn
    rebased = curve.ffill().dropna().rebase()
    benchmark = report.get_benchmark().dropna().reindex(creturn.index, method="ffill").ffill().rebase()
    return {
        "drawdown_details": reference_drawdowns(s.drawdown_details),
        "stats": stats,
        "returns": {"time": list(rebased.index.astype(str)), "value": [float(v) for v in rebased.values]},
        "benchmark": [float(v) for v in benchmark.values],
        "ndays_return": {n: rebased.iloc[-1] / rebased.iloc[-1 - n] - 1 for n in NDAYS},
        "return_table": s.return_table.transpose().to_dict(),
        "fee_ratio": report.fee_ratio,
        "tax_ratio": report.tax_ratio,
        "trade_at": report.trade_at,
        "asset_type": report.asset_type,
        "pelvar_plotly_html": dashboard_html,
        "update_date": report.update_date.strftime("%Y-%m-%d"),
        "last_trading_date": report.last_trading_date.strftime("%Y-%m-%d"),
        "next_trading_date": report.next_trading_date.strftime("%Y-%m-%d"),
        "position": report.position_info(report.position),
        "public_performance": False,
        "public_code": False,
        "public_position": False,
    }


def reference_text(report, dashboard_html=None):
    return json.dumps(reference_document(report, dashboard_html))


def leading_gap_report(report, rows):
    """The same report with its first `rows` curve values missing."""
    creturn = report.creturn.copy()
    creturn.iloc[:rows] = float("nan")
    return type(report)(creturn, report.position, report.fee_ratio, report.tax_ratio, report.trade_at,
                        report.next_trading_date)


def flat_report(report):
    """The same report with a curve that never moves (no drawdown at all)."""
    return type(report)(pd.Series(1.0, index=report.creturn.index), report.position, report.fee_ratio,
                        report.tax_ratio, report.trade_at, report.next_trading_date)
