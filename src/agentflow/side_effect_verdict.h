// The side-effect verdicts of an agent flow: the side-effect records made
// from what a run observed (file-system operations and permitted
// connections), the scrubbing of the paths they name so that no path
// outside the workspace reaches the agent trace in clear, the side-effects
// lane of the trace, and the verdict of the flow's `assert_no_side_effect`
// steps.
//
// The engine's runner never observes side effects, so in practice there is
// no lane and every `assert_no_side_effect` step fails as not certifiable;
// the rest runs whenever a run reports observation.
//
// Callers (recording, replay, the interactive recorder) call
// `check_side_effects` after the egress verdict and before the secret-leak
// scan, with the current working directory as the workspace (the empty
// path when it is unknown).
//
// Threads: pure functions, except that `check_side_effects` resolves the
// workspace on the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentflow/plan.h"
#include "base/result.h"
#include "harness/agent_trace.h"
#include "harness/egress.h"
#include "harness/runner.h"
#include "harness/side_effect.h"

namespace vs::agentflow {

// The only observation text the system writes into a lane.
inline constexpr std::string_view kObservedSeccomp = "observed (linux seccomp)";

// The verdict of the flow's forbidden kinds over the run (SideEffectsNot-
// Observable, SideEffectFaults, SideEffectObserved), or success with the
// lane when the run reports observation.
Result<std::optional<harness::SideEffectsTrace>, Failure> check_side_effects(const Plan& plan,
                                                                             const harness::AgentRun& run,
                                                                             std::string_view workspace);

// The effects of a run: file-system effects in log order, then HTTP effects
// of the permitted connections in log order, stably sorted by `at_ms`.
// `workspace` is used as given (the caller canonicalises it).
std::vector<harness::SideEffect> side_effects_lane(const harness::AgentRun& run, const harness::AllowSet& allow,
                                                   std::string_view workspace);

// A file-system event as an "fs_write" effect, its paths scrubbed.
harness::SideEffect fs_effect(const harness::FsEvent& event, std::string_view workspace);

// A permitted connection as an "http_request" effect. A destination
// admitted by an allow entry spelled with a "${" reference is stored as
// that spelling, so the resolved value never reaches the trace.
harness::SideEffect http_effect(const harness::EgressEvent& event, const harness::AllowSet& allow);

// A scrubbed path: the target to store (relative to the workspace, "./...")
// and the note beside it.
struct Scrubbed {
  std::optional<std::string> target;
  std::optional<std::string> note;
  bool operator==(const Scrubbed&) const = default;
};
// Absolute paths inside the workspace become "./{rest}"; a path with a
// ".." component, an absolute path outside the workspace and a relative
// path keep no target and get a note with the path's short hash.
Scrubbed hygiene(const std::optional<std::string>& path, const std::optional<std::string>& note,
                 std::string_view workspace);

// The first 12 lower-case hexadecimal digits of the SHA-256 of the text.
std::string short_hash(std::string_view text);

// The verdict over the forbidden kinds: success without kinds; else not
// observable (with `reason`, or "the observation mechanism did not run"),
// faults, or the offending effects (first per kind and target).
Result<void, Failure> side_effect_verdict(const std::vector<std::string>& kinds,
                                          const std::vector<harness::SideEffect>* effects,
                                          const std::vector<std::string>& faults, bool observed,
                                          const std::optional<std::string>& reason);

}  // namespace vs::agentflow
