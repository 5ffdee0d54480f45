// heal(spec, trace=None, apply=False, author="auto"): re-authors the flow
// against the live app and returns {"applied": ..., "report": ...} as one
// compact JSON text, every object's keys in byte order; a step that needs
// clarification gives {"needs_clarification": ...} instead of an error.
//
// The shortest road: the spec is loaded as it is (no suite context, no
// skip rule, no values), the driver is its app kind's, and the trace is
// replaced only when `apply` is true and the heal found changes.

#include <optional>
#include <string>

#include "args.h"
#include "base/path.h"
#include "boundary.h"
#include "commands/heal.h"
#include "functions.h"
#include "ops/config.h"
#include "recorder/results.h"

namespace vs::py {

const char kHealDoc[] =
    "heal(spec, trace=None, apply=False, author=\"auto\")\n"
    "--\n"
    "\n"
    "Re-author the flow and propose a trace diff. Returns JSON:\n"
    "`{\"report\": <HealReport>, \"applied\": bool}`. Only replaces the trace\n"
    "when `apply` is explicitly true and changes were found.";

namespace {

const Signature kHealSignature{"heal", {"spec", "trace", "apply", "author"}, 1};

}  // namespace

PyObject* heal(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind_arguments(kHealSignature, args, kwargs, bound)) return nullptr;
    Path spec;
    if (!path_argument("spec", bound[0], spec)) return nullptr;
    std::optional<Path> trace;
    if (!optional_path_argument("trace", bound[1], trace)) return nullptr;
    bool apply = false;
    if (!bool_argument("apply", bound[2], apply)) return nullptr;
    std::string author_text;
    if (!text_argument("author", bound[3], "auto", author_text)) return nullptr;
    auto author = recorder::parse_author(author_text);
    if (!author) return raise_runtime_error(author.error());
    // The preparation fills unset variables from the per-user config file.
    ops::install_seeder();
    return str_or_raise(without_lock<std::string>([&] {
      return commands::heal_as_json(spec, trace, apply, *author, commands::heal_record_entry());
    }));
  });
}

}  // namespace vs::py
