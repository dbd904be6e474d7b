"""Plain pandas transcription of the trade analysis, used by the tests as the
reference that the native cal_atr and Report.get_trade_record must reproduce.

It follows the documented steps one by one, including their per-trade label
slicing, and is deliberately slow. The one choice the steps leave open, the
weight in the `position` column, is the weight on the trade's entry signal date.
"""
import numpy as np
import pandas as pd

RECORD_COLUMNS = [
    "entry_sig_date", "exit_sig_date", "entry_date", "exit_date", "stock_id", "market",
    "category", "entry_price", "exit_price", "g_mfe_return", "mae_price", "b_mfe_price",
    "return", "mae_return", "b_mfe_return", "g_mfe_price", "mdd", "position", "period",
    "atr", "atr_return", "edge_ratio",
]


def cal_atr(data, time_period=14):
    adj_close = data.get("etl:adj_close").ffill()
    adj_high = data.get("etl:adj_high").ffill()
    adj_low = data.get("etl:adj_low").ffill()
    tr_cond1 = (adj_high - adj_low).unstack()
    tr_cond2 = (adj_close.shift() - adj_high).abs().unstack()
    tr_cond3 = (adj_close.shift() - adj_low).abs().unstack()
    tr_df = pd.concat([tr_cond1, tr_cond2, tr_cond3], axis=1).max(axis=1).unstack(level=0)
    return tr_df.rolling(time_period, min_periods=int(time_period / 2)).mean()


def get_trade_record(report, data, atr=None, time_scale=None, edge_ratio_series=False,
                     edge_ratio_time_range=None, atr_freq=21):
    """`atr(atr_freq)` gives the ATR table; by default this module's cal_atr over `data`."""
    if atr is None:
        def atr(freq):
            return cal_atr(data, freq)

    buy_signals = report.position > 0
    sig = buy_signals.astype(int) - buy_signals.shift().fillna(0).astype(int)

    record_set = []
    for stock_id in sig.columns:
        target_sig = sig[stock_id]
        entry_sig_date = target_sig[target_sig > 0].index
        exit_sig_date = target_sig[target_sig < 0].index
        posit_values = report.position[stock_id]
        for entry, exit_ in zip(entry_sig_date, exit_sig_date):
            record_set.append({"stock_id": stock_id, "entry_sig_date": entry,
                               "exit_sig_date": exit_, "position": posit_values.loc[entry]})
    df = pd.DataFrame(record_set)

    target_price = data.get("etl:adj_%s" % (report.trade_at,)).ffill().shift(-1).dropna(how="all")
    atr_df = atr(atr_freq).shift(-1).dropna(how="all")
    close_map = target_price.unstack().to_frame()
    close_map.index.names = ["stock_id", "date"]
    close_map.columns = ["target_price"]

    def get_pelvar_price(stock_id, entry_sig_date, exit_sig_date, position=None, time_scale=None):
        result = {}
        if time_scale:
            price_period = target_price.loc[entry_sig_date:, stock_id].iloc[:time_scale]
            atr_period = atr_df.loc[entry_sig_date:, stock_id].iloc[:time_scale]
        else:
            price_period = target_price.loc[entry_sig_date:exit_sig_date, stock_id]
            atr_period = atr_df.loc[entry_sig_date:exit_sig_date, stock_id]
        atr_value = atr_period.iloc[len(atr_period) - 1]

        drawdown = (price_period / price_period.cummax() - 1) * 100
        result["mdd"] = abs(round(drawdown.min(), 2))
        mae_price = price_period.min()
        g_mfe_price = price_period.max()
        lowest_rows = price_period[price_period == mae_price]
        try:
            mae_price_index = lowest_rows.index[0]
            b_mfe_price = price_period[price_period.index < mae_price_index].max()
        except Exception:
            b_mfe_price = np.nan
        if pd.isna(b_mfe_price):
            b_mfe_price = g_mfe_price
        result.update({
            "stock_id": stock_id, "entry_sig_date": entry_sig_date, "exit_sig_date": exit_sig_date,
            "position": position, "period": len(price_period), "atr": atr_value,
            "mae_price": mae_price, "b_mfe_price": b_mfe_price, "g_mfe_price": g_mfe_price,
        })
        return result

    def get_fluctuation(time_scale=None):
        records = [get_pelvar_price(row["stock_id"], row["entry_sig_date"], row["exit_sig_date"],
                                    row["position"], time_scale=time_scale)
                   for _, row in df.iterrows()]
        fluctuation = pd.DataFrame(records).set_index(["stock_id", "exit_sig_date"])
        fluctuation["exit_price"] = close_map["target_price"]
        fluctuation = fluctuation.reset_index().set_index(["stock_id", "entry_sig_date"])
        fluctuation["entry_price"] = close_map["target_price"]
        for column, price_column in [("return", "exit_price"), ("mae_return", "mae_price"),
                                     ("b_mfe_return", "b_mfe_price"), ("g_mfe_return", "g_mfe_price")]:
            sell = fluctuation[price_column]
            buy = fluctuation["entry_price"]
            tax, fee = report.tax_ratio, report.fee_ratio
            fluctuation[column] = (((sell - tax * sell - fee * (buy + sell)) / buy - 1) * 100).round(2)
            if column == "mae_return":
                fluctuation[column] = fluctuation[column].abs()
            elif column in ("b_mfe_return", "g_mfe_return"):
                fluctuation[column] = fluctuation[column].apply(lambda s: 0 if s < 0 else s)
            fluctuation[column] = fluctuation[column].apply(
                lambda s: 0 if s in [np.inf, -np.inf] else 0 if pd.isna(s) else s)
        fluctuation["atr_return"] = (fluctuation["atr"] / fluctuation["entry_price"] * 100).round(2)
        fluctuation["edge_ratio"] = fluctuation["g_mfe_return"] / fluctuation["mae_return"]
        return fluctuation

    edge_ratio_dataset = None
    if edge_ratio_series:
        edge_ratio_dataset = []
        if edge_ratio_time_range is None:
            edge_ratio_time_range = range(2, 40, 3)
        for t in edge_ratio_time_range:
            fluctuation = get_fluctuation(time_scale=t)
            normal_g_mfe_return = fluctuation["g_mfe_return"] / fluctuation["atr_return"]
            normal_g_mfe_return = normal_g_mfe_return[normal_g_mfe_return != np.inf]
            normal_mae_return = fluctuation["mae_return"] / fluctuation["atr_return"]
            normal_mae_return = normal_mae_return[normal_mae_return != np.inf]
            mean_atr = fluctuation["atr_return"].mean()
            with np.errstate(divide="ignore", invalid="ignore"):
                mean_value = normal_g_mfe_return.sum() / normal_mae_return.sum()
            edge_ratio_dataset.append({"time_scale": t, "mean_edge_ratio": mean_value, "mean_atr": mean_atr})

    date_map = pd.DataFrame({"date_map": target_price.index}, index=target_price.index).shift(-1)
    result = get_fluctuation(time_scale)
    trade_record = result.reset_index().set_index(["entry_sig_date"])
    trade_record["entry_date"] = date_map["date_map"]
    trade_record = trade_record.reset_index().set_index(["exit_sig_date"])
    trade_record["exit_date"] = date_map["date_map"]
    trade_record = trade_record.reset_index()
    security_categories = data.get("security_categories")
    trade_record = trade_record.merge(security_categories, how="left", on="stock_id")
    trade_record["stock_id"] = trade_record["stock_id"] + " " + trade_record["name"]
    trade_record = trade_record.drop(columns=["index", "name"])
    return trade_record[RECORD_COLUMNS], edge_ratio_dataset
