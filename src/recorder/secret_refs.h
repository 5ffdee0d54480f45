// Expectations that hold a secret's value, written back as its reference.
//
// A recorded step may hold the value of a `${NAME}` the recording resolved:
// the tester wrote the value itself into an expectation ("the page shows
// Saved alice" while `${WHO}` is "alice"). A trace never stores such a
// value, and a masked expectation would fail every replay. Wherever replay
// resolves references in a field, the value is written back as `${NAME}`,
// so the trace holds no secret and replays as recorded; an expectation field
// that replay reads as written cannot hold it, and the step is refused with
// the variable's name.
//
// Contract: pure functions on plain values, any thread; nothing here reads
// the environment, a driver or a file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "trace/step.h"

namespace vs::recorder {

// A secret value and the `${NAME}` it was resolved from.
struct NamedSecret {
  std::string value;
  std::string name;
};

// An expectation field that replay reads as written and that holds the
// value of `${name}`.
struct SecretInLiteralField {
  std::string field;
  std::string name;
};

// The step with every occurrence of a named value, in each field replay
// resolves references in, replaced by its `${NAME}` (longest value first,
// one left-to-right pass, so an inserted reference is never rewritten).
// Fails on the first expectation field replay reads as written that holds a
// named value. Other texts are left for the caller's masking.
Result<trace::Step, SecretInLiteralField> refer_secrets(const trace::Step& step,
                                                       const std::vector<NamedSecret>& named);

// The text with each occurrence of a named value replaced by its reference,
// in one left-to-right pass, longest value first where values overlap.
std::string refer_in_text(std::string_view text, const std::vector<NamedSecret>& named);

}  // namespace vs::recorder
