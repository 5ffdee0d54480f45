// `vornstead export`: a recorded trace as a Tosca test case.
#pragma once

#include <optional>
#include <string>

#include "commands/outcome.h"

namespace vs::commands {

// Exports the trace at `path` (or the trace recorded for the spec at `path`)
// as pretty JSON into `out`, or to standard output; the steps the target
// cannot express are listed as "warning: {}" lines on standard error.
Outcome cmd_export(const std::string& path, const std::optional<std::string>& out);

}  // namespace vs::commands
