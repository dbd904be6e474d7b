// The data-set keys, the asset types and the asset-type rule, written once in the package's
// Python module velqor.data_keys and shared with the driver and the sample market.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// velqor.data_keys, looked up in sys.modules at each use (imported on the first):
/// no import statement of the report's code, so nothing is bound in its namespace.
inline pybind11::module_ data_keys() {
    return pybind11::module_::import("velqor.data_keys");
}

/// The asset type of Taiwan stocks, as the report's `asset_type` holds it.
inline pybind11::object tw_stock() {
    return data_keys().attr("TW_STOCK");
}

/// The asset type of crypto pairs, as the report's `asset_type` holds it.
inline pybind11::object crypto() {
    return data_keys().attr("CRYPTO");
}

/// The key of the adjusted price table of `field`, such as "etl:adj_close".
inline pybind11::object adjusted_price_key(const pybind11::handle& field) {
    return data_keys().attr("price_key")(tw_stock(), field);
}

}  // namespace velqor::report
