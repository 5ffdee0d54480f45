// get_trace(path): a recorded trace as one compact JSON text
// {"header": ..., "steps": [...]}, every object's keys in byte order.

#include <string>

#include "args.h"
#include "base/path.h"
#include "boundary.h"
#include "functions.h"
#include "replay/trace_json.h"
#include "trace/paths.h"

namespace vs::py {

const char kGetTraceDoc[] =
    "get_trace(path)\n"
    "--\n"
    "\n"
    "Load a recorded trace for inspection. `path` may be the flow spec (the\n"
    "default trace next to it is used) or a `.jsonl` trace file directly.\n"
    "Returns JSON: `{\"header\": \xe2\x80\xa6, \"steps\": [\xe2\x80\xa6]}`.";

namespace {

// A path whose final name has the extension "jsonl" (exactly) is the trace;
// anything else is taken as a spec, whose trace lies beside it. The spec
// itself is not read.
Path trace_path_for(const Path& path) {
  if (path.extension() == std::optional<std::string_view>("jsonl")) return path;
  return trace::default_trace_path(path);
}

Result<std::string, std::string> load_as_json(const Path& path) {
  auto text = replay::trace_json(trace_path_for(path).str());
  if (!text.ok()) return err(text.error().text());
  return std::move(text).value();
}

const Signature kGetTraceSignature{"get_trace", {"path"}, 1};

}  // namespace

PyObject* get_trace(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind_arguments(kGetTraceSignature, args, kwargs, bound)) return nullptr;
    Path path;
    if (!path_argument("path", bound[0], path)) return nullptr;
    return str_or_raise(without_lock<std::string>([&] { return load_as_json(path); }));
  });
}

}  // namespace vs::py
