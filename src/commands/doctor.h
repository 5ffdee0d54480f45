// `doctor` reports: one named check per finding with a status word, shown
// as human lines or, with --json, as one JSON line on standard output; and
// the agent check (`doctor --agent COMMAND`), which runs the agent once
// against a probe proxy and reports whether any model request reached it.
//
// Threads: the caller's; the agent check blocks until the agent ended or
// its time limit passed (the agent is then killed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/outcome.h"

namespace vs::commands {

enum class CheckStatus : uint8_t { Ok, Warn, Fail };

struct DoctorCheck {
  CheckStatus status = CheckStatus::Ok;
  std::string name;
  std::string message;
};

struct DoctorReport {
  std::string area;  // "ai", "sap", "fiori" or "agent"
  bool pass = false;
  std::vector<DoctorCheck> checks;
};

// Appends a check; without `json` also prints the message on its own line.
void note(DoctorReport& report, bool json, CheckStatus status, std::string_view name, std::string_view message);
// Appends a check without printing.
void check(DoctorReport& report, CheckStatus status, std::string_view name, std::string_view message);
// With `json`, prints {"area","pass","checks":[{"status","name","message"}]}
// and a line feed; without, nothing.
Result<void, std::string> emit(const DoctorReport& report, bool json);
// The report's JSON line without its line feed.
std::string report_json(const DoctorReport& report);

// Exit 0 when a model request reached the probe proxy, 1 when none did; an
// error text when the proxy or the agent could not start.
Outcome cmd_doctor_agent(const std::string& command, const std::string& prompt, uint64_t timeout_seconds, bool json);

}  // namespace vs::commands
