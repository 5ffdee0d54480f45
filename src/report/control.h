// Control verdicts: how the outcome of a control-bearing flow's run becomes
// the verdict recorded for its control.
//
// Three situations are told apart: the control held (pass), the application
// did what the control forbids or the flow failed (fail), and the engine
// could not establish the control on this run (capability error: the flow
// did not run, or a check reported that it could not be enforced,
// contained or certified here). The reason is the failure or skip text the
// verdict came from, copied whole; a pass has none.
//
// A failure is judged by the cause recorded where it was made (DetailCause:
// the replay engine's step causes, the agent road's failure codes). Only a
// result that carries none, because it was read back from a file (a run's
// result.json, the suite journal) whose fixed form holds no cause, is
// judged by its wording (`of_failure_text`): the one reader of failure
// texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "report/report.h"
#include "report/run_record.h"

namespace vs::report {

struct RunReport;

// A derived verdict and the text it was derived from.
struct Judgement {
  ControlVerdict verdict = ControlVerdict::Pass;
  std::optional<std::string> reason;
  bool operator==(const Judgement&) const = default;
};

// The prefix that marks an observed side effect: always a failure.
inline constexpr std::string_view kSideEffectPrefix = "side effect observed: ";

namespace control_verdict {

// The verdict a failure text read back without its cause stands for: fail
// when it starts with "side effect observed: ", else capability error when
// it contains "not contained", "cannot certify", "not enforced" or "no
// trace recorded", else fail. Case-sensitive; the prefix wins over the
// phrases.
ControlVerdict of_failure_text(std::string_view text);

// The verdict a detail stands for by its recorded cause (report.h):
// capability error for a check that cannot be certified, fail for any other
// recorded cause; a detail without one (read back from a file) is judged by
// of_failure_text.
ControlVerdict of_cause(const DetailCause& cause, std::string_view text);

// An agent flow's outcome: success (no failure text) is a pass without
// reason; a failure is judged by of_cause on its cause (the agent road
// records one for each failure: cannot certify or plain) and its text is
// kept as the reason.
Judgement from_outcome(const std::optional<std::string>& failure, const DetailCause& cause = {});

// Any other flow's run report, including the fixed skipped, errored and
// agent reports. The candidate reason is the detail of the first step that
// has one (an empty detail counts). A report of trace id "skipped" is a
// capability error with that reason; an errored one (RunReport::errored: a
// step errored, the fixed errored report too) a capability error with the
// errored step's detail as reason; else a passed report is
// a pass; else a failed report is a fail without reason when no step has a
// detail, or judged by of_cause on the candidate and its step's cause.
Judgement from_run_report(const RunReport& report);

}  // namespace control_verdict

}  // namespace vs::report
