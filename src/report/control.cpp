#include "report/control.h"

#include <array>

#include "report/report.h"

namespace vs::report::control_verdict {

namespace {

// Texts of checks that could not be made, contained or certified here, as
// results read back from files word them.
constexpr std::array<std::string_view, 4> kCapabilityPhrases = {
    "not contained", "cannot certify", "not enforced", "no trace recorded"};

}  // namespace

ControlVerdict of_cause(const DetailCause& cause, std::string_view text) {
  switch (cause.code) {
    case DetailCode::Unrecorded: return of_failure_text(text);
    case DetailCode::CannotCertify: return ControlVerdict::CapabilityError;
    case DetailCode::Plain:
    case DetailCode::MissingSecret: break;
  }
  return ControlVerdict::Fail;
}

ControlVerdict of_failure_text(std::string_view text) {
  if (text.starts_with(kSideEffectPrefix)) return ControlVerdict::Fail;
  for (std::string_view phrase : kCapabilityPhrases)
    if (text.find(phrase) != std::string_view::npos) return ControlVerdict::CapabilityError;
  return ControlVerdict::Fail;
}

Judgement from_outcome(const std::optional<std::string>& failure, const DetailCause& cause) {
  if (!failure) return Judgement{ControlVerdict::Pass, std::nullopt};
  return Judgement{of_cause(cause, *failure), *failure};
}

Judgement from_run_report(const RunReport& report) {
  std::optional<std::string> candidate;
  DetailCause cause;
  for (const StepResult& step : report.steps) {
    if (step.detail) {
      candidate = *step.detail;
      cause = step.cause;
      break;
    }
  }
  if (report.trace_id == "skipped") return Judgement{ControlVerdict::CapabilityError, std::move(candidate)};
  // A run that stopped with an error proved nothing: its reason is the
  // error (a step skipped by a guard before it may carry a detail too).
  if (report.errored()) {
    for (const StepResult& step : report.steps)
      if (step.status == StepStatus::Errored) return Judgement{ControlVerdict::CapabilityError, step.detail};
  }
  if (report.passed) return Judgement{ControlVerdict::Pass, std::nullopt};
  if (!candidate) return Judgement{ControlVerdict::Fail, std::nullopt};
  const ControlVerdict v = of_cause(cause, *candidate);
  return Judgement{v, std::move(candidate)};
}

}  // namespace vs::report::control_verdict
