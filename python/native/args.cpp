/*
 * Turns the argument tuple and keyword dict of a Python call into C++ values. bind_arguments runs
 * first and leaves one slot per parameter; a converter then reads each slot, where null means the
 * caller gave nothing. path_argument has no null case, so it fits required parameters only. A
 * false return leaves a Python exception pending, which the caller passes on by returning null.
 */
#include "args.h"

#include <string>

namespace vs::py {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // With three names, i = 1 adds a comma and a space, i = 2 a comma and " and "; two names get
      // no comma.
      if (names.size() > 2) out += ',';
      out += i == names.size() - 1 ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Replaces a pending TypeError by one whose text begins "argument '{name}': ".
// Other exceptions stay as they are.
void name_the_argument(std::string_view name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Normalizing may swap the fetched objects for others, so ownership is taken only afterwards.
  Ref t(type), v(value), b(tb);
  Ref text(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
  // A failing str() leaves its own exception pending, so the caller still reports an error.
  if (!text) return;
  const std::string n(name);
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", n.c_str(), text.get());
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                    std::vector<PyObject*>& out) {
  const std::string fn(sig.function);
  const Py_ssize_t nparams = static_cast<Py_ssize_t>(sig.params.size());
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  out.assign(sig.params.size(), nullptr);

  if (nargs > nparams) {
    const char* was = nargs == 1 ? "was" : "were";
    // With optional parameters the text gives a range: heal, with 1 required of 4, called with 5
    // values says "from 1 to 4".
    if (static_cast<Py_ssize_t>(sig.required) != nparams) {
      PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given",
                   fn.c_str(), static_cast<Py_ssize_t>(sig.required), nparams, nargs, was);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given", fn.c_str(),
                   nparams, nargs, was);
    }
    return false;
  }
  // Borrowed from the tuple, so the slots stay usable only while the caller keeps args and kwargs
  // alive.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fn.c_str());
        return false;
      }
      size_t found = sig.params.size();
      for (size_t i = 0; i < sig.params.size(); ++i) {
        const std::string p(sig.params[i]);
        if (PyUnicode_CompareWithASCIIString(key, p.c_str()) == 0) {
          found = i;
          break;
        }
      }
      if (found == sig.params.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.c_str(), key);
        return false;
      }
      // Positional values were stored first, so a filled slot means the parameter came both ways,
      // as in get_trace(p, path=p).
      if (out[found]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fn.c_str(), key);
        return false;
      }
      out[found] = value;
    }
  }

  std::vector<std::string_view> missing;
  // Optional parameters are not checked; their null slots tell the converters to use a default.
  for (size_t i = 0; i < sig.required && i < out.size(); ++i) {
    if (!out[i]) missing.push_back(sig.params[i]);
  }
  if (!missing.empty()) {
    const std::string names = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", fn.c_str(),
                 static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s",
                 names.c_str());
    return false;
  }
  return true;
}

bool path_argument(std::string_view name, PyObject* value, Path& out) {
  Ref fs(PyOS_FSPath(value));
  if (!fs) {
    name_the_argument(name);
    return false;
  }
  // PyOS_FSPath also lets bytes through, so they are refused here.
  if (!PyUnicode_Check(fs.get())) {
    Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(fs.get())), "__qualname__"));
    if (!type_name) return false;
    const std::string n(name);
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'PyString'",
                 n.c_str(), type_name.get());
    return false;
  }
  Ref bytes(PyUnicode_EncodeFSDefault(fs.get()));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t len = 0;
  // Asking for the length lets embedded zero bytes through instead of raising ValueError.
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) return false;
  out = Path(std::string(data, static_cast<size_t>(len)));
  return true;
}

namespace {

// "argument '{name}': '{type}' object cannot be converted to '{target}'".
void wrong_type(std::string_view name, PyObject* value, const char* target) {
  Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  if (!type_name) return;
  const std::string n(name);
  PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'", n.c_str(),
               type_name.get(), target);
}

}  // namespace

bool optional_path_argument(std::string_view name, PyObject* value, std::optional<Path>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  Path p;
  if (!path_argument(name, value, p)) return false;
  out = std::move(p);
  return true;
}

bool text_argument(std::string_view name, PyObject* value, std::string_view fallback, std::string& out) {
  // Only an absent argument takes the fallback; None goes on to the type check and is refused.
  if (!value) {
    out = std::string(fallback);
    return true;
  }
  if (!PyUnicode_Check(value)) {
    wrong_type(name, value, "PyString");
    return false;
  }
  // A str holding a lone surrogate has no UTF-8 form, so this fails with UnicodeEncodeError.
  Ref bytes(PyUnicode_AsUTF8String(value));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) return false;
  out.assign(data, static_cast<size_t>(len));
  return true;
}

bool bool_argument(std::string_view name, PyObject* value, bool& out) {
  if (!value) {
    out = false;
    return true;
  }
  if (!PyBool_Check(value)) {
    wrong_type(name, value, "PyBool");
    return false;
  }
  // bool has just two instances and no subclasses, so comparing identity is enough.
  out = value == Py_True;
  return true;
}

}  // namespace vs::py
