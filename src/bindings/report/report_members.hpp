// Bodies of the members of class Report, one function per member; the class
// itself is assembled in report_class.cpp. Parameters arrive bound, defaults applied.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

using pybind11::object;

// --- constructor (report_constructor.cpp)
object report_init(object self, object creturn, object position, object fee_ratio, object tax_ratio,
                   object trade_at, object next_trading_date);

// --- market-data look-ups (market_data_lookups.cpp)
object get_benchmark(object self);
object get_price(object self, object price_at, object adj);
object get_stock_names(object self);

// --- performance figure and display (performance_figure.cpp)
object display(object self);
object create_performance_figure(object performance_detail, object nstocks);

// --- upload to the report service (report_upload.cpp)
object upload(object self, object name, object pelvar_charts);

// --- position summary (position_summary.cpp)
object position_info(object self, object position);

// --- period and n-day returns (period_returns.cpp)
object get_ndays_return(object creturn, object n);
object get_return(object self, object trade_at, object stock_id, object sdate, object edate);

// --- MAE/MFE dashboard (pelvar_dashboard.cpp)
object display_pelvar_analysis(object self, object plot_data, object stop_loss, object take_profit,
                               object edge_ratio, object edge_ratio_time_range, object atr_freq);

}  // namespace velqor::report
