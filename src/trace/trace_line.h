// One line of a trace file, parsed: a header or a step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "trace/header.h"
#include "trace/step.h"

namespace vs::trace {

// Why a trace line was refused.
struct TraceError {
  enum class Kind : uint8_t {
    // The JSON reader's error: a syntax error with its position, characters
    // after the value, or the no-match text of a line that is neither a
    // header nor a step.
    Json,
    // A header whose format tag or version this build does not read.
    Unsupported,
  };
  Kind kind = Kind::Json;
  std::string message;   // Json
  std::string format;    // Unsupported
  uint32_t version = 0;  // Unsupported

  static TraceError json(std::string message);
  static TraceError unsupported(std::string format, uint32_t version);

  // "invalid trace line: {}" / "unsupported trace format '{}' version {}".
  std::string text() const;
  bool operator==(const TraceError&) const = default;
};

// A line carries no tag: it is a header if it reads as one, else a step.
using TraceLine = std::variant<Header, Step>;

// Parses one line (without its line end) as exactly one JSON value, white
// space around it allowed. The value is read as a header and, only when that
// fails, as a step; a line that reads as neither fails with "data did not
// match any variant of untagged enum TraceLine" and the reasons are dropped.
// Characters after the value are refused only once a record was read. A
// header is returned only with format "vornstead-trace" and version 1.
Result<TraceLine, TraceError> parse_trace_line(std::string_view line);

}  // namespace vs::trace
