// Trace lines into records the caller holds, and records back into the text
// of their generic value: the roads load_trace and get_trace take, without
// copies of a step on the way. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "trace/header.h"
#include "trace/step.h"
#include "trace/trace_line.h"

namespace vs::trace {

// The reading of parse_trace_line, into records the caller holds: a step
// line fills `step`, which must be default-constructed; a header line fills
// `header`. On an error, or for the record it did not fill, either may be
// left changed.
enum class LineKind : uint8_t { Header, Step };
Result<LineKind, TraceError> parse_trace_line(std::string_view line, Header& header, Step& step);

// Appends the JSON text of the record's generic value, every object's keys
// in byte order: what json::write(step_value(s)) and
// json::write(header_value(h)) give.
void append_value_json(std::string& out, const Step& s);
void append_value_json(std::string& out, const Header& h);

}  // namespace vs::trace
