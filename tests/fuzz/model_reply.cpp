// The model reply readers: reply cleaning, the continuation and
// step-complete readers, reading authored actions and grounding them against
// a small fixed screen, and the two authoring entry points with the input as
// the model's answers.
//
// Input: the first byte picks the step being authored (its text and the
// captures in scope) and whether it is a check; the rest is the reply, or,
// split at "\n~~~\n", the first and the second answer of the model.
//
// Checked for each input:
// - cleaning gives a trimmed part of the input;
// - a reply that reads as JSON is written back and read again unchanged;
// - a split-off continuation marker leaves the rest of the array as compact
//   JSON that reads back, and putting a marker back splits off again;
// - a step-complete reply never grounds (grounding refuses the marker);
// - grounding is deterministic, and succeeds with at least one action, each
//   target taken from the listed screen (or the surface), no `${NAME}`
//   reference and no upload path the step does not hold;
// - a refusal of one action among several names its position within the
//   bound of 60; a capture ambiguity's reason reads back as the record, its
//   candidates sorted, distinct and among the captures in scope;
// - authoring makes at most two model calls, a check yields only read-only
//   assertions, and a step-complete answer ends a continuation at once.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "codec/json.h"
#include "fuzz_target.h"
#include "grammar/resolved.h"
#include "model/authoring.h"
#include "model/client.h"
#include "model/grounding.h"
#include "model/scene.h"
#include "trace/refs.h"

namespace {

using namespace vs;
using namespace vs::model;
using grammar::ResolvedAction;
using grammar::Target;

// A small screen: fields, a checkbox, a file input, a button, a readable
// total, a list collection, a scoped button and a framed field. No text
// holds "${", so every reference a grounded action carries came from the
// reply.
constexpr std::string_view kScene = R"([
{"target":"css:#email","css":"#email","tag":"input","type":"email","label":"Email"},
{"target":"css:#qty","css":"#qty","tag":"input","type":"number","label":"Quantity","rule":"Enter a quantity between 1 and 10."},
{"target":"css:#terms","css":"#terms","tag":"input","type":"checkbox","label":"I accept the terms"},
{"target":"css:#receipt","css":"#receipt","tag":"input","type":"file","label":"Receipt"},
{"target":"css:#go","css":"#go","tag":"button","text":"Place order"},
{"target":"css:#total","css":"#total","tag":"span","actionable":false,"text":"Total: 42.00"},
{"target":"css:#cart > li","css":"#cart > li","tag":"collection","actionable":false,"label":"items in #cart","count":2},
{"target":"scoped:item:Blue mug > css:.remove","tag":"button","label":"Remove","scope":{"container":"item","anchor":"Blue mug","inner":"css:.remove"}},
{"target":"framed:Payment > css:#card","tag":"input","label":"Card number","scope":{"frame":"Payment","inner":"css:#card"}},
{"css":"a.help","tag":"a","text":"Help"}
])";

struct StepCase {
  std::string_view step;
  std::vector<std::string> captures;
};

const std::vector<StepCase>& step_cases() {
  static const std::vector<StepCase> cases = {
      {"Fill in the order form", {}},
      {"Type ${USER_EMAIL} into the email and attach receipt.pdf", {"order_id"}},
      {"Type that value into the email", {"order_id", "invoice_no"}},
      {"Check that the total within 5 seconds shows the order_id", {"order_id", "total"}},
  };
  return cases;
}

// Answers from the input, in order; past the end, a failed call.
class InputClient final : public ModelClient {
 public:
  explicit InputClient(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  Result<std::string, AgentError> complete(std::string_view, std::string_view) override {
    if (calls_++ < answers_.size()) return answers_[calls_ - 1];
    return vs::err(AgentError::backend(AgentError::Fault::Transport, "no answer left"));
  }
  std::pair<std::string, std::string> identity() const override { return {"fuzz", "fuzz"}; }
  size_t calls() const { return calls_; }

 private:
  std::vector<std::string> answers_;
  size_t calls_ = 0;
};

std::vector<std::string> split_answers(std::string_view text) {
  constexpr std::string_view kSep = "\n~~~\n";
  const size_t at = text.find(kSep);
  if (at == std::string_view::npos) return {std::string(text)};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + kSep.size()))};
}

// The targets a grounded action may carry: those of the listed tokens, the
// bare selector of a listed "css:" token, and the surface.
const std::vector<Target>& allowed_targets() {
  static const std::vector<Target> targets = [] {
    std::vector<Target> out{Target::surface()};
    const Scene scene = Scene::parse(kScene);
    for (const std::string& token : scene.tokens()) {
      if (auto t = scene.target(token)) out.push_back(*t);
      if (token.starts_with("css:")) out.push_back(Target::css(token.substr(4)));
    }
    return out;
  }();
  return targets;
}

bool allowed(const Target& t) {
  for (const Target& a : allowed_targets())
    if (a == t) return true;
  return false;
}

bool is_read_only_assertion(const ResolvedAction& a) {
  using K = ResolvedAction::Kind;
  switch (a.kind()) {
    case K::AssertText:
    case K::AssertCaptured:
    case K::AssertCount:
    case K::AssertChecked:
    case K::AssertEnabled:
    case K::AssertAttribute:
    case K::AssertStyle:
    case K::AssertPresence: return true;
    default: return false;
  }
}

void check_grounded(const grammar::Actions& actions, std::string_view step) {
  FUZZ_CHECK(!actions.empty(), "grounding succeeded with no action");
  const std::vector<std::string_view> step_refs = trace::ref_names(step);
  for (const ResolvedAction& a : actions) {
    if (const Target* t = a.target()) FUZZ_CHECK(allowed(*t), "target not taken from the screen");
    if (const auto* d = a.get<grammar::action::Drag>())
      FUZZ_CHECK(allowed(d->onto), "drag destination not taken from the screen");
    if (const auto* u = a.get<grammar::action::Upload>())
      FUZZ_CHECK(step.find(u->path) != std::string_view::npos, "upload path the step does not hold");
    // The screen holds no reference, so every one in the action's debug
    // form is a value the reply brought in.
    const std::string debug = grammar::debug_text(a);
    for (std::string_view name : trace::ref_names(debug)) {
      bool held = false;
      for (std::string_view s : step_refs) held = held || s == name;
      FUZZ_CHECK(held, "a reference the step does not hold");
    }
  }
}

void check_refusal(const GroundingError& e, const StepCase& c) {
  switch (e.kind) {
    case GroundingError::Kind::Rejected: FUZZ_CHECK(!e.text.empty(), "empty refusal"); break;
    case GroundingError::Kind::RejectedAt:
      FUZZ_CHECK(e.total >= 2 && e.total <= kMaxAuthoredActions, "refused position out of bounds");
      FUZZ_CHECK(e.grounded < e.total, "more actions grounded than authored");
      FUZZ_CHECK(e.text.starts_with("action " + std::to_string(e.grounded + 1) + " of " +
                                 std::to_string(e.total) + " was rejected: "),
              "refusal does not name its position");
      break;
    case GroundingError::Kind::CaptureAmbiguity: {
      auto back = read_capture_ambiguity(e.ambiguity.reason());
      FUZZ_CHECK(back.ok() && *back == e.ambiguity, "ambiguity does not read back");
      const auto& cands = e.ambiguity.candidates;
      FUZZ_CHECK(cands.size() >= 2 || !c.captures.empty(), "an ambiguity without captures");
      for (size_t i = 0; i < cands.size(); ++i) {
        FUZZ_CHECK(i == 0 || cands[i - 1] < cands[i], "candidates not sorted and distinct");
        // Captures in scope, or made earlier in the same reply: safe names.
        FUZZ_CHECK(valid_capture_name(cands[i]), "candidate not a capture name");
      }
      break;
    }
    case GroundingError::Kind::PreviousStepIncomplete: break;
  }
}

void check_reply(std::string_view reply, const StepCase& c) {
  const std::string cleaned = clean_reply(reply);
  FUZZ_CHECK(trim(cleaned) == cleaned, "cleaned reply not trimmed");
  FUZZ_CHECK(reply.find(cleaned) != std::string_view::npos, "cleaned reply not part of the reply");

  auto parsed = json::parse(cleaned);
  if (parsed.ok()) {
    const std::string written = json::write(*parsed);
    auto again = json::parse(written);
    FUZZ_CHECK(again.ok() && *again == *parsed && json::write(*again) == written,
            "JSON does not read back as written");
  }

  const SplitReply split = split_continuation(reply);
  if (split.continues) {
    FUZZ_CHECK(parsed.ok() && parsed->is_array(), "marker split off a reply that is no array");
    auto rest = json::parse(split.reply);
    FUZZ_CHECK(rest.ok() && rest->is_array() && json::write(*rest) == split.reply,
            "rest of a continued reply is not compact JSON");
    FUZZ_CHECK(rest->as_array().size() + 1 == parsed->as_array().size(), "marker count");
    json::Array with_marker = rest->as_array();
    json::Value marker = json::Value::object();
    marker["action"] = "step_continues";
    with_marker.push_back(std::move(marker));
    const SplitReply again = split_continuation(json::write(json::Value(std::move(with_marker))));
    FUZZ_CHECK(again.continues && again.reply == split.reply, "marker does not split off again");
  } else {
    FUZZ_CHECK(split.reply == reply, "reply changed without a marker");
  }

  const std::vector<std::string> listed = scene_targets(kScene);
  RefusedValues refused1, refused2;
  auto first = parse_and_ground(reply, listed, kScene, "web", c.step, c.captures, refused1);
  auto second = parse_and_ground(reply, listed, kScene, "web", c.step, c.captures, refused2);
  FUZZ_CHECK(first.ok() == second.ok(), "grounding not deterministic");
  if (first.ok()) {
    FUZZ_CHECK(*first == *second, "grounding not deterministic");
    check_grounded(*first, c.step);
  } else {
    FUZZ_CHECK(first.error() == second.error(), "grounding not deterministic");
    check_refusal(first.error(), c);
  }
  if (is_step_complete(reply)) FUZZ_CHECK(!first.ok(), "a step-complete reply grounded");
  if (parsed.ok() && parsed->is_array() && parsed->as_array().size() > kMaxAuthoredActions)
    FUZZ_CHECK(!first.ok() && first.error().refusal == Refusal::ReplyTooLong, "bound not kept");
}

void check_authoring(const std::vector<std::string>& answers, const StepCase& c,
                     StepPurpose purpose) {
  AuthoringContext ctx;
  ctx.flow = "Fuzz";
  ctx.app = "web";
  ctx.step = std::string(c.step);
  ctx.scene = std::string(kScene);
  ctx.captures = c.captures;
  ctx.url = "about:blank";
  {
    InputClient client(answers);
    auto r = author_steps_inner(client, ctx, purpose);
    FUZZ_CHECK(client.calls() <= 2, "more than two model calls");
    if (r.ok()) {
      check_grounded(r->actions, c.step);
      if (purpose == StepPurpose::Check) {
        FUZZ_CHECK(!r->continues, "a check continues");
        for (const ResolvedAction& a : r->actions)
          FUZZ_CHECK(is_read_only_assertion(a), "a check acts");
      }
    } else {
      FUZZ_CHECK(!r.error().display().empty(), "empty authoring error");
    }
  }
  {
    InputClient client(answers);
    auto r = author_remainder(client, ctx, RemainderProgress{{"Click \"css:#go\""}, "covered", "Cart"});
    FUZZ_CHECK(client.calls() <= 2, "more than two model calls");
    if (is_step_complete(answers.front()))
      FUZZ_CHECK(r.ok() && !r->has_value() && client.calls() == 1, "step complete not taken");
    if (r.ok() && r->has_value()) check_grounded((*r)->actions, c.step);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const StepCase& c = step_cases()[data[0] % step_cases().size()];
  const StepPurpose purpose = (data[0] >> 2) & 1 ? StepPurpose::Check : StepPurpose::Act;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  const std::vector<std::string> answers = split_answers(text);
  for (const std::string& a : answers) check_reply(a, c);
  check_authoring(answers, c, purpose);
  return 0;
}
