/*
 * Writes the prompts for a step, asks the model at most twice, and turns its JSON reply into
 * resolved actions or an AgentError. Data runs from the AuthoringContext through user_prompt or
 * remainder_prompt to client.complete; the answer then passes through split_continuation and
 * parse_and_ground, which hands the actions to ground_one in order. Masking applies to prompts and
 * refusal reasons, while grounding reads the raw scene. RefusedValues is the state that both
 * attempts at a step share. In the remainder loop the test for a completed step has to come before
 * grounding.
 */
#include "model/authoring.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "codec/json.h"
#include "model/scene.h"
#include "trace/leak_scan.h"

namespace vs::model {

using grammar::Actions;
using grammar::ResolvedAction;

namespace {

// ----------------------------------------------------------- fixed texts

constexpr std::string_view kTodayNote =
    "\nToday, as the application sees it, is {}. Any date you invent must make sense relative to "
    "THAT date, not to your own sense of now - a start date in its past is rejected and the page "
    "will refuse to move on.";
constexpr std::string_view kScreenNote = "\n\nWhat the screen reads right now:\n\"{}\"";
constexpr std::string_view kBlankPage = "about:blank";
constexpr std::string_view kBlankPageNote =
    "\n\nThe browser is on a blank page on purpose: this flow has no start address, so its steps "
    "open pages themselves. Nothing here is a problem left by an earlier step. If the current "
    "step names an address, open it first with a rule_step `Go to <full address>`.";
constexpr std::string_view kCheckSuffix =
    "\nThis is a CHECK, not an action. Translate the user's expected outcome into read-only "
    "assertions. Never change the page to make it pass. Never replace the user's expected value "
    "with the current value. Return only assert_text, assert_visible, assert_checked, or "
    "assert_count. No step_continues.";

constexpr std::string_view kPartwayHead =
    "This step is PARTWAY DONE. Already performed - never repeat these:";
constexpr std::string_view kNothingYet = "  (nothing yet)";
constexpr std::string_view kRefusedLine = "The next planned action was refused: {}";
constexpr std::string_view kScreenIsNow =
    "The elements listed above are the screen as it is NOW, read again after those actions ran.";
constexpr std::string_view kPageReads = "What the page currently reads:";
constexpr std::string_view kWeighText =
    "Weigh that text before answering. The step is NOT satisfied - and you must author the "
    "actions that fix it - if the text names a missing choice, an invalid value or a field still "
    "wanted, or if a section heading carries a count of outstanding problems. A page that moved "
    "on is not proof: a wizard can advance and still mark the section it left behind. Otherwise "
    "author only the actions still needed, or reply with exactly [{\"action\":\"step_complete\"}].";

constexpr std::string_view kRetryObject =
    "Your previous reply was rejected: {}. Reply again with ONLY the corrected JSON object.";
// The placeholders are filled in order: the reason, the count of leading actions that grounded,
// and the total in the reply.
constexpr std::string_view kRetryPartial =
    "Your previous reply was rejected: {}. The first {} of those {} actions were correct — repeat "
    "them unchanged, then correct the rest. Every action in the sequence has to ground or the "
    "whole step is refused, so do not drop the remaining ones. Reply again with ONLY the "
    "corrected JSON array.";
constexpr std::string_view kRetryArray =
    "Your previous reply was rejected: {}. Reply again with ONLY the corrected JSON array.";

constexpr std::string_view kUnsafeCapture =
    "capture '{}' in the authoring context is not a safe name matching [a-z][a-z0-9_]*";

constexpr std::string_view kFenceJson = "```json";
constexpr std::string_view kFence = "```";
constexpr std::string_view kContinues = "step_continues";
constexpr std::string_view kComplete = "step_complete";

// ----------------------------------------------------------- secrets

// Masks the run's secret values in texts bound for the model.
class Masker {
 public:
  // An empty set is stored as null, so the methods below have one test for "nothing to mask" and
  // then return the text unchanged.
  explicit Masker(const trace::SecretSet* secrets)
      : secrets_(secrets && secrets->size() > 0 ? secrets : nullptr) {}

  std::string text(std::string_view s) const {
    return secrets_ ? secrets_->scrub(s) : std::string(s);
  }

  // The page inventory: masked as written, which keeps its bytes; a value
  // that the JSON text holds only in escaped form (a quote, a backslash, a
  // control character) is found in the parsed inventory, which is then
  // written anew with every text masked.
  std::string scene(std::string_view s) const {
    // Without secrets the inventory is not even parsed, so it reaches the prompt byte for byte.
    if (!secrets_) return std::string(s);
    // This pass works on the raw JSON text. A secret a"b stands there as a\"b, so it is not
    // matched here and is left to the parsed pass below.
    std::string out = secrets_->scrub(s);
    auto parsed = json::parse(out);
    // An inventory that does not parse still goes out with the plain-text masking applied.
    if (!parsed.ok()) return out;
    json::Value masked = secrets_->scrub_value(*parsed);
    // The text is written anew only when the parsed pass changed something; otherwise the
    // inventory's own spacing and number forms survive.
    if (!(masked == *parsed)) out = json::write(masked);
    return out;
  }

 private:
  // Not owned: the set must outlive the masker, which holds here because each masker is a local of
  // a call that was given the context.
  const trace::SecretSet* secrets_;
};

// ----------------------------------------------------------- replies

// The `action` text of an object, if it has one.
const std::string* action_name(const json::Value& v) {
  if (!v.is_object()) return nullptr;
  const json::Value* a = v.get("action");
  // The pointer leads into v, so it is valid only while v lives unchanged. An "action" that is not
  // a string counts as absent.
  return a && a->is_string() ? &a->as_string() : nullptr;
}

bool is_action(const json::Value& v, std::string_view name) {
  const std::string* a = action_name(v);
  return a && *a == name;
}

// One answer read: the continuation marker split off, the rest grounded,
// and for a check the read-only test.
GroundingResult<AuthoredSteps> ground_answer(std::string_view answer, const AuthoringContext& ctx,
                                             const std::vector<std::string>& listed,
                                             StepPurpose purpose, RefusedValues& refused) {
  // The marker has to come off first, since parse_and_ground would hand it to ground_one as if it
  // were an action.
  SplitReply split = split_continuation(answer);
  auto grounded =
      parse_and_ground(split.reply, listed, ctx.scene, ctx.app, ctx.step, ctx.captures, refused);
  if (!grounded.ok()) return err(std::move(grounded).error());
  AuthoredSteps out{std::move(grounded).value(), split.continues};
  // all_of is true for an empty list, so emptiness needs its own test; without it a check that
  // verifies nothing would pass. A continuation is refused as well, so a check must be complete in
  // one reply.
  if (purpose == StepPurpose::Check &&
      (out.continues || out.actions.empty() ||
       !std::all_of(out.actions.begin(), out.actions.end(),
                    [](const ResolvedAction& a) { return is_read_only_assertion(a.kind()); })))
    return err(GroundingError::refusal_of(Refusal::CheckNotReadOnly));
  return out;
}

// The retry sentence after a refusal of the first authoring: the long form
// when some leading actions of a longer reply did ground.
std::string retry_sentence(const GroundingError& e, std::string_view reason) {
  // A grounded count of zero leaves no correct prefix to repeat, so such a refusal gets the short
  // sentence, as does a plain refusal.
  if (e.kind == GroundingError::Kind::RejectedAt && e.grounded > 0)
    return fmt(kRetryPartial, {reason, std::to_string(e.grounded), std::to_string(e.total)});
  return fmt(kRetryObject, {reason});
}

}  // namespace

// ----------------------------------------------------------- prompts

std::string user_prompt(const AuthoringContext& ctx) {
  const Masker mask(ctx.secrets);
  json::Array captures;
  // Names are masked before json::write escapes them, because a secret holding a quote or
  // backslash would no longer match in the escaped text.
  for (const std::string& c : ctx.captures) captures.emplace_back(mask.text(c));

  std::string out = "Flow: " + mask.text(ctx.flow) + "\n";
  out += "App: " + mask.text(ctx.app);
  if (ctx.url) out += " (" + mask.text(*ctx.url) + ")";
  if (ctx.today) out += fmt(kTodayNote, {mask.text(*ctx.today)});
  out += "\nSteps already performed: ";
  if (ctx.performed.empty()) {
    out += "(none)";
  } else {
    std::vector<std::string> performed;
    for (const std::string& p : ctx.performed) performed.push_back(mask.text(p));
    out += join(performed, "; ");
  }
  out += "\nRemembered captures in scope: " + json::write(json::Value(std::move(captures)));
  out += "\nCurrent step to perform: " + mask.text(ctx.step);
  if (ctx.screen_text) out += fmt(kScreenNote, {mask.text(*ctx.screen_text)});
  // The comparison uses the raw address and is exact, so masking cannot affect whether the note
  // appears.
  if (ctx.url && *ctx.url == kBlankPage) out += kBlankPageNote;
  out += "\n\nInteractable elements:\n";
  // The inventory comes last, so whatever a caller appends, such as the check suffix or a retry
  // sentence, follows it.
  out += mask.scene(ctx.scene);
  return out;
}

std::string remainder_prompt(const AuthoringContext& ctx, const RemainderProgress& progress) {
  const Masker mask(ctx.secrets);
  // This part is already masked by user_prompt; only the progress texts added below still need the
  // masker.
  std::string out = user_prompt(ctx);
  out += "\n\n";
  out += kPartwayHead;
  out += '\n';
  if (progress.performed.empty()) {
    out += kNothingYet;
    out += '\n';
  }
  // Numbering starts at 1 and follows the order in which the actions ran.
  for (size_t i = 0; i < progress.performed.size(); ++i)
    out += "  " + std::to_string(i + 1) + ". " + mask.text(progress.performed[i]) + "\n";
  out += fmt(kRefusedLine, {mask.text(progress.refused)});
  out += '\n';
  out += kScreenIsNow;
  out += '\n';
  out += kPageReads;
  out += "\n\"" + mask.text(progress.page_text) + "\"\n";
  out += kWeighText;
  return out;
}

// ----------------------------------------------------------- reading replies

std::string clean_reply(std::string_view reply) {
  // The longer marker is stripped before the bare one, or "json" would stay in front of the value.
  // For "```json\n[]\n```" the loops leave "\n[]\n", and the last trim gives "[]".
  std::string_view s = trim(reply);
  while (s.starts_with(kFenceJson)) s.remove_prefix(kFenceJson.size());
  while (s.starts_with(kFence)) s.remove_prefix(kFence.size());
  while (s.ends_with(kFence)) s.remove_suffix(kFence.size());
  return std::string(trim(s));
}

SplitReply split_continuation(std::string_view reply) {
  auto parsed = json::parse(clean_reply(reply));
  if (parsed.ok() && parsed->is_array() && !parsed->as_array().empty() &&
      is_action(parsed->as_array().back(), kContinues)) {
    // [click, step_continues] becomes [click] with continues set. A lone marker becomes "[]",
    // which parse_and_ground then refuses as an empty reply.
    json::Array rest = std::move(parsed->as_array());
    rest.pop_back();
    return {json::write(json::Value(std::move(rest))), true};
  }
  // A reply that is not JSON also ends up here unchanged, so the parse error is reported by
  // parse_and_ground and not lost.
  return {std::string(reply), false};
}

bool is_step_complete(std::string_view reply) {
  auto parsed = json::parse(clean_reply(reply));
  if (!parsed.ok()) return false;
  if (is_action(*parsed, kComplete)) return true;
  // An array that holds step_complete beside other actions does not count as complete; it goes on
  // to grounding like any other reply.
  return parsed->is_array() && parsed->as_array().size() == 1 &&
         is_action(parsed->as_array().front(), kComplete);
}

GroundingResult<Actions> parse_and_ground(std::string_view reply,
                                          const std::vector<std::string>& listed,
                                          std::string_view scene, std::string_view app,
                                          std::string_view step,
                                          const std::vector<std::string>& captures,
                                          RefusedValues& refused) {
  auto parsed = json::parse(clean_reply(reply));
  if (!parsed.ok()) return err(GroundingError::refusal_of(Refusal::ReplyNotJson, {parsed.error()}));

  json::Array list;
  if (parsed->is_array()) {
    list = std::move(parsed->as_array());
  } else if (parsed->is_object()) {
    // Both object forms are accepted: {"actions":[a,b]} yields two actions, while an object
    // without that key is taken as a single action.
    if (const json::Value* actions = parsed->get("actions")) {
      if (!actions->is_array()) return err(GroundingError::refusal_of(Refusal::ActionsNotArray));
      list = actions->as_array();
    } else {
      list.push_back(std::move(*parsed));
    }
  } else {
    return err(GroundingError::refusal_of(Refusal::ReplyNotActions, {json::write(*parsed)}));
  }
  if (list.empty()) return err(GroundingError::refusal_of(Refusal::ReplyEmpty));
  // The limit is tested before anything is grounded: 60 actions pass, 61 are refused. A
  // continuation marker split off by ground_answer is not counted, so 60 actions plus the marker
  // still pass.
  if (list.size() > kMaxAuthoredActions)
    return err(GroundingError::refusal_of(
        Refusal::ReplyTooLong,
        {std::to_string(list.size()), std::to_string(kMaxAuthoredActions)}));

  // A working copy that grows as captures are made. A retry starts again from the context's names,
  // so captures of a refused reply do not leak into the next one.
  std::vector<std::string> in_scope = captures;
  Actions out;
  for (size_t i = 0; i < list.size(); ++i) {
    auto grounded = ground_one(list[i], listed, scene, app, step, in_scope, refused);
    if (!grounded.ok()) {
      // Only a plain rejection is wrapped: with the third of five actions refused, i is 2 and the
      // positions passed are 3 and 5. Ambiguities and previous-step reports keep their kind,
      // because the authoring loops branch on it.
      if (grounded.error().kind == GroundingError::Kind::Rejected && list.size() > 1)
        return err(GroundingError::rejected_at(grounded.error(), i + 1, list.size()));
      return err(std::move(grounded).error());
    }
    // One authored action may yield several resolved ones, so positions in out need not match
    // positions in the reply.
    for (ResolvedAction& a : *grounded) {
      // c points into a, so the name must be copied before a is moved into out on the next line.
      if (const auto* c = a.get<grammar::action::Capture>()) in_scope.push_back(c->name);
      out.push_back(std::move(a));
    }
  }
  return out;
}

// ----------------------------------------------------------- authoring

Result<AuthoredSteps, AgentError> author_steps_inner(ModelClient& client,
                                                     const AuthoringContext& ctx,
                                                     StepPurpose purpose) {
  // Checked before the prompt is built, so an unsafe name costs no model call.
  for (const std::string& c : ctx.captures)
    if (!valid_capture_name(c))
      return err(AgentError::authoring(ctx.step, fmt(kUnsafeCapture, {c}),
                                       AgentError::Fault::UnsafeCapture));

  const Masker mask(ctx.secrets);
  std::string user = user_prompt(ctx);
  // The suffix becomes part of user, so the retry message repeats the check rules too.
  if (purpose == StepPurpose::Check) user += kCheckSuffix;
  // The targets come from the unmasked scene and are worked out once, since the screen text is the
  // same for both attempts.
  const std::vector<std::string> listed = scene_targets(ctx.scene);
  // Declared outside the loop so that values refused in the first reply are still known when the
  // second is grounded.
  RefusedValues refused;

  std::string message = user;
  // The loop has no condition because the body returns by the second pass at the latest: attempt 0
  // may go round once, attempt 1 cannot.
  for (int attempt = 0;; ++attempt) {
    // VS_TRY returns a failed call's error from here, so only refused replies use up the retry.
    const std::string answer = VS_TRY(client.complete(system_prompt(), message));
    auto grounded = ground_answer(answer, ctx, listed, purpose, refused);
    if (grounded.ok()) return std::move(grounded).value();
    const GroundingError& e = grounded.error();
    switch (e.kind) {
      case GroundingError::Kind::CaptureAmbiguity:
        return err(AgentError::authoring(ctx.step, e.display(),
                                         AgentError::Fault::CaptureAmbiguity));
      case GroundingError::Kind::PreviousStepIncomplete:
        return err(AgentError::previous_step(ctx.step, mask.text(e.text)));
      case GroundingError::Kind::Rejected:
      case GroundingError::Kind::RejectedAt: break;
    }
    // The reason is masked once and serves both uses below, the final error and the retry message.
    const std::string reason = mask.text(e.display());
    if (attempt > 0)
      return err(AgentError::authoring(ctx.step, reason, AgentError::Fault::Refused));
    // Built from user, not from the previous message. The rejected reply itself is not included;
    // the model learns of it only through the reason.
    message = user + "\n\n" + retry_sentence(e, reason);
  }
}

Result<std::optional<AuthoredSteps>, AgentError> author_remainder(
    ModelClient& client, const AuthoringContext& ctx, const RemainderProgress& progress) {
  const Masker mask(ctx.secrets);
  const std::string base = remainder_prompt(ctx, progress);
  const std::vector<std::string> listed = scene_targets(ctx.scene);
  RefusedValues refused;

  std::string message = base;
  for (int attempt = 0;; ++attempt) {
    const std::string answer = VS_TRY(client.complete(system_prompt(), message));
    // Tested before grounding, since step_complete is an answer about the step and not an action
    // to ground. The empty optional tells the caller that nothing is left to do.
    if (is_step_complete(answer)) return std::optional<AuthoredSteps>();
    // The purpose is fixed to Act, so the read-only test does not apply to a remainder.
    auto grounded = ground_answer(answer, ctx, listed, StepPurpose::Act, refused);
    if (grounded.ok()) return std::optional<AuthoredSteps>(std::move(grounded).value());
    const GroundingError& e = grounded.error();
    // Only this kind ends the loop early; the others fall through to the shared retry.
    if (e.kind == GroundingError::Kind::CaptureAmbiguity)
      return err(
          AgentError::authoring(ctx.step, e.display(), AgentError::Fault::CaptureAmbiguity));
    // A previous-step report is an ordinary refusal here.
    const std::string reason = mask.text(e.display());
    if (attempt > 0)
      return err(AgentError::authoring(ctx.step, reason, AgentError::Fault::Refused));
    // The array form is used even when leading actions grounded, so unlike the first authoring
    // this retry does not tell the model which ones were correct.
    message = base + "\n\n" + fmt(kRetryArray, {reason});
  }
}

}  // namespace vs::model
