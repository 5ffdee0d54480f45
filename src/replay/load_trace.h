// Reading a whole trace file, and the replay engine's error record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "driver/driver_error.h"
#include "report/report.h"
#include "trace/header.h"
#include "trace/refs.h"
#include "trace/step.h"
#include "trace/trace_line.h"

namespace vs::replay {

// Why a replay could not run or could not go on (a failed step is a step
// result, not an error). Callers branch on `kind`, and for the Driver kind on
// the carried driver error's own kind; the display text is for people.
struct ReplayError {
  enum class Kind : uint8_t { Io, Trace, NoHeader, UnknownApp, Driver, MissingSecret, Interrupted };
  Kind kind = Kind::NoHeader;
  // The text inside the display text: Io: the operating system's error text.
  // Trace: the refused line's error text. UnknownApp: the app kind, or the
  // text of an incomplete app setup. Driver: the driver error's display
  // text. MissingSecret: the reference's NAME. Interrupted: the name of the
  // signal that is ending the process ("SIGINT").
  std::string detail;
  // Io: the path as the caller gave it.
  std::string path;
  // Trace: the refused line's error.
  std::optional<trace::TraceError> trace;
  // Driver: the driver failure itself; absent only for a failure known by
  // its text alone (driver(std::string)).
  std::optional<::vs::driver::DriverError> driver_error;
  // The run directory the replay had made when it stopped with this error;
  // none when it stopped before making one. The caller keeps the errored
  // run's records there.
  std::optional<Path> run_dir;
  // The report of a run that stopped part way, once its first step had
  // begun: the results made so far, the step that was under way when the
  // error came as errored with this error's text (masked), every step left
  // as skipped with report::kNotRun; the trace's own id, not passed, no
  // recording. None when the run stopped before its first step.
  std::optional<report::RunReport> partial;

  static ReplayError io(std::string path, std::string os_error);
  static ReplayError trace_error(trace::TraceError e);
  static ReplayError no_header();
  static ReplayError unknown_app(std::string what);
  // A driver failure that arrives as text only, with no kind to branch on.
  static ReplayError driver(std::string driver_error_text);
  // Carries the driver error; its display text is "driver error: {}" around
  // the driver error's own text.
  static ReplayError driver(::vs::driver::DriverError e) { return from_driver(std::move(e)); }
  // The same as driver(DriverError), under a name of its own so that it can
  // be handed to map_err: `.map_err(ReplayError::from_driver)`.
  static ReplayError from_driver(::vs::driver::DriverError e);
  static ReplayError missing_secret(std::string name);
  static ReplayError missing_secret(const trace::MissingSecret& m) { return missing_secret(m.name); }
  // The same as missing_secret(MissingSecret), for map_err.
  static ReplayError from_missing_secret(const trace::MissingSecret& m) { return missing_secret(m.name); }
  // The process is being ended by `sig` (base/end_signal.h).
  static ReplayError interrupted(int sig);

  // The Driver kind's driver error, or null for any other kind (and for a
  // driver failure known by its text alone).
  const ::vs::driver::DriverError* as_driver() const {
    return kind == Kind::Driver && driver_error ? &*driver_error : nullptr;
  }

  // "cannot read trace {}: {}", "invalid trace: {}", "trace has no header
  // line", "unknown app '{}' in trace header", "driver error: {}",
  // "secret ${NAME} is not set in the environment", "interrupted by {}".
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

// Reads and checks a trace file as load_trace does, with the same errors,
// but keeps only the header: each step is read into one place that the next
// step reuses. For a caller that needs the header while the replay loads
// the steps itself, so that a long trace is not held twice.
Result<trace::Header, ReplayError> load_trace_header(const std::string& path);

}  // namespace vs::replay
