// `vornstead audit`: the control-coverage report of a suite's run records.
//
// Reads only: it never runs a flow and never writes a file. Output goes to
// standard output only on success; every failure is an error text (exit 2
// through the entry). Runs on the caller's thread.
#pragma once

#include <optional>
#include <string>

#include "base/path.h"
#include "commands/outcome.h"

namespace vs::commands {

// Prints the report of the latest record under `dir` (or of the record
// `run`) as YAML or, with `json`, pretty JSON, each followed by one extra
// line break; exit code 1 when a control failed. With `since`, prints the
// comparison of that record with the latest one instead; exit code 1 when a
// control went missing or changed to a verdict other than pass. Run ids
// must be plain folder names ("/", "\", NUL, "." and ".." are refused like
// a missing record).
Outcome cmd_audit(const Path& dir, bool json, const std::optional<std::string>& run,
                  const std::optional<std::string>& since);

// "no run record under {dir}/.vornstead/runs - run `vornstead run {dir}`
// first, then audit reads the record it wrote".
std::string no_record_error(const Path& dir);

// The name the report gives the suite: the final component of the
// directory's canonical path (invalid UTF-8 replaced), or the directory as
// passed when it has none or cannot be resolved.
std::string suite_name(const Path& dir);

}  // namespace vs::commands
