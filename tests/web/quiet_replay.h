// Replaying a trace in the web tests with no evidence kept, and the replayed
// steps as short lines a test compares whole.
// Threads: call from the test's thread, with the driver it owns.
#pragma once

#include <string>
#include <vector>

#include "base/path.h"
#include "driver/app_driver.h"
#include "driver/run_context.h"
#include "replay/engine.h"
#include "report/report.h"

namespace vs::web::testing {

// Replays `trace` on `driver`, keeping no evidence (no frames, no GIF).
inline Result<replay::RunOutcome, replay::ReplayError> replay_quietly(driver::AppDriver& driver,
                                                                      const std::string& trace) {
  const driver::RunContext context;
  return replay::run_trace(replay::RunRequest{.trace_path = Path(trace),
                                              .driver = driver,
                                              .context = context,
                                              .recording = {.detail = evidence::RecordingDetail::Off}});
}

// The steps of `report` as "id status: detail", with " DEGRADED" after the
// status of a step a fallback rung carried when `degraded` is set; the
// detail without the note of the debug bundle a failed web step leaves.
inline std::vector<std::string> step_lines(const report::RunReport& report, bool degraded = false) {
  std::vector<std::string> out;
  for (const auto& s : report.steps) {
    std::string line = s.id + " " + std::string(report::status_name(s.status));
    if (degraded && s.degraded) line += " DEGRADED";
    if (s.detail) line += ": " + s.detail->substr(0, s.detail->find(" (captured: "));
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace vs::web::testing
