/*
 * Turns a failed recording into at most one small edit of the flow text. diagnose reduces the
 * recording error to a category, a failing intent and a detail; propose_patch puts those into a
 * prompt, calls the model and parses the reply into a ProposedPatch. A replacement step goes
 * through check_patch and then apply_patch, while a longer wait goes through widen_timeout. Each
 * of these three parses the flow text it is given and finds the step by a zero-based index, so
 * nothing is kept between calls and new text is returned rather than written to disk. The content
 * functions turn the attempts and the outcome into a report.
 */
#include "recorder/repair.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "codec/describe.h"
#include "codec/yaml.h"
#include "flow/step.h"
#include "grammar/resolver.h"
#include "trace/refs.h"

namespace vs::codec {

// Ties the JSON keys of the model's reply to the patch's fields. The same four keys are spelled
// out in kSystemText, so a rename has to be made in both places. Keys beyond these are ignored, so
// a reply with extra ones still parses.
template <>
struct Record<recorder::ProposedPatch> {
  using T = recorder::ProposedPatch;
  static constexpr std::string_view name = "ProposedPatch";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("step_yaml", &T::step_yaml).opt(), field("rationale", &T::rationale),
      field("engine_gap", &T::engine_gap).opt(), field("widen_timeout_seconds", &T::widen_timeout_seconds).opt()};
};

}  // namespace vs::codec

// Has to come after the Record specialization above: C++ requires a specialization to be declared
// before the first use that would instantiate it.
VS_CODEC_INSTANTIATE(vs::recorder::ProposedPatch);

namespace vs::recorder {

namespace {

// Upper bound on a widened wait. A larger request is cut down to it rather than refused, so 300
// becomes 120.
constexpr uint64_t kMaxWidenSeconds = 120;

// The reply format here is a contract with the code below: the keys match Record<ProposedPatch>,
// parse_patch tolerates the fences this text forbids, and step_value_of tolerates the list marker
// it forbids. The ban on weakening assertions is only a request to the model; check_patch is where
// a change of step class is actually refused.
constexpr std::string_view kSystemText =
    "You are a cautious support engineer repairing a Vornstead .flow.yaml test file after a failed live "
    "recording of that flow against the real, live application. "
    "You may propose an edit to exactly ONE step of the `steps:` list — the one that failed. "
    "You must never remove or weaken a business-outcome assertion just to make the step pass. "
    "If the failure looks like a limitation of the engine itself rather than something an edit to the flow "
    "file can fix, say so, plainly, instead of proposing any patch. "
    "Reply with ONLY a JSON object, no markdown fences, no prose: "
    "{\"step_yaml\": string or null, \"rationale\": string, \"engine_gap\": string or null, "
    "\"widen_timeout_seconds\": number or null}. "
    "Exactly ONE of step_yaml, engine_gap, or widen_timeout_seconds should be non-null. "
    "step_yaml must be exactly the VALUE of one `steps:` list item (either a bare string step or a single-key "
    "mapping) — do NOT include the leading `- ` list marker itself, only what would follow it. "
    "When the step's target text or condition is correct but the page had not finished loading or settling "
    "when the step ran (the result of a previous step was still loading, or the expected text is present in "
    "the captured page but the wait window was too short), this is a load-timing race: "
    "set widen_timeout_seconds to a larger number of seconds for the SAME wait condition, and leave step_yaml "
    "null. "
    "Only widen the wait when the target is confirmed correct; a target text that appears nowhere in the "
    "captured page is a wrong target, and the fix is a corrected step in step_yaml. "
    "Set step_yaml and widen_timeout_seconds to null and engine_gap to a short explanation if this is not "
    "fixable by editing the flow.";

// Input that is all whitespace gives an empty string: b runs up to e, and the second loop then
// stops at once because e is no longer above b.
std::string trim_ascii_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// A list of texts as a list literal: ["a", "b \"c\""].
std::string list_literal(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // Read as unsigned char so that bytes of 0x80 and above, as in UTF-8 text, don't compare as
    // negative and fall under the `c < 0x20` test. They are copied through unchanged.
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

// `steps` points into `doc`, so the two must be kept together: an edit made through the pointer
// shows up when `doc` is written out, and the pointer is useless once `doc` is gone.
struct Steps {
  yaml::Value doc;
  yaml::Sequence* steps = nullptr;
};

// The flow document and its `steps:` sequence, with the index checked.
Result<Steps, RepairError> flow_steps(std::string_view flow_yaml, size_t index) {
  auto doc = yaml::parse_value(flow_yaml);
  if (!doc.ok()) return err(RepairError::yaml(doc.error()));
  Steps s{std::move(*doc), nullptr};
  // A document whose root is not a mapping is treated like one without the key, so both end in the
  // same error instead of a lookup on the wrong kind of value.
  yaml::Value* steps = s.doc.is_mapping() ? s.doc.get("steps") : nullptr;
  if (!steps || !steps->is_sequence()) return err(RepairError::bad_patch("flow yaml has no `steps:` sequence"));
  s.steps = &steps->as_sequence();
  // An empty sequence is caught here too, since index 0 is already not below size 0. Callers can
  // index the sequence without another check.
  if (index >= s.steps->size()) {
    return err(RepairError::no_matching_step("index " + std::to_string(index) + " out of range (" +
                                             std::to_string(s.steps->size()) + " steps)"));
  }
  return s;
}

// Parses a proposed step and forgives a leading list marker: `- Click Save` parses as a list of
// one, and its single item is returned. A longer list is left as a sequence, because no one item
// could be picked as the step.
Result<yaml::Value, RepairError> step_value_of(std::string_view step_yaml) {
  auto v = yaml::parse_value(step_yaml);
  if (!v.ok()) return err(RepairError::yaml(v.error()));
  if (v->is_sequence() && v->as_sequence().size() == 1) return yaml::Value(v->as_sequence()[0]);
  return std::move(*v);
}

// What a step is, for the rule that a proposal keeps it so.
enum class StepClass : uint8_t { Interaction, Assertion, OutOfBand, Block, Unreadable };

// Sorts a step by what it does, so that check_patch can compare the old step with the proposed
// one. Explicit kinds are decided by the switch; plain text goes through the step grammar. A step
// that can't be parsed gets a class of its own instead of an error, which lets the rejection
// message name it.
StepClass class_of(const yaml::Value& node, std::string_view app) {
  auto step = flow::FlowStep::from_yaml(node);
  if (!step.ok()) return StepClass::Unreadable;
  using K = flow::FlowStep::Kind;
  switch (step->kind()) {
    case K::AssertSql:
    case K::AssertApi:
    case K::AssertSpreadsheet:
      return StepClass::OutOfBand;
    case K::AssertScreenshot:
    case K::Assert:
    case K::AssertToolCall:
    case K::AssertNoToolCall:
    case K::AssertNoEgress:
    case K::AssertNoSideEffect:
    case K::AssertNoSecretLeak:
      return StepClass::Assertion;
    case K::Repeat:
    case K::When:
    case K::In:
      return StepClass::Block;
    case K::Prompt:
    case K::Conversation:
    case K::ConversationInteractive:
      return StepClass::Interaction;
    case K::Rules:
    case K::Plain:
      break;
  }
  // A plain step is what the step grammar makes of it: only checks make an
  // assertion, an out-of-band check makes it one of those.
  auto actions = grammar::resolve_step(app, *step);
  // Text the grammar can't resolve counts as an interaction, even if it was worded as a check. The
  // test for an empty list matters as well: with no actions the loop below would leave all_checks
  // true and report an assertion.
  if (!actions.ok() || actions->empty()) return StepClass::Interaction;
  using A = grammar::ResolvedAction::Kind;
  // One out-of-band check decides the class whatever stands beside it, while a single action that
  // isn't a check is enough to stop the step being an assertion. A click followed by a text check
  // is thus an interaction, and a click followed by an SQL check is out-of-band.
  bool all_checks = true, oob = false;
  for (const auto& a : *actions) {
    switch (a.kind()) {
      case A::AssertSql:
      case A::AssertApi:
      case A::AssertSpreadsheet:
        oob = true;
        break;
      case A::AssertScreenshot:
      case A::AssertText:
      case A::AssertCaptured:
      case A::AssertCount:
      case A::AssertChecked:
      case A::AssertEnabled:
      case A::AssertAttribute:
      case A::AssertStyle:
      case A::AssertPresence:
        break;
      default:
        all_checks = false;
    }
  }
  if (oob) return StepClass::OutOfBand;
  return all_checks ? StepClass::Assertion : StepClass::Interaction;
}

// The words carry their own article because check_patch places them straight into its sentences,
// as in "replaces an assertion with an interaction".
std::string_view class_word(StepClass c) {
  switch (c) {
    case StepClass::Interaction:
      return "an interaction";
    case StepClass::Assertion:
      return "an assertion";
    case StepClass::OutOfBand:
      return "an out-of-band check";
    case StepClass::Block:
      return "a block of steps";
    case StepClass::Unreadable:
      return "no valid step";
  }
  return "";
}

}  // namespace

// Agent errors keep their own wording from the model layer; the other kinds put a fixed lead
// before `text`.
std::string RepairError::display() const {
  switch (kind) {
    case Kind::NoFailingStep:
      return "repair needs a specific failing step, but this failure does not name one: " + text;
    case Kind::NoMatchingStep:
      return "no step in the flow matches the failing intent '" + text + "'";
    case Kind::BadPatch:
      return "model did not return a usable patch: " + text;
    case Kind::Agent:
      return agent.display();
    case Kind::Yaml:
      return "flow yaml error: " + text;
  }
  return {};
}

// These words become the `outcome` value of the report, so changing one changes what readers of
// the report see.
std::string_view RepairOutcome::word() const {
  switch (kind) {
    case Kind::Passed:
      return "passed";
    case Kind::EngineGap:
      return "engine-gap";
    case Kind::BudgetExhausted:
      return "budget-exhausted";
    case Kind::NotApplicable:
      return "not-applicable";
  }
  return "";
}

codec::Content attempt_content(const RepairAttempt& a) {
  using codec::Content;
  // A missing optional is written as null rather than left out, so an attempt has the same keys
  // whether or not the model was reached.
  auto opt = [](const std::optional<std::string>& s) { return s ? Content::str(*s) : Content::null(); };
  Content c = Content::map();
  c.put("attempt", Content::u64(a.attempt));
  c.put("category", Content::str(a.category));
  c.put("failing_intent", opt(a.failing_intent));
  c.put("error_detail", Content::str(a.error_detail));
  c.put("rationale", opt(a.rationale));
  c.put("applied", Content::boolean(a.applied));
  return c;
}

codec::Content outcome_content(const RepairOutcome& o) {
  using codec::Content;
  Content c = Content::map();
  c.put("outcome", Content::str(std::string(o.word())));
  // The key for the text depends on the outcome: `reason` for an engine gap or a case that doesn't
  // apply, `last_error` for a spent budget. A pass carries neither.
  if (o.kind == RepairOutcome::Kind::EngineGap || o.kind == RepairOutcome::Kind::NotApplicable) {
    c.put("reason", Content::str(o.text));
  } else if (o.kind == RepairOutcome::Kind::BudgetExhausted) {
    c.put("last_error", Content::str(o.text));
  }
  return c;
}

codec::Content report_content(const RepairReport& r) {
  codec::Content attempts = codec::Content::seq();
  for (const auto& a : r.attempts) attempts.push(attempt_content(a));
  codec::Content c = codec::Content::map();
  c.put("attempts", std::move(attempts));
  c.put("outcome", outcome_content(r.outcome));
  return c;
}

json::Value report_value(const RepairReport& r) { return json::from_content(report_content(r)); }

// Maps a recording error to the category, failing intent and detail that the repair works from.
// The intent decides whether a repair can be tried at all: propose_patch refuses a context without
// one, which is what driver errors and the fallback at the end produce.
FailureContext diagnose(const RecordError& e) {
  using K = RecordError::Kind;
  switch (e.kind()) {
    case K::ElementNotFound: {
      const auto* x = e.get<record_error::ElementNotFound>();
      return {std::string(kMissingTarget), x->intent,
              "element for step '" + x->intent + "' not found: [" + x->selector + "]"};
    }
    case K::AssertionFailed: {
      // The assertion's own text serves as the failing intent. The category set here also matters
      // later, since check_patch uses it to hold the step to the assertion rule.
      const auto* x = e.get<record_error::AssertionFailed>();
      return {std::string(kWrongWaitSignal), x->assertion,
              "assertion '" + x->assertion + "' does not hold: expected " + x->expected + ", " + x->actual};
    }
    case K::Driver:
      return {std::string(kPageNotReady), std::nullopt, e.get<driver::DriverError>()->text()};
    case K::Step: {
      const auto* x = e.get<record_error::Step>();
      return {std::string(kOccludedTarget), x->intent, "step '" + x->intent + "': " + x->detail};
    }
    case K::Agent: {
      const auto* x = e.get<model::AgentError>();
      // Of the agent errors, only this kind is tied to a step. The others leave the switch and
      // become an engine gap with no intent.
      if (x->kind == model::AgentError::Kind::PreviousStep) {
        return {std::string(kPageNotReadyTransient), x->step, x->message};
      }
      break;
    }
    case K::Clarify: {
      const auto& c = *e.get<grammar::Box<model::Clarification>>();
      return {std::string(kAmbiguousStep), c->step, c->reason};
    }
    default:
      break;
  }
  return {std::string(kEngineGap), std::nullopt, e.display()};
}

std::string_view repair_system_text() { return kSystemText; }

std::string repair_user_text(std::string_view flow_yaml, const FailureContext& ctx,
                             const std::vector<std::string>& completed_steps, uint64_t attempt,
                             const std::vector<std::string>& earlier_rationales) {
  std::string u;
  u += "Flow file:\n```yaml\n";
  u += flow_yaml;
  u += "\n```\n\n";
  u += "Failing step: " + ctx.failing_intent.value_or("") + "\n";
  u += "Diagnosis category: " + ctx.category + "\n";
  u += "Error detail: " + ctx.error_detail + "\n";
  u += "Steps completed before the failure: " + list_literal(completed_steps) + "\n";
  u += "Repair attempt: " + std::to_string(attempt) + " of budget\n";
  // On a first attempt this block is left out. Later it lists the rationales that failed, so the
  // model is told not to offer the same idea again.
  if (!earlier_rationales.empty()) {
    u += "Previous attempts on this same failure that did NOT fix it: " + list_literal(earlier_rationales) + "\n";
    u += "Propose something materially different, or set engine_gap if nothing left is worth trying.\n";
  }
  return u;
}

Result<ProposedPatch, RepairError> propose_patch(model::ModelClient& client, std::string_view flow_yaml,
                                                 const FailureContext& ctx,
                                                 const std::vector<std::string>& completed_steps, uint64_t attempt,
                                                 const std::vector<std::string>& earlier_rationales) {
  // Checked before the prompt is built, so a failure that names no step costs no model call.
  if (!ctx.failing_intent) return err(RepairError::no_failing_step(ctx.error_detail));
  const std::string user = repair_user_text(flow_yaml, ctx, completed_steps, attempt, earlier_rationales);
  auto answer = client.complete(repair_system_text(), user);
  if (!answer.ok()) return err(RepairError::from_agent(std::move(answer).error()));
  return parse_patch(*answer);
}

// Unwraps the model's answer and decodes it. Whitespace is trimmed first so that a fence is found
// at the very start or end, and again afterwards because removing fences leaves line breaks
// behind.
Result<ProposedPatch, RepairError> parse_patch(std::string_view answer) {
  std::string text = trim_ascii_space(answer);
  // The longer fence must be tested first: it also begins with the plain one, and stripping only
  // three characters would leave `json` in front of the object.
  if (text.rfind("```json", 0) == 0) {
    text.erase(0, 7);
  } else if (text.rfind("```", 0) == 0) {
    text.erase(0, 3);
  }
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text.resize(text.size() - 3);
  text = trim_ascii_space(text);
  auto patch = codec::from_json_text<ProposedPatch>(text);
  if (!patch.ok()) return err(RepairError::bad_patch(patch.error() + ": " + text));
  return std::move(*patch);
}

// Decides whether a proposed step may stand in for the one at `index`. It changes nothing and
// returns success or the reason for refusal. The class rule comes first, then the rule on
// `${NAME}` references.
Result<void, RepairError> check_patch(std::string_view flow_yaml, size_t index, std::string_view step_yaml,
                                      std::string_view app, std::string_view failing_category) {
  auto flow = flow_steps(flow_yaml, index);
  if (!flow.ok()) return err(std::move(flow).error());
  auto proposed = step_value_of(step_yaml);
  if (!proposed.ok()) return err(std::move(proposed).error());

  StepClass before = class_of((*flow->steps)[index], app);
  // A plain step the grammar couldn't read was classed as an interaction, but a failure in this
  // category shows that it was being checked as an assertion. Raising the class here means that
  // the proposal must be an assertion too, and can't turn the check into a click.
  if (failing_category == kWrongWaitSignal && before == StepClass::Interaction) before = StepClass::Assertion;
  const StepClass after = class_of(*proposed, app);
  // Moving between the two checking classes counts as keeping the assertion, but the next test
  // narrows this to one direction: an out-of-band check may become an ordinary assertion, never
  // the reverse.
  const bool assertion_kept = (before == StepClass::Assertion || before == StepClass::OutOfBand) &&
                              (after == StepClass::Assertion || after == StepClass::OutOfBand);
  if (after == StepClass::OutOfBand && before != StepClass::OutOfBand) {
    return err(RepairError::bad_patch("the proposal adds an out-of-band check in place of " +
                                      std::string(class_word(before))));
  }
  if (before != after && !assertion_kept) {
    return err(RepairError::bad_patch("the proposal replaces " + std::string(class_word(before)) + " with " +
                                      std::string(class_word(after))));
  }
  // Names are gathered from the whole flow text, not just the step being replaced. If the flow
  // uses ${USER} anywhere, a proposal may use it as well, while one that brings in ${TOKEN} is
  // refused.
  std::set<std::string_view> known;
  for (auto n : trace::ref_names(flow_yaml)) known.insert(n);
  for (auto n : trace::ref_names(step_yaml)) {
    if (!known.count(n)) {
      return err(RepairError::bad_patch("the proposal introduces ${" + std::string(n) +
                                        "}, which the flow does not use"));
    }
  }
  return {};
}

// Swaps in the step and writes the whole document anew from its parsed form. It applies none of
// the class or reference rules itself, so check_patch has to be called first with the same flow
// text and index.
Result<std::string, RepairError> apply_patch(std::string_view flow_yaml, size_t index, std::string_view step_yaml) {
  auto flow = flow_steps(flow_yaml, index);
  if (!flow.ok()) return err(std::move(flow).error());
  auto step = step_value_of(step_yaml);
  if (!step.ok()) return err(std::move(step).error());
  (*flow->steps)[index] = std::move(*step);
  return yaml::write_value(flow->doc);
}

const re2::RE2& timeout_pattern() {
  // Compiled once, on the first call, and shared from then on. It takes whole seconds only, so
  // `within 1.5s` doesn't match.
  static const re2::RE2 pattern("within \\d+s");
  return pattern;
}

// Lengthens the wait in the step at `index` and leaves the rest of its text alone. With `within
// 30s` and a request for 300, the result is `within 120s`; a request for 20 is refused because it
// would shorten the wait.
Result<std::string, RepairError> widen_timeout(std::string_view flow_yaml, size_t index, uint64_t seconds) {
  const uint64_t wanted = std::min(seconds, kMaxWidenSeconds);
  auto flow = flow_steps(flow_yaml, index);
  if (!flow.ok()) return err(std::move(flow).error());
  const re2::RE2& re = timeout_pattern();
  const std::string window = "within " + std::to_string(wanted) + "s";
  bool matched = false;
  std::optional<uint64_t> longest;
  auto widen = [&](std::string& text) {
    re2::StringPiece found;
    if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &found, 1)) return;
    matched = true;
    // Drops the 7 characters of `within ` and the closing `s`: `within 45s` has 10 characters,
    // which leaves the 2 of `45`. `found` points into `text`, so the digits and the offset must
    // both be read before the replace below.
    const std::string_view digits(found.data() + 7, found.size() - 8);
    uint64_t old = 0;
    // Saturates instead of wrapping. A wrapped value could look small and let a very long wait be
    // replaced by a shorter one; at the maximum, the comparison below refuses it.
    for (char c : digits) old = old > (UINT64_MAX - 9) / 10 ? UINT64_MAX : old * 10 + static_cast<uint64_t>(c - '0');
    longest = std::max(longest.value_or(0), old);
    const size_t at = static_cast<size_t>(found.data() - text.data());
    text.replace(at, found.size(), window);
  };
  yaml::Value& step = (*flow->steps)[index];
  if (step.is_string()) {
    widen(step.as_string());
  } else if (step.is_mapping()) {
    // Only string values directly under the step's keys are searched. A wait inside a nested
    // mapping or list isn't reached, and a step with no other window ends in the error below.
    for (auto& [key, value] : step.as_mapping()) {
      if (value.is_string()) widen(value.as_string());
    }
  }
  if (!matched) return err(RepairError::bad_patch("step has no `within Ns` wait window to widen"));
  // Compared with the longest window found, so success means that every replaced window grew. The
  // texts have already been changed by now, but only in this call's own parsed document, which is
  // dropped on error. An equal value is refused too, as it would repeat the same wait.
  if (longest && *longest >= wanted) {
    return err(RepairError::bad_patch("widening to " + std::to_string(wanted) +
                                      "s does not lengthen the step's wait of " + std::to_string(*longest) + "s"));
  }
  return yaml::write_value(flow->doc);
}

}  // namespace vs::recorder
