/*
 * Turns C++ faults and text results into Python exceptions and strings; fault_text touches no
 * Python object, so without_lock can call it unlocked.
 */
#include "boundary.h"

namespace vs::py {

std::string fault_text(std::exception_ptr e) {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    }
  } catch (...) {
  }
  return "unknown panic";
}

PyObject* raise_runtime_error(std::string_view text) {
  // Malformed bytes become U+FFFD, so bad UTF-8 cannot hide the error message.
  Ref msg(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (msg) PyErr_SetObject(PyExc_RuntimeError, msg.get());
  return nullptr;
}

PyObject* str_or_raise(const Result<std::string, std::string>& r) {
  if (!r.ok()) return raise_runtime_error(r.error());
  const std::string& s = r.value();
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace vs::py
