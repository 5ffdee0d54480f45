// cli_main(args): the whole command line, from a list of argument strings
// without the program name; returns the exit code.

#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "boundary.h"
#include "cli/entry.h"
#include "functions.h"

namespace vs::py {

const char kCliMainDoc[] =
    "cli_main(args)\n"
    "--\n"
    "\n"
    "Run the vornstead CLI with `args` (excluding the program name) and\n"
    "return the process exit code (0 pass, 1 fail, 2 error).";

namespace {

const Signature kCliMainSignature{"cli_main", {"args"}, 1};

// A sequence of str; a single str is refused so that it is never split into
// characters.
bool string_list(PyObject* value, std::vector<std::string>& out) {
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "argument 'args': Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "argument 'args': expected a sequence of str");
    return false;
  }
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(value, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      PyErr_SetString(PyExc_TypeError, "argument 'args': expected a sequence of str");
      return false;
    }
    Ref bytes(PyUnicode_AsUTF8String(item.get()));
    if (!bytes) return false;
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) return false;
    out.emplace_back(data, static_cast<size_t>(len));
  }
  return true;
}

// The loaded module's file, the engine path of this invocation.
bool engine_path(std::string& out) {
  Ref module(PyImport_ImportModule("vornstead._native"));
  if (!module) return false;
  Ref file(PyObject_GetAttrString(module.get(), "__file__"));
  if (!file) return false;
  Path p;
  if (!path_argument("__file__", file.get(), p)) return false;
  out = p.str();
  return true;
}

}  // namespace

PyObject* cli_main(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind_arguments(kCliMainSignature, args, kwargs, bound)) return nullptr;
    std::vector<std::string> argv;
    if (!string_list(bound[0], argv)) return nullptr;
    std::string engine;
    if (!engine_path(engine)) return nullptr;
    auto code = without_lock<int>([&]() -> Result<int, std::string> {
      return static_cast<int>(cli::run_cli_for_engine(argv, engine));
    });
    if (!code.ok()) return raise_runtime_error(code.error());
    return PyLong_FromLong(*code);
  });
}

}  // namespace vs::py
