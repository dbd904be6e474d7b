// The recorder's table of native entry points, as published by velqor.pelvar
// and bound by velqor.kalvex. The signature texts are part of the contract:
// the engine accepts an entry only when its capsule carries exactly this name.
#pragma once
#include <Python.h>
#include <numpy/arrayobject.h>

#include <map>

namespace velqor::recorder_capi {

using StartAnalysis = void (*)(PyArrayObject*, std::map<int, int>, int, int, int);
using RecordDate = void (*)(int);
using RecordEntry = void (*)(int, double);
using RecordExit = void (*)(int);

inline constexpr const char* kTableName = "__pyx_capi__";

inline constexpr const char* kArrayVariable = "PyArrayObject *";
inline constexpr const char* kStartAnalysis = "void (PyArrayObject *, std::map<int,int> , int, int, int)";
inline constexpr const char* kRecordDate = "void (int)";
inline constexpr const char* kRecordEntry = "void (int, double)";
inline constexpr const char* kRecordExit = "void (int)";

}  // namespace velqor::recorder_capi
