// The `doctor` report and the checks `--ai` (the model backend answers),
// `--sap` (refused on this platform) and `--fiori` (the launchpad answers
// and, with credentials configured, a real login works).
//
// Every check builds one DoctorReport: named checks with a status word, and
// `pass`, set only on a check's success path. Without --json each finding
// is printed as it is noted; with --json nothing is printed until `emit`
// writes the whole report as one compact JSON line. The agent check of the
// harness uses the same report type and functions.
//
// Threads: the caller's. Deadlines: the model call is bounded by the model
// client's time-out, the reachability probe by its own limits, the login by
// the `--timeout` seconds written into its flow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "commands/doctor.h"
#include "commands/outcome.h"
#include "driver/app_driver.h"
#include "flow/spec.h"
#include "trace/leak_scan.h"

namespace vs::ops {

// The report type and its functions are those of the agent check
// (commands/doctor.h): one report shape for every area.
using commands::CheckStatus;
using commands::DoctorCheck;
using commands::DoctorReport;
using commands::check;
using commands::emit;
using commands::note;
using commands::report_json;

// The text as one YAML scalar, trailing white space removed.
std::string yaml_scalar(std::string_view text);

commands::Outcome cmd_doctor_ai(bool json);
commands::Outcome cmd_doctor_sap(bool json);
commands::Outcome cmd_doctor_fiori(uint64_t timeout_seconds, bool json);

// The probe URL: the base URL with sap-client and sap-language (those
// given, percent-encoded) appended after "?" or, when it already has a
// query, "&".
std::string fiori_probe_url(std::string_view base_url, const std::optional<std::string>& client,
                            const std::optional<std::string>& language);
// The login flow the Fiori check records.
std::string fiori_login_flow(std::string_view probe_url, uint64_t timeout_seconds);

// Records the login flow against the driver, writing its trace to the path;
// every `${NAME}` value it resolves joins `secrets`, which the check masks
// its texts with; an error is the recorder's text. The flow recorder
// installs it; until then the Fiori check reports the login as not
// attempted for lack of one.
using FioriLoginRecorder = Result<void, std::string> (*)(driver::AppDriver& driver, const flow::FlowSpec& flow,
                                                          const Path& trace_path, trace::SecretSet& secrets);
void install_fiori_login_recorder(FioriLoginRecorder recorder);

}  // namespace vs::ops
