// Model step authoring: one plain-language step turned into grounded
// actions on the screen the application shows right now.
//
// The prompts are written from what the recorder knows about the step, the
// model is asked through the `ModelClient` interface, its JSON reply is
// cleaned and read, and every authored action is grounded against the live
// screen's inventory (model/grounding.h: `ground_one`). A refused reply is
// sent back once with the reason; a second refusal ends the authoring. The
// model never chooses selectors of its own: it picks target tokens from the
// inventory it is shown, and grounding refuses anything else, as it refuses
// a `${NAME}` reference or an upload path the step itself does not hold.
//
// Contract:
// - Each entry point makes at most two model calls, on the caller's thread,
//   each bounded by the client's own time-out. A failed model call ends the
//   authoring with that call's error, unchanged and without a retry.
// - Nothing survives a call: the set of refused values lives for the
//   attempts of one step and is dropped on return.
// - Secrets: when the context carries the run's secret set, every resolved
//   secret value is replaced by "<masked>" in every text sent to the model
//   (page inventory, screen and page texts, steps, address, refusal
//   reasons) and in the error texts made here. Grounding still works on the
//   unmasked inventory, so what is performed is what the page holds.
// - Replies are never executed: they are read as JSON with the reader's
//   nesting limit and grounded, at most 60 actions a reply.
// - Errors are `AgentError`s: kind Backend (the model call), Authoring
//   (`fault` says which: Refused, UnsafeCapture, CaptureAmbiguity) and
//   PreviousStep.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "grammar/resolved.h"
#include "model/backend.h"
#include "model/client.h"
#include "model/grounding.h"

namespace vs::trace {
class SecretSet;
}

namespace vs::model {

// The most actions one reply may author.
inline constexpr size_t kMaxAuthoredActions = 60;

// What the recorder knows about the step to author.
struct AuthoringContext {
  std::string flow;                    // the flow's name
  std::string app;                     // the flow's app kind, as the spec names it
  std::vector<std::string> performed;  // the flow's steps already performed
  std::string step;                    // the step text, secret references unresolved
  std::string scene;                   // the page inventory: a JSON array of elements
  std::vector<std::string> captures;   // names of the remembered captures in scope
  std::optional<std::string> url;      // the page's current address
  std::optional<std::string> today;    // the date as the application sees it
  std::optional<std::string> screen_text;  // what the screen reads right now
  // The run's resolved secret values, masked in everything sent to the
  // model; not owned, may be null (nothing to mask).
  const trace::SecretSet* secrets = nullptr;
};

// Where a partly done step stands, for `author_remainder`.
struct RemainderProgress {
  std::vector<std::string> performed;  // one line per action of this step already performed
  std::string refused;                 // why the next planned action was refused
  std::string page_text;               // what the page currently reads
};

// Whether the step is an action to perform or an expectation to verify
// (the recorder decides). A check accepts only read-only assertions.
enum class StepPurpose : uint8_t { Act, Check };

// The grounded actions of one reply, in order, and whether the reply said
// that more of the step follows on a later screen.
struct AuthoredSteps {
  grammar::Actions actions;
  bool continues = false;
  bool operator==(const AuthoredSteps&) const = default;
};

// The first authoring of a step. Fails, before any model call, when a
// capture name in the context is not [a-z][a-z0-9_]* (Authoring,
// UnsafeCapture); with a capture ambiguity at once (Authoring,
// CaptureAmbiguity); with the page's report when the model says the
// previous step left a problem (PreviousStep); after a second refused
// reply (Authoring, Refused, the last reason).
Result<AuthoredSteps, AgentError> author_steps_inner(ModelClient& client,
                                                     const AuthoringContext& context,
                                                     StepPurpose purpose);

// Continuing a partly done step: none when the model says the step is
// already satisfied, else the actions still needed. A previous-step report
// is an ordinary refusal here; a capture ambiguity ends at once; a second
// refused reply ends with (Authoring, Refused).
Result<std::optional<AuthoredSteps>, AgentError> author_remainder(
    ModelClient& client, const AuthoringContext& context, const RemainderProgress& progress);

// The system text every call sends.
std::string_view system_prompt();
// The user message for the first authoring of a step (without the check
// suffix), masked with the context's secret set.
std::string user_prompt(const AuthoringContext& context);
// The user message for continuing a partly done step, masked likewise.
std::string remainder_prompt(const AuthoringContext& context, const RemainderProgress& progress);

// A reply with surrounding white space and code-fence markers removed:
// trimmed; every leading "```json", then every leading "```", then every
// trailing "```" removed; trimmed again. Whatever else is left must be one
// JSON value for the readers below.
std::string clean_reply(std::string_view reply);

// A reply without its trailing continuation marker: when the cleaned reply
// is an array whose last element is {"action":"step_continues"} (other keys
// allowed), the rest of the array as compact JSON with `continues` set;
// otherwise the reply unchanged.
struct SplitReply {
  std::string reply;
  bool continues = false;
};
SplitReply split_continuation(std::string_view reply);

// The cleaned reply is {"action":"step_complete"} (other keys allowed), or
// an array of exactly one such object.
bool is_step_complete(std::string_view reply);

// Reads a reply (cleaned first) as a list of authored actions and grounds
// each in order with `ground_one`; a capture an action makes may be typed
// by a later action of the same reply. The first failure ends the reading;
// a plain refusal in a reply of several actions becomes a `RejectedAt` that
// names its position. `refused` is the step's refused-value memory.
GroundingResult<grammar::Actions> parse_and_ground(std::string_view reply,
                                                   const std::vector<std::string>& listed,
                                                   std::string_view scene, std::string_view app,
                                                   std::string_view step,
                                                   const std::vector<std::string>& captures,
                                                   RefusedValues& refused);

}  // namespace vs::model
