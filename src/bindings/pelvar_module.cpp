#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "velqor.pelvar", nullptr, -1, nullptr};
PyMODINIT_FUNC PyInit_pelvar(void) { return PyModule_Create(&def); }
