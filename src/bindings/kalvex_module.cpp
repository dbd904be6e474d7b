#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "velqor.kalvex", nullptr, -1, nullptr};
PyMODINIT_FUNC PyInit_kalvex(void) { return PyModule_Create(&def); }
