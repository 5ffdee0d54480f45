// Questions the command handlers put to a loaded flow spec: whether it must
// be skipped, whether it needs a model, what its `session:` identity stands
// for, which of its parts take a suite's browser settings, and which
// secrets its `assert_no_secret_leak` steps declare.
//
// They depend only on the spec, the process environment and their
// arguments, print nothing and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "trace/leak_scan.h"
#include "trace/setup.h"

namespace vs::flow {

struct FlowSpec;

// "required env not set: {}" naming, in list order and with repeats, every
// `skip_unless_env` variable that is unset, not UTF-8 or empty; nothing when
// all are set.
std::optional<std::string> skip_reason(const FlowSpec& flow);

// Whether some top-level step is plain, or is a `repeat:`, `when:` or `in:`
// block whose body holds a plain step at any depth. `rules:` steps are not
// plain.
bool has_plain_steps(const FlowSpec& flow);

// Replaces a `session:` identity name by a copy of the governing manifest's
// entry (`identities` is null when no manifest governs the flow). An absent
// or inline session is left alone. On failure the spec is unchanged.
Result<void, std::string> dereference_session(FlowSpec& flow, const trace::Identities* identities);

// Gives a suite's `browser` block to what drives a browser and has no block
// of its own: a web flow, or each web surface of a multi-surface flow. A
// flow of another kind is left as it is, so it records and replays as if
// the suite had no block; a spec's own block is never merged with it.
void adopt_suite_browser(FlowSpec& flow, const std::optional<trace::BrowserSetup>& browser);

// The selector texts of the top-level `assert_no_secret_leak` steps, each
// kept the first time it appears.
std::vector<std::string> secret_leak_selectors(const FlowSpec& flow);

// One record per top-level `assert_no_secret_leak` step with its selectors
// (repeats as written) and its 1-based position among the top-level steps.
std::vector<trace::LeakAssertion> secret_leak_assertions(const FlowSpec& flow);

}  // namespace vs::flow
