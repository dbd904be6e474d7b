// The asset-type gate: `allow_asset_types(asset_types)` returns a decorator whose
// wrapper refuses a report whose `asset_type` is not among `asset_types`.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// The module function `allow_asset_types(asset_types, /)`.
pybind11::object make_allow_asset_types();

}  // namespace velqor::report
