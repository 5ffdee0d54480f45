// The module boundary: bodies run without the interpreter lock, and nothing
// from C++ (error values or exceptions) leaves a function other than as a
// Python result or a Python exception.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "py.h"

namespace vs::py {

// The text of an internal fault: its what(), or "unknown panic".
std::string fault_text(std::exception_ptr e);

// Runs `body` (returning Result<T, std::string>) with the interpreter lock
// released. An exception that escapes the body becomes an error with its
// fault text, so it never unwinds into the interpreter.
template <class T, class Body>
Result<T, std::string> without_lock(Body&& body) {
  std::optional<Result<T, std::string>> out;
  Py_BEGIN_ALLOW_THREADS
  try {
    out.emplace(body());
  } catch (...) {
    out.emplace(err(fault_text(std::current_exception())));
  }
  Py_END_ALLOW_THREADS
  return std::move(*out);
}

// Sets RuntimeError with the text as its single argument; returns null.
PyObject* raise_runtime_error(std::string_view text);

// A JSON text as a Python str, or the error as RuntimeError.
PyObject* str_or_raise(const Result<std::string, std::string>& r);

// Calls `fn` (the function's phases, lock held) and turns an exception that
// escapes it into RuntimeError.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return raise_runtime_error(fault_text(std::current_exception()));
  }
}

}  // namespace vs::py
