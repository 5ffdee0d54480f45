// Grounding model-authored actions on the live screen.
//
// A model authors a step as a list of action objects (`AuthoredAction`).
// Grounding takes one such object and either turns it into the resolved
// actions the recorder performs (the step grammar's `ResolvedAction`s), or
// refuses it with a short text, worded for the model, that names what is
// wrong, so that the caller can send it back in a corrective request. A
// targeted action is accepted only when it names an element the screen
// lists: the model never invents selectors.
//
// Grounding works against the driver's scene text (model/scene.h), the
// tokens the model was shown for the step, and the step's own context (its
// text, the app kind, the remembered captures in scope). A reply may not
// bring in a `${NAME}` reference, nor an upload path, that the step's own
// text does not contain: such an action is refused like any other bad one.
//
// Contract: pure. No driver, model, clock, file or environment is touched,
// and any thread may call in. The one state that changes is the caller's
// `RefusedValues`, lent for the attempts of one step. Every refusal is a
// value; nothing throws out of here (an internal fault of the step grammar
// comes back as its own refusal). JSON handed in was parsed by the caller
// with the reader's nesting limit; scene texts are parsed here with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "grammar/resolved.h"

namespace vs::model {

// One action of the model's reply. Read from a JSON object (or from an
// array, positionally in this field order). `target` is also accepted under
// the key `target_css`; keys outside the record are ignored; a value of the
// wrong type, a repeated key or a missing `action` makes it unreadable.
struct AuthoredAction {
  std::string action;
  std::optional<std::string> evidence;
  std::string target;  // empty when absent
  std::optional<std::string> text;
  std::optional<std::string> expected;
  std::optional<bool> contains;
  bool negate = false;
  std::optional<bool> checked;
  std::optional<bool> present;
  std::optional<uint64_t> count;
  std::optional<std::string> name;
  std::optional<std::string> capture;
  std::optional<std::string> step;
  std::optional<std::string> onto;
  std::optional<std::vector<std::string>> values;
  std::optional<double> x_pct;
  std::optional<double> y_pct;
  std::optional<uint32_t> to_px;
  std::optional<std::string> key;
  bool operator==(const AuthoredAction&) const = default;
};

// Reads one action value; the error is the reader's own text (no position):
// "missing field `action`", "invalid type: string \"x\", expected u64", ...
Result<AuthoredAction, std::string> read_authored_action(const json::Value& v);

// A capture reference that cannot be resolved to one remembered value.
// `candidates` are sorted by bytes and free of repeats.
struct CaptureAmbiguity {
  std::string kind = "capture_reference_ambiguity";
  std::string reference;
  std::vector<std::string> candidates;

  static CaptureAmbiguity make(std::string reference, std::vector<std::string> candidates);
  // The record as one compact JSON object, keys kind, reference, candidates.
  std::string reason() const;
  bool operator==(const CaptureAmbiguity&) const = default;
};

// Reads a `reason()` text back: the three keys are required, a key given
// twice is refused, other keys are ignored. The error is the reader's text
// with its position.
Result<CaptureAmbiguity, std::string> read_capture_ambiguity(std::string_view text);

// Which check refused an action: one code per refusal text (the texts live
// in one table in grounding.cpp). `Other` is a refusal made from a plain
// text by a caller.
enum class Refusal : uint8_t {
  Other,
  NotAnAction,                  // reply is not a valid action: {}
  StepCompleteTooEarly,         // step_complete is valid only when ...
  RuleStepNeedsStep,            // rule_step needs a non-empty 'step'
  RuleStepRejected,             // rule_step was rejected: {}
  RuleStepNoActions,            // rule_step resolved to no actions
  RuleStepTargetlessTyping,     // rule_step cannot use targetless typing; ...
  RuleStepTargetNotListed,      // rule_step target '{}' is not one of the listed scene targets
  RuleStepTargetNotActionable,  // rule_step target '{}' is readable but not actionable
  RuleStepTypesCapture,         // rule_step cannot type a capture reference; ...
  RuleStepDrag,                 // rule_step cannot smuggle a drag past ...
  PressKeyNeedsKey,             // press_key needs a non-empty 'key'
  AmbiguityNeedsCaptures,       // capture_ambiguity needs at least two ...
  SurfaceOnlyForAssertText,     // 'surface' is only a valid target for assert_text
  ListedTargetMalformed,        // listed target '{}' is not a well-formed token
  TargetNotListed,              // target '{}' is not one of the listed elements
  NotActionable,                // {} target is readable but not actionable
  ClickAtNeedsX,                // click_at needs 'x_pct' from 0 through 100
  ClickAtNeedsY,                // click_at needs 'y_pct' from 0 through 100
  TypeTextNeedsText,            // type_text needs a non-empty 'text'
  TypeTextCaptureReference,     // type_text cannot contain a capture reference; ...
  OutsideStatedRange,           // the page says of {}: {}. '{}' is outside that - ...
  TypeCapturedNeedsCapture,     // type_captured needs a safe 'capture' matching ...
  CaptureNotInScope,            // capture '{}' is not one of the remembered captures in scope
  StepNamesOtherCapture,        // the step names capture '{}', not '{}'
  SelectOptionNeedsText,        // select_option needs a non-empty 'text'
  SelectOptionsNeedValues,      // select_options needs a non-empty 'values' array
  SetCheckedNeedsChecked,       // set_checked needs boolean checked
  DragSourceNotActionable,      // drag source is readable but not actionable
  DragNeedsOnto,                // drag needs a non-empty 'onto' target
  DragOntoNotListed,            // drag target '{}' is not one of the listed elements
  DragOntoNotActionable,        // drag destination is readable but not actionable
  DragOntoMalformed,            // listed drag target '{}' is not a well-formed token
  ScrollCollection,             // cannot scroll a collection; ...
  ScrollNeedsOffset,            // scroll needs a 'to_px' offset
  ScrollIntoViewOffset,         // scroll_into_view does not accept to_px
  CaptureNeedsName,             // capture_text needs a safe 'name' matching ...
  CaptureAlreadyInScope,        // capture '{}' is already in scope; choose a distinct name
  AssertTextNeedsExpected,      // assert_text needs a non-empty 'expected'
  AssertCountNeedsCollection,   // assert_count requires a listed collection target; ...
  AssertCountNeedsCount,        // assert_count needs integer count
  AssertCheckedNeedsChecked,    // assert_checked needs boolean checked
  AssertVisibleNeedsPresent,    // assert_visible needs boolean present
  UnknownAction,                // unknown action '{}'
  IntroducedReference,          // a `${NAME}` the step does not contain
  IntroducedUploadPath,         // an upload path the step does not contain
  // Refusals of a whole reply (model/authoring.h).
  ReplyNotJson,                 // reply is not valid JSON: {}
  ActionsNotArray,              // 'actions' must be an array of action objects
  ReplyNotActions,              // reply must be an action object or an array of them, not {}
  ReplyEmpty,                   // reply authored no action; a step must do something
  ReplyTooLong,                 // reply authored {} actions for one step; the bound is {}
  CheckNotReadOnly,             // a check must contain only read-only assertions, ...
};

// Why grounding did not give actions. Kinds in this order:
// - Rejected: a refusal; `text` is the reason and the display text.
// - RejectedAt: a refusal inside a reply of several actions (built by the
//   caller); `text` is "action {} of {} was rejected: {}", `grounded` the
//   number of actions grounded before it and `total` the reply's count.
// - CaptureAmbiguity: `ambiguity`; displays as its reason().
// - PreviousStepIncomplete: `text` is the page's report; displays as "the
//   previous step left a problem behind; the page reports: {}".
struct GroundingError {
  enum class Kind : uint8_t { Rejected, RejectedAt, CaptureAmbiguity, PreviousStepIncomplete };
  Kind kind = Kind::Rejected;
  Refusal refusal = Refusal::Other;  // Rejected, RejectedAt
  std::string text;
  size_t grounded = 0;  // RejectedAt
  size_t total = 0;     // RejectedAt
  CaptureAmbiguity ambiguity;

  // A refusal made from any text.
  static GroundingError rejected(std::string text, Refusal refusal = Refusal::Other);
  // The refusal `code` with its text, the placeholders filled from `args`.
  static GroundingError refusal_of(Refusal code, std::initializer_list<std::string_view> args = {});
  // The refusal of the action at 1-based `position` among `total`; keeps its
  // code. `inner` must be a Rejected.
  static GroundingError rejected_at(const GroundingError& inner, size_t position, size_t total);
  static GroundingError capture_ambiguity(CaptureAmbiguity a);
  static GroundingError previous_step_incomplete(std::string report);

  std::string display() const;
  bool operator==(const GroundingError&) const = default;
};

template <class T>
using GroundingResult = Result<T, GroundingError>;

// The refused-value memory of one step: (target token, typed text) pairs the
// stated-range test refused. The caller keeps it across the attempts of one
// step; a pair offered again is accepted.
using RefusedValues = std::set<std::pair<std::string, std::string>>;

// Grounds one action of a reply. `listed` are the tokens the model was
// shown (scene_targets of the scene), `app` the flow's app kind as the step
// grammar takes it, `step` the step's text as the spec wrote it (secret
// references unresolved), `captures` the names remembered so far. The result
// has one action, except for "rule_step", which may give several.
GroundingResult<grammar::Actions> ground_one(const json::Value& action,
                                             const std::vector<std::string>& listed,
                                             std::string_view scene, std::string_view app,
                                             std::string_view step,
                                             const std::vector<std::string>& captures,
                                             RefusedValues& refused);

// The element and page assertions, which only read the screen:
// AssertText, AssertCaptured, AssertCount, AssertChecked, AssertEnabled,
// AssertAttribute, AssertStyle, AssertPresence.
bool is_read_only_assertion(grammar::ResolvedAction::Kind kind);

// [a-z][a-z0-9_]*, not empty.
using grammar::valid_capture_name;

// Every character one character: ASCII letters lowercased, ASCII digits
// kept, anything else a blank; then the words joined by single blanks.
// "Order-No. #42 (Ärger)" gives "order no 42 rger".
std::string normalized_words(std::string_view text);

// Whether the step's normalised words hold one of the pronouns "it",
// "that", "this", "them", "that value", "this value", "the value",
// "remembered value", "same value" as whole words.
bool has_capture_pronoun(std::string_view step);

// The captures, in scope order, whose normalised words stand as whole words
// in the step's normalised words ("order_id" in "type the order id").
std::vector<std::string> mentioned_captures(std::string_view step,
                                            const std::vector<std::string>& captures);

// The range a field's rule states: after the first "between " (ASCII case
// ignored) up to the next " and " a decimal number, and the first word after
// it, less trailing ",", "." and ";", another; nothing unless both read and
// the first is not greater than the second.
std::optional<std::pair<double, double>> stated_range(std::string_view rule);

}  // namespace vs::model
