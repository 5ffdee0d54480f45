// Performing one recorded step during replay: preconditions, the action kind
// by kind (ladder, actionability, the driver calls), unexpected dialogs and
// postconditions. A driver failure either fails the step (the run goes on)
// or is a run error (the run ends), as each action decides below.
#include <algorithm>
#include <limits>

#include "codec/codec.h"
#include "driver/counting.h"
#include "driver/verdicts.h"
#include "replay/polling.h"
#include "replay/relocate.h"
#include "replay/step_parts.h"
#include "replay/steps.h"
#include "trace/leak_scan.h"
#include "trace/params.h"

namespace vs::replay {
namespace {

using driver::UiaSelector;
using Kind = trace::Action::Kind;

// The actionability timeout when no precondition names one.
constexpr uint64_t kDefaultActionableMs = 10000;
// How long a download is waited for when the step does not say.
constexpr uint64_t kDefaultDownloadMs = 60000;
// The longest wait handed to the driver: far beyond any real step, and small
// enough that no clock arithmetic downstream can overflow.
constexpr uint64_t kLongestDriverWaitMs = uint64_t{1} << 40;

using StepResultOr = Result<StepOutcome, ReplayError>;

StepOutcome failed_step(std::string text) { return StepOutcome{std::move(text), false, std::nullopt}; }

// A sync condition that did not hold: its element did not appear.
StepOutcome target_missing(std::string text) {
  return StepOutcome{std::move(text), false, std::nullopt, FailureKind::TargetMissing};
}

StepOutcome failed_at(std::string text, const ResolvedTarget& at) {
  return StepOutcome{std::move(text), at.degraded, at.tier};
}

// A `${NAME}` secret the step needs is not set.
StepOutcome missing_secret(const trace::MissingSecret& missing) {
  StepOutcome out = failed_step(missing.display());
  out.cause = report::DetailCause::missing_secret(missing.name);
  return out;
}

StepOutcome missing_secret_at(const trace::MissingSecret& missing, const ResolvedTarget& at) {
  StepOutcome out = failed_at(missing.display(), at);
  out.cause = report::DetailCause::missing_secret(missing.name);
  return out;
}

StepOutcome passed_at(const ResolvedTarget& at) { return StepOutcome{std::nullopt, at.degraded, at.tier}; }

// The timeout of the first `element_exists` precondition.
uint64_t actionable_timeout(const trace::Step& step) {
  for (const trace::Condition& c : step.sync.pre) {
    if (const auto* e = std::get_if<trace::condition::ElementExists>(&c)) return e->timeout_ms;
  }
  return kDefaultActionableMs;
}

class Executor {
 public:
  Executor(StepContext& ctx, const trace::Step& step)
      : ctx_(ctx), d_(ctx.driver), step_(step), deadline_(polling::deadline_after(actionable_timeout(step))) {}

  StepResultOr run() {
    for (const trace::Condition& c : step_.sync.pre) {
      auto held = VS_TRY(wait_for_condition(d_, c, step_.selectors));
      if (held) return target_missing("precondition failed: " + *held);
    }
    StepOutcome outcome = VS_TRY(act());
    if (outcome.failure) return outcome;
    if (auto dialog = d_.take_unexpected_dialog()) {
      outcome.failure = "an unexpected dialog opened: " + dialog->message;
      return outcome;
    }
    for (const trace::Condition& c : step_.sync.post) {
      auto held = VS_TRY(wait_for_condition(d_, c, step_.selectors));
      if (held) {
        outcome.failure = "postcondition failed: " + *held;
        outcome.failure_kind = FailureKind::TargetMissing;
        return outcome;
      }
    }
    return outcome;
  }

 private:
  StepContext& ctx_;
  driver::AppDriver& d_;
  const trace::Step& step_;
  // The end of the step's budget, counted from its start.
  const polling::Instant deadline_;
  // The last walk of the ladder found no element of the recorded kind, but
  // one of another kind.
  bool other_kind_ = false;
  // The last walk of the ladder found the recorded control only under
  // another caption, its ordinal lookup (named here) landing on another
  // control.
  std::optional<std::string> moved_;

  // The live rung of a ladder, found once the page has settled.
  Result<std::optional<ResolvedTarget>, ReplayError> resolve(const std::vector<trace::Selector>& ladder) {
    return resolve_settled(d_, ladder, deadline_);
  }

  // A target found through a lower rung may have been found while its page
  // was still being drawn (fields laid out hidden before their dialog
  // opens). Once its element is actionable the page has settled that far:
  // a higher rung that answers now, on an element that is actionable too,
  // is taken instead.
  Result<void, ReplayError> settle_rung(ResolvedTarget& at, const std::vector<trace::Selector>& ladder,
                                        ReadyFor ready_for = ReadyFor::Pointer) {
    if (at.rung == 0) return {};
    std::optional<ResolvedTarget> now = VS_TRY(resolve_target(d_, ladder, 0, observed()));
    if (!now || now->rung >= at.rung) return {};
    if (VS_TRY(wait_actionable_with_minimum(d_, now->selector, 0, 0, ready_for))) return {};
    at = std::move(*now);
    return {};
  }

  // The typed view of this step's open parameters. Only a declared dialog
  // can refuse to read, and only pointer actions have one.
  template <Kind K>
  typename trace::ParamsOf<K>::type params() const {
    auto p = trace::params_of<K>(step_.action);
    return p.ok() ? std::move(p).value() : typename trace::ParamsOf<K>::type{};
  }

  StepResultOr act() {
    switch (step_.action.kind) {
      case Kind::AgentRun:
        return agent_run();
      case Kind::Launch:
        return launch();
      case Kind::FocusWindow:
      case Kind::Wait:
        return failed_step("action not supported in this slice: " + codec::debug(step_.action));
      case Kind::Click:
        return pointer(PointerAction::Kind::Click);
      case Kind::DoubleClick:
        return pointer(PointerAction::Kind::DoubleClick);
      case Kind::RightClick:
        return pointer(PointerAction::Kind::RightClick);
      case Kind::Hover:
        return pointer(PointerAction::Kind::Hover);
      case Kind::Drag:
        return drag();
      case Kind::Scroll:
        return scroll();
      case Kind::TypeText:
        return type_text();
      case Kind::Capture:
        return capture();
      case Kind::CaptureDownload:
        return capture_download();
      case Kind::SetChecked:
        return set_checked();
      case Kind::PressKey:
        return press_key();
      case Kind::Upload:
        return upload();
      case Kind::Assert:
        return assert_();
    }
    return failed_step("action not supported in this slice: " + codec::debug(step_.action));
  }

  // The step's element: the first live rung, a fallback rung only on an
  // element of the kind the recording observed. When that leaves none but
  // a rung found an element of another kind, the recorded control is
  // missing (a renamed button beside a link with its old caption), and the
  // failure is told as a missing target, so that its hints name the
  // control's new caption.
  Result<std::optional<ResolvedTarget>, ReplayError> locate_target() {
    const trace::Fingerprint* seen = observed();
    auto found = VS_TRY(resolve_settled(d_, step_.selectors, deadline_, seen));
    if (!found && seen) {
      auto any = VS_TRY(resolve_target(d_, step_.selectors));
      if (any && any->selector.nth && found_elsewhere(d_, *seen, any->selector))
        moved_ = target_phrase(any->selector);
      else
        other_kind_ = any.has_value();
    }
    return found;
  }

  // What the recording saw of the step's element, when it kept it.
  const trace::Fingerprint* observed() const {
    return step_.observed && step_.observed->fingerprint ? &*step_.observed->fingerprint : nullptr;
  }

  StepOutcome no_live_rung() const {
    const std::string text = "no selector rung resolved to a live element";
    if (other_kind_) return target_missing(text + " of the kind the step was recorded on");
    if (moved_) {
      std::string moved = "no selector rung resolved to the control the step was recorded on";
      if (!moved_->empty()) moved += ": " + *moved_ + " is another control now";
      return target_missing(std::move(moved));
    }
    return failed_step(text);
  }

  // The first live rung a set is counted on: accessibility rungs, which
  // name one element of the set, are passed over while the ladder has any
  // other rung. Found through a later rung than the first such is a
  // fallback.
  Result<std::optional<ResolvedTarget>, ReplayError> locate_set() {
    const std::vector<trace::Selector>& ladder = step_.selectors;
    const size_t first = set_rung(ladder, 0);
    const bool skip_a11y = first < ladder.size() && ladder[first].tier != trace::SelectorTier::A11y;
    for (size_t i = 0; i < ladder.size(); ++i) {
      if (skip_a11y && ladder[i].tier == trace::SelectorTier::A11y) continue;
      auto selector = selector_to_uia(ladder[i]);
      if (!selector) continue;
      if (!VS_TRY(d_.element_exists(*selector).map_err(ReplayError::from_driver))) continue;
      return std::optional<ResolvedTarget>(ResolvedTarget{std::move(*selector), i, ladder[i].tier, i > first});
    }
    return std::optional<ResolvedTarget>();
  }

  // Whether the element is a native select (typing into one chooses its
  // option); an element the driver cannot tell is not.
  bool is_native_select(const UiaSelector& element) {
    if (step_.observed && step_.observed->fingerprint && step_.observed->fingerprint->kind) {
      const std::string& kind = *step_.observed->fingerprint->kind;
      return kind == "select" || kind.starts_with("select[");
    }
    auto seen = d_.fingerprint(element);
    if (!seen.ok() || !*seen || !(*seen)->kind) return false;
    const std::string& kind = *(*seen)->kind;
    return kind == "select" || kind.starts_with("select[");
  }

  void pointer_event(const UiaSelector& element, double x, double y) {
    if (ctx_.recorder) (void)ctx_.recorder->pointer_event(d_, element, x, y);
  }

  // The actionability wait before pointer and typing actions. A hidden or
  // covered element whose lookup has a later match a click would reach
  // says which ordinal reaches that one.
  Result<std::optional<std::string>, ReplayError> actionable(const UiaSelector& element,
                                                             ReadyFor ready_for = ReadyFor::Pointer) {
    std::optional<std::string> reason = VS_TRY(wait_actionable(d_, element, actionable_timeout(step_), ready_for));
    if (reason) *reason += visible_match_hint(d_, element);
    return reason;
  }

  StepResultOr agent_run() {
    const auto* p = step_.action.params_as<trace::AgentRunParams>();
    const json::Value steps = p ? p->steps : json::Value();
    const std::optional<json::Value> cassette = p ? std::optional<json::Value>(p->cassette) : std::nullopt;
    auto r = d_.agent_segment(steps, cassette, ctx_.captures);
    if (!r.ok()) {
      // A check the agent segment could not certify is a capability error
      // of the control; any other failure is an ordinary one.
      StepOutcome out = failed_step(r.error().text());
      if (r.error().cannot_certify) out.cause = report::DetailCause::cannot_certify();
      return out;
    }
    return StepOutcome{};
  }

  StepResultOr launch() {
    const trace::LaunchParams p = params<Kind::Launch>();
    if (p.reload) {
      VS_TRY_VOID(d_.reload().map_err(ReplayError::from_driver));
      return StepOutcome{};
    }
    if (!p.url) return failed_step("launch step without url or reload");
    auto resolved = trace::resolve_refs(*p.url, ctx_.secrets);
    if (!resolved.ok()) return missing_secret(resolved.error());
    VS_TRY_VOID(d_.navigate(driver::absolute_url(*resolved, ctx_.app_url)).map_err(ReplayError::from_driver));
    return StepOutcome{};
  }

  StepResultOr pointer(PointerAction::Kind kind) {
    std::optional<ResolvedTarget> at = VS_TRY(locate_target());
    if (!at) return no_live_rung();
    if (auto reason = VS_TRY(actionable(at->selector))) return failed_at(std::move(*reason), *at);
    VS_TRY_VOID(settle_rung(*at, step_.selectors));

    // A declaration that does not read fails the step rather than letting
    // the action run unarmed.
    std::optional<trace::Dialog> dialog;
    PointerAction action{kind, std::nullopt};
    if (kind == PointerAction::Kind::Click) {
      auto click = trace::params_of<Kind::Click>(step_.action);
      if (!click.ok()) return failed_at("invalid dialog declaration: " + click.error(), *at);
      dialog = std::move(click->dialog);
      if (click->x_pct && click->y_pct) action.point = std::make_pair(*click->x_pct, *click->y_pct);
    } else {
      auto declared = dialog_from_params(step_.action);
      if (!declared.ok()) return failed_at("invalid dialog declaration: " + declared.error(), *at);
      dialog = std::move(declared).value();
    }
    if (action.point) {
      pointer_event(at->selector, action.point->first, action.point->second);
    } else {
      pointer_event(at->selector, 50.0, 50.0);
    }
    // A reply secret that is not set fails the step before anything is
    // armed or touched.
    if (dialog)
      if (auto arm = dialog_arm(*dialog, ctx_.secrets); !arm.ok()) return missing_secret_at(arm.error(), *at);
    if (auto failure = VS_TRY(dispatch_with_dialog(d_, dialog, action, at->selector, ctx_.secrets))) {
      return failed_at(std::move(*failure), *at);
    }
    return passed_at(*at);
  }

  StepResultOr drag() {
    const trace::DragParams p = params<Kind::Drag>();
    std::optional<ResolvedTarget> source = VS_TRY(locate_target());
    std::optional<ResolvedTarget> target = VS_TRY(resolve(p.onto));
    if (!source) return failed_step("no selector rung resolved the drag source");
    if (!target) return failed_at("no selector rung resolved the drop target", *source);

    const uint64_t timeout = actionable_timeout(step_);
    std::optional<std::string> source_reason = VS_TRY(wait_actionable(d_, source->selector, timeout));
    std::optional<std::string> target_reason = VS_TRY(wait_actionable(d_, target->selector, timeout));
    if (source_reason) return failed_at(std::move(*source_reason), *source);
    if (target_reason) return failed_at(std::move(*target_reason), *source);

    pointer_event(source->selector, 50.0, 50.0);
    auto r = d_.drag(source->selector, target->selector);
    if (!r.ok()) return failed_at(r.error().text(), *source);
    pointer_event(target->selector, 50.0, 50.0);
    return passed_at(*source);
  }

  StepResultOr scroll() {
    const trace::ScrollParams p = params<Kind::Scroll>();
    driver::ScrollTarget to;
    if (p.into_view) {
      to = driver::ScrollTarget::into_view();
    } else if (p.to_px) {
      to = driver::ScrollTarget::to_px(
          static_cast<uint32_t>(std::min<uint64_t>(*p.to_px, std::numeric_limits<uint32_t>::max())));
    } else if (p.to == trace::ScrollEdge::Top) {
      to = driver::ScrollTarget::top();
    } else if (p.to == trace::ScrollEdge::Bottom) {
      to = driver::ScrollTarget::bottom();
    } else {
      return failed_step("scroll step has neither `to` nor `into_view`");
    }

    if (step_.selectors.empty()) {
      VS_TRY_VOID(d_.scroll(nullptr, to).map_err(ReplayError::from_driver));
      return StepOutcome{};
    }
    std::optional<ResolvedTarget> at = VS_TRY(locate_target());
    if (!at) return no_live_rung();
    auto r = d_.scroll(&at->selector, to);
    if (!r.ok()) return failed_at(r.error().text(), *at);
    return passed_at(*at);
  }

  StepResultOr type_text() {
    const auto* p = step_.action.params_as<trace::TypeTextParams>();
    const std::string raw = p ? p->text : std::string();
    const trace::TypeTextOptions options = p ? trace::type_text_options(*p) : trace::TypeTextOptions{};

    if (step_.selectors.empty()) {
      // The focused element gets secrets only; a capture reference is typed
      // as written.
      auto text = trace::resolve_refs(raw, ctx_.secrets);
      if (!text.ok()) return missing_secret(text.error());
      VS_TRY_VOID(d_.type_focused(*text).map_err(ReplayError::from_driver));
      return StepOutcome{};
    }

    std::optional<ResolvedTarget> at = VS_TRY(locate_target());
    if (!at) return no_live_rung();

    // A native select chooses its option without a pointer, as when it was
    // recorded: it must be enabled, not uncovered (a page's own dropdown
    // widget may lie over it).
    const bool chosen = options.chosen && !options.chosen->empty();
    const bool native_select = chosen || options.values || is_native_select(at->selector);
    if (native_select) {
      if (auto reason = VS_TRY(wait_enabled(d_, at->selector, actionable_timeout(step_))))
        return failed_at(std::move(*reason), *at);
    } else if (auto reason = VS_TRY(actionable(at->selector, ReadyFor::Typing))) {
      return failed_at(std::move(*reason), *at);
    }
    VS_TRY_VOID(settle_rung(*at, step_.selectors, native_select ? ReadyFor::Pointer : ReadyFor::Typing));

    // The options the recording chose, and no others: a list that no
    // longer holds them fails the step rather than choose another.
    if (chosen) {
      auto r = d_.choose_options(at->selector, *options.chosen);
      if (!r.ok()) return failed_at(r.error().text(), *at);
      return passed_at(*at);
    }
    if (options.values) {
      auto r = d_.select_options(at->selector, options.values->texts);
      if (!r.ok()) return failed_at(r.error().text(), *at);
      return passed_at(*at);
    }

    // Captured values and secrets in one pass: an inserted value is never
    // read again for references.
    auto text = trace::expand_refs(raw, ctx_.captures, ctx_.secrets);
    if (!text.ok()) {
      if (const auto* missing = std::get_if<trace::MissingSecret>(&text.error())) return missing_secret_at(*missing, *at);
      return failed_at(trace::ref_error_text(text.error()), *at);
    }
    // A cleared field (`replace`) takes only the text after it. Otherwise the
    // text is typed even when empty: typing an empty text empties the field,
    // as it did when the step was recorded.
    if (options.replace) VS_TRY_VOID(d_.clear_text(at->selector).map_err(ReplayError::from_driver));
    if (!options.replace || !text->empty()) {
      // An element that takes no typed text refuses it: the step fails, as
      // its recording would have.
      auto typed = d_.type_text(at->selector, *text);
      if (!typed.ok() && typed.error().kind == driver::DriverError::Kind::InputInjection)
        return failed_at(typed.error().text(), *at);
      VS_TRY_VOID(std::move(typed).map_err(ReplayError::from_driver));
    }
    return passed_at(*at);
  }

  StepResultOr capture() {
    const trace::CaptureParams p = params<Kind::Capture>();
    // A count is taken on the author's selector, never on a rung that
    // names one element of the set.
    std::optional<ResolvedTarget> at = VS_TRY(p.count ? locate_set() : locate_target());
    if (!at) return no_live_rung();
    if (!p.name) return failed_at("capture step has no name", *at);

    std::string value;
    if (p.count) {
      // One past the cap tells "exactly the cap" from "more than the cap".
      const uint64_t n = VS_TRY(driver::count_matching(d_, at->selector, driver::kCountCaptureLimit + 1)
                                    .map_err(ReplayError::from_driver));
      if (n == 0) {
        return failed_at(
            "nothing matched, so the count would be a guess - to assert emptiness use 'the \"<target>\" "
            "appears 0 times'",
            *at);
      }
      if (n > driver::kCountCaptureLimit) return failed_at(std::string(driver::kCountOverLimit), *at);
      value = std::to_string(n);
    } else {
      value = VS_TRY(d_.read_text(at->selector).map_err(ReplayError::from_driver));
    }
    ctx_.captures[*p.name] = std::move(value);
    return passed_at(*at);
  }

  StepResultOr capture_download() {
    const trace::CaptureDownloadParams p = params<Kind::CaptureDownload>();
    if (!p.name) return failed_step("capture-download step has no name");
    const uint64_t ms = std::min(p.timeout_ms.value_or(kDefaultDownloadMs), kLongestDriverWaitMs);
    auto path = d_.wait_for_download(std::chrono::milliseconds(static_cast<int64_t>(ms)));
    if (!path.ok()) return failed_step(path.error().text());
    ctx_.captures[*p.name] = std::move(path).value();
    return StepOutcome{};
  }

  StepResultOr set_checked() {
    std::optional<ResolvedTarget> at = VS_TRY(locate_target());
    if (!at) return no_live_rung();
    if (auto reason = VS_TRY(actionable(at->selector))) return failed_at(std::move(*reason), *at);
    VS_TRY_VOID(settle_rung(*at, step_.selectors));
    auto r = d_.set_checked(at->selector, params<Kind::SetChecked>().checked);
    if (!r.ok()) return failed_at(r.error().text(), *at);
    return passed_at(*at);
  }

  StepResultOr press_key() {
    const auto* p = step_.action.params_as<trace::PressKeyParams>();
    if (!p) return failed_step("press_key step without a key");
    VS_TRY_VOID(d_.press_key(p->key, driver::key_mods(p->modifiers)).map_err(ReplayError::from_driver));
    return StepOutcome{};
  }

  StepResultOr upload() {
    const auto* p = step_.action.params_as<trace::UploadParams>();
    std::optional<ResolvedTarget> at = VS_TRY(locate_target());
    if (!at) return no_live_rung();
    if (!p) return failed_at("upload step without a path", *at);
    VS_TRY_VOID(d_.set_files(at->selector, {p->path}).map_err(ReplayError::from_driver));
    return passed_at(*at);
  }

  StepResultOr assert_() {
    const trace::Assertion* a = step_.action.assertion();
    if (!a) return failed_step("assert step without an assertion");
    if (const auto* visual = std::get_if<trace::assertion::VisualDiff>(a)) {
      auto failure = VS_TRY(check_visual(d_, visual->baseline, visual->threshold, visual->masks, ctx_.visual));
      return StepOutcome{std::move(failure), false, std::nullopt};
    }
    std::vector<std::pair<std::string, std::string>> new_captures;
    AssertionVerdict verdict =
        VS_TRY(check_assertion(d_, *a, step_.selectors, ctx_.captures, ctx_.corpus, new_captures, ctx_.secrets,
                               ctx_.acted_at));
    for (auto& [name, value] : new_captures) ctx_.captures[name] = std::move(value);

    StepOutcome out{std::move(verdict.failure), false, std::nullopt, verdict.failure_kind, std::move(verdict.cause)};
    if (verdict.rung && *verdict.rung < step_.selectors.size()) {
      size_t declared = 0;
      if (const auto* state = std::get_if<trace::assertion::ElementState>(a); state && state->selector_ref) {
        declared = static_cast<size_t>(std::min<uint64_t>(*state->selector_ref, std::numeric_limits<size_t>::max()));
      }
      out.selector_tier = step_.selectors[*verdict.rung].tier;
      out.degraded = fallback_rung(step_.selectors, declared, *verdict.rung);
    }
    return out;
  }
};

}  // namespace

bool acts_on_application(trace::Action::Kind kind) {
  switch (kind) {
    case Kind::Launch:
    case Kind::Click:
    case Kind::DoubleClick:
    case Kind::RightClick:
    case Kind::Hover:
    case Kind::Drag:
    case Kind::Scroll:
    case Kind::TypeText:
    case Kind::SetChecked:
    case Kind::PressKey:
    case Kind::Upload:
      return true;
    case Kind::AgentRun:
    case Kind::FocusWindow:
    case Kind::Wait:
    case Kind::Capture:
    case Kind::CaptureDownload:
    case Kind::Assert:
      return false;
  }
  return false;
}

Result<StepOutcome, ReplayError> execute_step(StepContext& ctx, const trace::Step& step) {
  auto outcome = Executor(ctx, step).run();
  // A driver's own message may echo what was typed or shown: no resolved
  // secret value leaves a step in its failure text.
  if (outcome.ok() && outcome->failure) ctx.secrets.scrub_in_place(*outcome->failure);
  return outcome;
}

}  // namespace vs::replay
