// Reading a whole trace file, and the replay engine's error record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "driver/driver_error.h"
#include "trace/header.h"
#include "trace/refs.h"
#include "trace/step.h"
#include "trace/trace_line.h"

namespace vs::replay {

// Why a replay could not run or could not go on (a failed step is a step
// result, not an error).
struct ReplayError {
  enum class Kind : uint8_t { Io, Trace, NoHeader, UnknownApp, Driver, MissingSecret };
  Kind kind = Kind::NoHeader;
  // Io: the operating system's error text. UnknownApp: the app kind, or the
  // text of an incomplete app setup. Driver: the driver error's text.
  // MissingSecret: the reference's NAME.
  std::string detail;
  // Io: the path as the caller gave it.
  std::string path;
  // Trace: the refused line's error.
  std::optional<trace::TraceError> trace;

  static ReplayError io(std::string path, std::string os_error);
  static ReplayError trace_error(trace::TraceError e);
  static ReplayError no_header();
  static ReplayError unknown_app(std::string what);
  static ReplayError driver(std::string driver_error_text);
  // Carries the driver error's display text ("driver error: {}").
  static ReplayError driver(const ::vs::driver::DriverError& e);
  static ReplayError missing_secret(std::string name);
  static ReplayError missing_secret(const trace::MissingSecret& m) { return missing_secret(m.name); }

  // "cannot read trace {}: {}", "invalid trace: {}", "trace has no header
  // line", "unknown app '{}' in trace header", "driver error: {}",
  // "secret ${NAME} is not set in the environment".
  std::string text() const;
  bool operator==(const ReplayError&) const = default;
};

struct LoadedTrace {
  trace::Header header;
  std::vector<trace::Step> steps;
};

// Reads a trace file: blank lines (empty or only white space) are passed
// over wherever they stand, a "\r" before "\n" belongs to the line end, the
// first other line must be the header and every later one a step. A
// missing header, a step first or a second header give NoHeader; a line
// that does not parse gives Trace; an unreadable or non-UTF-8 file gives Io,
// and wins over an error on an earlier line. The first error ends the read.
// The file is read line by line (twice: once to count the steps), so the
// memory it takes is the loaded trace's, not the file's as well.
Result<LoadedTrace, ReplayError> load_trace(const std::string& path);

}  // namespace vs::replay
