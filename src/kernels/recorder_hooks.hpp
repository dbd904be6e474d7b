// How the engine tells the trade recorder about a run. Plain function pointers:
// the engine binds the recorder's native entry points once and calls them
// directly, with no interpreter in between. Unbound hooks do nothing, so a
// run without a recorder (the C++ bench) needs no stand-ins.
#pragma once

namespace velqor::kernels {

namespace detail {
inline void ignore_date(int) {}
inline void ignore_entry(int, double) {}
inline void ignore_exit(int) {}
}  // namespace detail

struct RecorderHooks {
    void (*record_date)(int row) = detail::ignore_date;
    void (*record_entry)(int sid, double value) = detail::ignore_entry;
    void (*record_exit)(int sid) = detail::ignore_exit;
};

}  // namespace velqor::kernels
