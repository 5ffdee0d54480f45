// A whole trace as the JSON text get_trace returns.
#pragma once

#include <string>

#include "base/result.h"
#include "replay/load_trace.h"

namespace vs::replay {

// The trace at `path` as one compact JSON text {"header": …, "steps": […]},
// the keys of every object in ascending byte order (the generic value's
// order), read by the rules and with the errors of load_trace. Each record
// is written as it is read; no step list is held.
Result<std::string, ReplayError> trace_json(const std::string& path);

}  // namespace vs::replay
