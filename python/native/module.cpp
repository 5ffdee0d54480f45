// The extension module vornstead._native: one execution step registers the
// functions and the engine version, each name also appended to __all__.
// Nothing else is created at import.

#include <string>

#include "base/version.h"
#include "functions.h"
#include "py.h"


namespace vs::py {
namespace {

#define VS_PY_FUNCTION(name, fn, doc) \
  PyMethodDef { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_VARARGS | METH_KEYWORDS, doc }

// In registration order.
PyMethodDef kFunctions[] = {
    VS_PY_FUNCTION("cli_main", cli_main, kCliMainDoc),
    VS_PY_FUNCTION("record", record, kRecordDoc),
    VS_PY_FUNCTION("run", run, kRunDoc),
    VS_PY_FUNCTION("get_trace", get_trace, kGetTraceDoc),
    VS_PY_FUNCTION("heal", heal, kHealDoc),
    {nullptr, nullptr, 0, nullptr},
};

// Sets the attribute and appends its name to __all__, creating the list
// when the module has none yet.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  if (PyObject_SetAttrString(module, name, value) != 0) return -1;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return -1;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all.get(), text.get());
}

int exec_module(PyObject* module) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef* def = kFunctions; def->ml_name; ++def) {
    Ref fn(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn || add_attribute(module, def->ml_name, fn.get()) != 0) return -1;
  }
  Ref version(PyUnicode_FromStringAndSize(kEngineVersion.data(), static_cast<Py_ssize_t>(kEngineVersion.size())));
  if (!version || add_attribute(module, "__engine_version__", version.get()) != 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",  // no module documentation
    0,   // no per-module state
    nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vs::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&vs::py::kModule); }
