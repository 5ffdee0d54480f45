// Argument conversion for the module's functions, done by hand so that the
// TypeError texts name arguments the way the functions' signatures do.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "py.h"

namespace vs::py {

// A function's parameters: all positional-or-keyword, the first `required`
// of them without a default.
struct Signature {
  std::string_view function;  // "get_trace"
  std::vector<std::string_view> params;
  size_t required = 1;
};

// Binds `args` and `kwargs` to the parameters: `out` gets one borrowed
// reference per parameter, null when not given. On a missing, surplus,
// repeated or unknown argument sets TypeError and returns false:
//   "get_trace() missing 1 required positional argument: 'path'"
//   "get_trace() takes 1 positional arguments but 2 were given"
//   "get_trace() got multiple values for argument 'path'"
//   "get_trace() got an unexpected keyword argument 'x'"
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                    std::vector<PyObject*>& out);

// A path argument: a str, or an os.PathLike whose __fspath__ gives a str,
// encoded with the file-system encoding (so undecodable bytes smuggled in
// by surrogateescape come back as they were). Sets an exception and returns
// false otherwise; a TypeError names the argument:
//   "argument 'path': expected str, bytes or os.PathLike object, not int"
//   "argument 'path': 'bytes' object cannot be converted to 'PyString'"
bool path_argument(std::string_view name, PyObject* value, Path& out);

// An optional path argument: absent or None leaves `out` empty, anything
// else goes through path_argument.
bool optional_path_argument(std::string_view name, PyObject* value, std::optional<Path>& out);

// A str argument (absent: `fallback`); anything else is a TypeError:
//   "argument 'author': 'int' object cannot be converted to 'PyString'"
bool text_argument(std::string_view name, PyObject* value, std::string_view fallback, std::string& out);

// A bool argument, True or False only (absent: false); anything else, 1
// included, is a TypeError:
//   "argument 'video': 'int' object cannot be converted to 'PyBool'"
bool bool_argument(std::string_view name, PyObject* value, bool& out);

}  // namespace vs::py
