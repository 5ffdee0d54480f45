// The report files of a run directory and the run directories themselves.
//
// A replay works in a fresh run directory beside its trace,
// `<trace dir>/.vornstead/runs/<UTC time>`, named like
// "20260115T090000.067Z". The caller later writes the run's three report
// files into it with RunReport::write_into (report.h): result.json,
// report.html and junit.xml.
#pragma once

#include <string>

#include "base/path.h"
#include "base/result.h"
#include "base/time.h"

namespace vs::report {

inline constexpr std::string_view kResultJson = "result.json";
inline constexpr std::string_view kReportHtml = "report.html";
inline constexpr std::string_view kJunitXml = "junit.xml";

// The folder that holds a trace's run directories: the trace's parent
// directory (or "." when the path has no parent part) joined with
// ".vornstead" and "runs".
Path runs_dir_for(const Path& trace_path);

// A run directory that could not be created: the directory and the OS text.
struct RunDirError {
  Path path;
  std::string error;
};

// Creates a fresh run directory for a replay of `trace_path`, named by the
// current UTC time. Missing parents are created; the run directory itself
// is created exclusively, so two runs never share one: when the name is
// taken the next millisecond's name is tried.
Result<Path, RunDirError> create_run_dir(const Path& trace_path);
// The same inside `runs_dir`, starting from the instant `now`.
Result<Path, RunDirError> create_run_dir_in(const Path& runs_dir, SysTime now);

}  // namespace vs::report
