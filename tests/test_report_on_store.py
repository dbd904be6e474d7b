"""The report through the package's own data store and driver, end to end."""
import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from velqor import data, driver  # noqa: E402

pytest.importorskip(data.PARQUET_ENGINE)


def fully_priced(close, n, rows):
    recent = close.iloc[-rows:]
    return [c for c in close.columns if recent[c].notna().all()][:n]


def test_position_summary_reads_prices_and_names_from_the_store(small_market, monkeypatch):
    monkeypatch.setattr(data, "cs", type(data.cs)())  # names come from this store only
    close = data.get("etl:adj_close")
    a, b, c = fully_priced(close, 3, 60)
    dates = close.index
    position = pd.DataFrame(0.0, index=dates[-60::20], columns=[a, b, c])
    position.iloc[0] = [0.5, 0.5, 0.0]
    position.iloc[1] = [0.5, 0.5, 0.0]
    position.iloc[2] = [0.0, 0.5, 0.5]  # last change: a sold, b kept, c bought
    report = driver.backtest(position)
    summary = report.position_info(report.position)

    names = data.get("security_categories").set_index("stock_id")["name"]
    rows = {label: row for label, row in summary.items() if isinstance(row, dict)}
    assert list(rows) == [b + names[b], c + names[c], a + names[a]]  # 持有, 買進, 賣出
    assert [r["status"] for r in rows.values()] == ["持有", "買進", "賣出"]

    def expected_return(stock, entry, exit_=None):
        # First price strictly after the entry date to the first strictly after the exit
        # date (or the last row), as the summary measures a holding.
        series = close[stock]
        start = series.index.searchsorted(pd.Timestamp(entry), side="right")
        end = len(series) - 1 if exit_ is None else series.index.searchsorted(pd.Timestamp(exit_), side="right")
        return series.iloc[end] / series.iloc[start] - 1

    present = position.index[2].strftime("%Y-%m-%d")
    assert rows[a + names[a]]["exit_date"] == present
    for stock in (a, b, c):
        row = rows[stock + names[stock]]
        want = expected_return(stock, row["entry_date"], row["exit_date"] or None)
        assert row["return"] == pytest.approx(want, rel=1e-12)
    assert summary["update_date"] == position.index[-1].strftime("%Y-%m-%d")
    assert summary["trade_at"] == "close"
    assert np.isfinite(report.creturn.iloc[-1])
