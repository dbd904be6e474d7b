// How the engine tells the trade recorder about a run. Plain function pointers:
// the engine binds the recorder's native entry points once and calls them
// directly, with no interpreter in between.
#pragma once

namespace velqor {

struct RecorderHooks {
    void (*record_date)(int row) = nullptr;
    void (*record_entry)(int sid, double value) = nullptr;
    void (*record_exit)(int sid) = nullptr;
};

}  // namespace velqor
