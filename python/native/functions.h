// The module's functions, each a METH_VARARGS | METH_KEYWORDS function with
// its documentation text (signature line, "--", an empty line, the
// description; the interpreter turns the first part into the function's
// text signature).
#pragma once

#include "py.h"

namespace vs::py {

extern const char kCliMainDoc[];
PyObject* cli_main(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char kRecordDoc[];
PyObject* record(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char kRunDoc[];
PyObject* run(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char kGetTraceDoc[];
PyObject* get_trace(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char kHealDoc[];
PyObject* heal(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vs::py
