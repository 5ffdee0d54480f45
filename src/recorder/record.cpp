#include "recorder/record.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "base/format.h"
#include "base/uuid.h"
#include "driver/verdicts.h"
#include "evidence/frame_recorder.h"
#include "flow/queries.h"
#include "recorder/authoring.h"
#include "recorder/encode.h"
#include "recorder/ladder.h"
#include "recorder/launch.h"
#include "recorder/perform.h"
#include "recorder/queue.h"
#include "recorder/reuse.h"
#include "recorder/secret_refs.h"
#include "recorder/trace_file.h"
#include "recorder/waits.h"
#include "replay/relocate.h"
#include "trace/app_kind.h"
#include "trace/leak_scan.h"
#include "trace/params.h"
#include "trace/refs.h"

namespace vs::recorder {

namespace {

namespace A = grammar::action;
using grammar::ResolvedAction;
using K = ResolvedAction::Kind;

// Actions whose element is read by the check itself (which waits for it),
// so the loop does not ask for it first.
bool skips_target_check(const ResolvedAction& a) {
  switch (a.kind()) {
    case K::AssertText:
    case K::AssertCaptured:
    case K::AssertCount:
    case K::AssertChecked:
    case K::AssertEnabled:
    case K::AssertAttribute:
    case K::AssertStyle:
    case K::AssertPresence: return true;
    case K::Capture: return a.get<A::Capture>()->count;
    default: return false;
  }
}

const std::optional<trace::Dialog>* dialog_of(const ResolvedAction& a) {
  if (const auto* p = a.get<A::Press>()) return &p->dialog;
  if (const auto* p = a.get<A::ContextClick>()) return &p->dialog;
  if (const auto* p = a.get<A::DoubleClick>()) return &p->dialog;
  if (const auto* p = a.get<A::Hover>()) return &p->dialog;
  return nullptr;
}

// Why a step whose every rung was left out cannot be recorded.
constexpr std::string_view kNamedOnlyBySecret =
    "its element can only be named by a secret: every selector found for it holds the value of a `${NAME}` "
    "reference, and a trace never stores one; name the element by something that holds no secret (a `css:` or "
    "`id:` target, or a fixed part of its label)";

RecordError missing_secret(const trace::MissingSecret& m) {
  return RecordError(record_error::SecretNotSet{m.name});
}

evidence::RecordingOptions evidence_options(RecordingOptions o) {
  evidence::RecordingOptions e;
  e.video = o.video();
  e.highlight_cursor = o.highlight_cursor();
  e.detail = static_cast<evidence::RecordingDetail>(o.detail());
  return e;
}

// The state of one recording, from preparation to the trace file.
class Recording {
 public:
  Recording(const RecordRequest& r, LiveSteps& live, trace::SecretSet& secrets)
      : r_(r), spec_(r.spec), d_(r.driver), live_(live), secrets_(secrets), queue_(r.spec.steps) {}

  Result<RecordSummary, RecordError> run() {
    VS_TRY_VOID(prepare());
    while (!queue_.empty()) {
      Queued item = queue_.pop();
      VS_TRY_VOID(handle(item));
    }
    return finish();
  }

 private:
  // ---- preparation ----

  std::string flow_kind() const { return spec_.app_kind(); }

  // The launch's limit: the step budget when that is longer than the
  // recording's launch allowance.
  std::chrono::milliseconds launch_timeout() const {
    constexpr uint64_t kLongestMs = uint64_t{1} << 40;
    const uint64_t step_ms = std::min(r_.settings.step_timeout_ms, kLongestMs);
    return std::max(kRecordLaunchTimeout, std::chrono::milliseconds(static_cast<int64_t>(step_ms)));
  }

  // The app kind steps are authored and judged under.
  std::string current_app() const {
    if (surface_) {
      auto it = spec_.apps.find(*surface_);
      if (it != spec_.apps.end()) return it->second.app.kind();
    }
    return flow_kind();
  }

  Result<void, RecordError> prepare() {
    if (r_.reuse) cursor_.emplace(*r_.reuse);
    if (r_.held) {
      held_ = held_texts(*r_.held);
      held_scopes_ = held_scopes(*r_.held);
    }
    leaks_ = flow::secret_leak_assertions(spec_);
    resolved_ = resolved_values(spec_);
    for (const auto& [value, name] : resolved_named_values(spec_)) spec_values_.add(value, name);
    if (!leaks_.empty()) {
      if (!spec_.apps.empty())
        return err(RecordError::message(
            "multi-surface flows have no defined secret-leak corpus yet; assert it in a single-surface flow of the "
            "suite"));
      const std::string kind = flow_kind();
      if (!trace::has_readable_corpus(kind))
        return err(RecordError::message(
            fmt("assert_no_secret_leak cannot certify on an `app: {}` flow: this flow kind exposes no readable "
                "output corpus to scan (surface text or assert_api response bodies); a control that cannot be "
                "checked is refused, not vacuously passed",
                {kind})));
    }
    if (spec_.apps.empty()) launch_ = VS_TRY(launch_target(spec_, secrets_));
    if (spec_.session) {
      if (const trace::SessionSetup* s = spec_.session->setup()) {
        auto resolved = s->resolved(secrets_);
        if (!resolved.ok()) return err(missing_secret(resolved.error()));
        VS_TRY_VOID(d_.stage_session(driver::WebSession::from_resolved(*resolved)).map_err(RecordError::driver));
      }
    }
    auto credentials = [&](const flow::LoginSpec& login) -> Result<driver::LoginCredentials, RecordError> {
      auto resolved = login.resolved(secrets_);
      if (!resolved.ok()) return err(missing_secret(resolved.error()));
      return driver::LoginCredentials{std::move(resolved->user), std::move(resolved->password),
                                      std::move(resolved->client), std::move(resolved->language)};
    };
    if (spec_.login) {
      auto c = VS_TRY(credentials(*spec_.login));
      VS_TRY_VOID(d_.stage_credentials(std::move(c)).map_err(RecordError::driver));
    }
    for (const auto& [name, surface] : spec_.apps) {
      if (!surface.login) continue;
      auto c = VS_TRY(credentials(*surface.login));
      VS_TRY_VOID(d_.stage_surface_credentials(name, std::move(c)).map_err(RecordError::driver));
    }
    if (!spec_.mock.empty()) {
      std::vector<driver::WebMock> mocks;
      for (const auto& rule : spec_.mock)
        mocks.push_back(driver::WebMock::from_rule_parts(rule.url_contains, rule.method, rule.status,
                                                         rule.content_type, rule.body));
      VS_TRY_VOID(d_.stage_mocks(std::move(mocks)).map_err(RecordError::driver));
    }
    if (spec_.browser && browser_setup_given(*spec_.browser)) {
      auto config = VS_TRY(web_browser_from_setup(*spec_.browser, secrets_));
      VS_TRY_VOID(d_.stage_browser(std::move(config)).map_err(RecordError::driver));
    }
    if (spec_.apps.empty()) {
      VS_TRY_VOID(d_.launch(launch_.target, launch_.window_title, launch_timeout()).map_err(RecordError::driver));
      acted_at_ = Clock::now();
    } else if (!spec_.steps.empty()) {
      if (const auto* in = spec_.steps.front().get<flow::InBlock>()) VS_TRY_VOID(activate(in->in));
    }
    if (spec_.window) {
      const flow::WindowConfig w = spec_.window->config();
      if (w.width && w.height) geometry_ = VS_TRY(apply_geometry(w));
    }
    screen_ = VS_TRY(d_.screen_size().map_err(RecordError::driver));
    trace_id_ = uuid_v4();
    folder_ = ".vornstead/recordings/" + trace_id_;
    const std::optional<Path> parent = Path(r_.trace_path).parent();
    const Path base = (parent && !parent->empty()) ? *parent : Path(".");
    if (r_.options.records_frames()) {
      auto started = evidence::FrameRecorder::with_options(base.join(folder_), spec_.redact, evidence_options(r_.options));
      if (started.ok()) run_recorder_.emplace(std::move(*started));
    }
    return {};
  }

  Result<trace::WindowGeometry, RecordError> apply_geometry(const flow::WindowConfig& w) {
    std::optional<driver::WindowPosition> position;
    if (w.x && w.y) position = driver::WindowPosition{*w.x, *w.y};
    VS_TRY_VOID(d_.set_window_geometry(*w.width, *w.height, position).map_err(RecordError::driver));
    return trace::WindowGeometry{*w.width, *w.height, position ? position->x : 0, position ? position->y : 0};
  }

  // Switches to a surface; its window geometry is applied on its first
  // activation only.
  Result<void, RecordError> activate(const std::string& name) {
    VS_TRY_VOID(d_.activate_surface(name, captures_).map_err(RecordError::driver));
    if (visited_.insert(name).second) {
      auto it = spec_.apps.find(name);
      if (it != spec_.apps.end() && it->second.window) {
        const flow::WindowConfig w = it->second.window->config();
        if (w.width && w.height) surface_geometry_[name] = VS_TRY(apply_geometry(w));
      }
    }
    return {};
  }

  // ---- the queue ----

  Result<void, RecordError> handle(const Queued& item) {
    const flow::FlowStep& step = item.step;
    if (const auto* when = step.get<flow::WhenSpec>()) {
      const std::string app = current_app();
      bool holds = VS_TRY(condition_holds(d_, app, when->when));
      queue_.expand_when(item, holds, app);
      return {};
    }
    if (const auto* rep = step.get<flow::RepeatSpec>()) {
      const std::string app = current_app();
      bool holds = VS_TRY(condition_holds(d_, app, rep->until));
      return queue_.expand_repeat(item, holds, app);
    }
    if (const auto* in = step.get<flow::InBlock>()) {
      VS_TRY_VOID(activate(in->in));
      surface_ = in->in;
      auto it = spec_.apps.find(in->in);
      const bool agent = it != spec_.apps.end() &&
                         trace::app_kind(it->second.app.kind()).driver == trace::AppKind::Driver::AgentSurface;
      if (agent) return agent_block(item, *in);
      queue_.expand_in(item);
      return {};
    }
    return record_spec_step(item);
  }

  Result<void, RecordError> agent_block(const Queued& item, const flow::InBlock& in) {
    json::Value steps = flow::steps_value(in.steps);
    auto answer = VS_TRY(d_.agent_segment(steps, std::nullopt, captures_).map_err(RecordError::driver));
    trace::Step s;
    s.id = trace::numbered_id('s', steps_.size() + 1);
    s.intent = "Run agent " + in.in;
    s.surface = surface_;
    // The segment's steps stay beside the agent trace its recording
    // returned; replay hands both back to the surface.
    trace::AgentRunParams params;
    params.steps = std::move(steps);
    params.cassette = std::move(answer);
    s.action = trace::Action::agent_run(std::move(params));
    s.guards = item.guards;
    if (item.repeat) s.repeat = *item.repeat;
    steps_.push_back(std::move(s));
    return {};
  }

  // ---- one spec step ----

  struct StepState {
    std::string intent;
    std::string app;
    StepAuthoringRoute route = StepAuthoringRoute::Rules;
    std::vector<std::string> capture_names;
    std::deque<ResolvedAction> actions;
    bool continues = false;
    uint32_t replans = 0;
    std::set<std::string> keys;
    std::vector<std::string> summaries;
    std::vector<std::pair<size_t, std::string>> fields;
    std::vector<size_t> barriers;
    std::set<std::string> rejected;
    bool model_route() const { return route == StepAuthoringRoute::Llm; }
  };

  Result<void, RecordError> record_spec_step(const Queued& item) {
    StepState st;
    st.intent = item.step.intent();
    st.app = current_app();
    live_.start(st.intent, steps_.size() + 1);
    for (const auto& [name, value] : captures_) st.capture_names.push_back(name);
    std::sort(st.capture_names.begin(), st.capture_names.end());

    AuthoringContext actx{spec_, d_, r_.author, r_.client, &secrets_};
    auto authored = author_actions(actx, st.app, completed_, st.capture_names, item.step, model_used_,
                                   cursor_ ? &*cursor_ : nullptr);
    if (!authored.ok()) {
      const RecordError& e = authored.error();
      const auto* agent = e.get<model::AgentError>();
      if (agent && agent->kind == model::AgentError::Kind::PreviousStep && blank_start())
        return err(RecordError(record_error::NoPage{st.intent}));
      return err(authored.error());
    }
    routing_.push_back(StepAuthoringDiagnostic{routing_.size() + 1, st.intent, authored->route, authored->warning});
    completed_.push_back(st.intent);
    st.route = authored->route;
    st.actions.assign(authored->actions.begin(), authored->actions.end());
    st.continues = authored->continues;
    const bool model_route = st.model_route() && r_.client && !item.step.is(flow::FlowStep::Kind::Assert);

    while (true) {
      while (!st.actions.empty()) {
        ResolvedAction action = std::move(st.actions.front());
        st.actions.pop_front();
        auto replan = VS_TRY(perform_one(item, st, model_route, action));
        if (replan) {
          bool done = VS_TRY(do_replan(st, replan->reason));
          if (done) return end_spec_step(st);
        }
      }
      if (st.continues || st.replans == 1 || st.replans == 2) {
        if (st.continues && st.replans >= kMaxReplans)
          return err(RecordError::assertion_failed(
              st.intent, "the step to finish within" + std::string(36, ' ') + "its continuations",
              "it still had more to do after " + std::to_string(kMaxReplans) + " of them;" + std::string(30, ' ') +
                  "the last reply asked for another screen"));
        bool done = VS_TRY(do_replan(
            st, "those actions ran and the screen has changed. Author the rest of the step against it, or reply "
                "step_complete if nothing remains"));
        if (done) return end_spec_step(st);
        continue;
      }
      return end_spec_step(st);
    }
  }

  struct ReplanWanted {
    std::string reason;
  };

  // ---- a heal's steps held to the trace it heals ----

  // The text target a step of the healed trace recorded: its intent, its
  // action's kind, its words (with their ordinal when it had one), the rule
  // they matched the caption by and what was observed of the element. Each
  // is taken by one recorded action at most, in order.
  struct HeldText {
    std::string intent;
    trace::Action::Kind kind = trace::Action::Kind::Wait;
    std::string text;
    std::optional<uint32_t> nth;
    trace::TextMatch match = trace::TextMatch::Exact;
    std::optional<trace::Fingerprint> observed;
    bool taken = false;

    // The target the trace's step names its element by.
    grammar::Target target() const {
      grammar::Target t = grammar::target::Text{text, match};
      return nth ? grammar::Target::nth(*nth, std::move(t)) : t;
    }
  };

  // The text targets of the healed trace's steps that recorded their rule
  // (older traces did not: their steps are recorded as from scratch).
  static std::vector<HeldText> held_texts(const std::vector<trace::Step>& steps) {
    std::vector<HeldText> out;
    for (const trace::Step& step : steps) {
      for (const trace::Selector& rung : step.selectors) {
        if (rung.tier != trace::SelectorTier::TextAnchor) continue;
        const trace::SelectorPayload p = trace::payload_of(rung);
        const bool ordinal_fits = !p.nth || (*p.nth >= 1 && *p.nth <= UINT32_MAX);
        if (p.text && p.text->value && p.match && ordinal_fits && !p.kind) {
          std::optional<trace::Fingerprint> observed;
          if (step.observed && step.observed->fingerprint) observed = *step.observed->fingerprint;
          std::optional<uint32_t> nth;
          if (p.nth) nth = static_cast<uint32_t>(*p.nth);
          out.push_back(HeldText{step.intent, step.action.kind, *p.text->value, nth, *p.match, std::move(observed)});
        }
        break;
      }
    }
    return out;
  }

  // A container scope a step of the healed trace recorded (its container,
  // anchor texts and inner target) with what was observed of its element;
  // taken by one recorded action at most, in order.
  struct HeldScope {
    std::string intent;
    std::string container;
    std::string anchor;
    std::vector<std::string> also;
    trace::Fingerprint observed;
    bool taken = false;
  };

  static std::vector<HeldScope> held_scopes(const std::vector<trace::Step>& steps) {
    std::vector<HeldScope> out;
    for (const trace::Step& step : steps) {
      if (step.selectors.empty() || !step.observed || !step.observed->fingerprint) continue;
      const trace::SelectorPayload p = trace::payload_of(step.selectors.front());
      if (p.kind != trace::RungPart::Scoped || !p.container || !p.container_anchor) continue;
      out.push_back(HeldScope{step.intent, *p.container, *p.container_anchor,
                              p.anchor_also ? p.anchor_also->texts : std::vector<std::string>{},
                              *step.observed->fingerprint});
    }
    return out;
  }

  // The held scope the action's container target recorded; none when the
  // healed trace has no such step. A step whose anchor an earlier heal
  // moved to another text (the flow's words unchanged, as the heal's
  // warning left them) takes the anchor its trace holds, as replay does.
  HeldScope* hold_scope(const StepState& st, ResolvedAction& action) {
    grammar::Target* target = action.target();
    if (held_scopes_.empty() || target == nullptr) return nullptr;
    auto* scoped = std::get_if<grammar::target::Scoped>(&target->form);
    if (scoped == nullptr) return nullptr;
    for (HeldScope& h : held_scopes_) {
      if (h.taken || h.intent != st.intent || h.container != scoped->container || h.anchor != scoped->anchor ||
          h.also != scoped->also)
        continue;
      h.taken = true;
      return &h;
    }
    if (st.model_route()) return nullptr;
    for (HeldScope& h : held_scopes_) {
      if (h.taken || h.intent != st.intent || h.container != scoped->container) continue;
      h.taken = true;
      scoped->anchor = h.anchor;
      scoped->also = h.also;
      return &h;
    }
    return nullptr;
  }

  // When the held scope's anchor is gone but the container of the control
  // the trace observed shows another text in its place, the action's scope
  // is anchored by that text and the step's authoring line says so; false
  // otherwise.
  bool take_renamed_anchor(ResolvedAction& action, const driver::UiaSelector& selector, const HeldScope& held) {
    if (!selector.scope) return false;
    auto found = replay::relocate_anchor(d_, held.observed, *selector.scope);
    if (!found) return false;
    std::get<grammar::target::Scoped>(action.target()->form).anchor = found->caption;
    if (found->by == replay::Relocated::By::Name)
      warn_on_step(fmt("\"{}\" is no longer on the page; the container of the control the trace recorded shows "
                       "\"{}\" now",
                       {held.anchor, found->caption}));
    else
      warn_on_step(fmt("\"{}\" is no longer on the page; the only container whose text holds those words shows "
                       "\"{}\" now",
                       {held.anchor, found->caption}));
    return true;
  }

  // The words of a plain text target and their ordinal, when the target is
  // one (`Text`, or `Nth` around it).
  static grammar::target::Text* text_of(grammar::Target& target, std::optional<uint32_t>& nth) {
    if (auto* n = std::get_if<grammar::target::Nth>(&target.form)) {
      nth = n->ordinal;
      return std::get_if<grammar::target::Text>(&n->inner->form);
    }
    nth.reset();
    return std::get_if<grammar::target::Text>(&target.form);
  }

  static const grammar::target::Text* text_of(const grammar::Target& target) {
    if (const auto* n = std::get_if<grammar::target::Nth>(&target.form))
      return std::get_if<grammar::target::Text>(&n->inner->form);
    return std::get_if<grammar::target::Text>(&target.form);
  }

  // The held text of the action's plain text target, now narrowed to the
  // rule it was recorded by; none when the healed trace has no such step.
  // A step that an earlier heal moved to another caption (the flow's words
  // unchanged, as the heal's warning left them) takes the caption its trace
  // holds, as replay finds it: the flow's words might now name another
  // control by a looser rule ("Create" beginning "Create and add another").
  HeldText* hold_to_recorded_rule(const StepState& st, ResolvedAction& action) {
    grammar::Target* target = action.target();
    if (held_.empty() || target == nullptr) return nullptr;
    std::optional<uint32_t> nth;
    grammar::target::Text* text = text_of(*target, nth);
    if (text == nullptr) return nullptr;
    for (HeldText& h : held_) {
      if (h.taken || h.intent != st.intent || h.text != text->text || h.nth != nth) continue;
      h.taken = true;
      text->match = h.match;
      return &h;
    }
    // A model may word a step's actions otherwise each time; only the
    // grammar's one reading of a step is held to what its trace recorded.
    if (st.model_route()) return nullptr;
    const trace::Action::Kind kind = step_for(1, st.intent, st.app, action, 0).action.kind;
    for (HeldText& h : held_) {
      if (h.taken || h.intent != st.intent || h.kind != kind) continue;
      h.taken = true;
      *target = h.target();
      return &h;
    }
    return nullptr;
  }

  // Adds a note to the current step's authoring line, masked: the line is
  // shown, and a caption may show a secret value.
  void warn_on_step(const std::string& text) {
    if (routing_.empty()) return;
    const std::string note = secrets_.scrub(spec_values_.scrub(text));
    std::optional<std::string>& warning = routing_.back().warning;
    warning = warning ? *warning + "; " + note : note;
  }

  // The held words as the flow names them, with their ordinal: `"Go"`,
  // `the 2nd "Go"`.
  static std::string held_phrase(const HeldText& held) {
    driver::UiaSelector named = driver::UiaSelector::by_name(held.text);
    named.nth = held.nth;
    return replay::target_phrase(named);
  }

  // When the held caption is gone, or its ordinal now lands on another
  // control (`moved`), but the control the trace observed is found again
  // under another caption or at another ordinal, the action takes it there
  // (the caption held exactly, under the ordinal that finds the control)
  // and the step's authoring line says so; false otherwise.
  bool take_renamed_control(ResolvedAction& action, const HeldText& held, bool moved = false) {
    if (!held.observed) return false;
    auto found = replay::relocate_control(d_, *held.observed, held.text);
    if (!found) return false;
    const bool same_caption = found->caption == held.text;
    if (same_caption && found->ordinal == held.nth.value_or(1)) return false;
    grammar::Target renamed = grammar::target::Text{found->caption, trace::TextMatch::Exact};
    if (found->ordinal > 1) renamed = grammar::Target::nth(found->ordinal, std::move(renamed));
    *action.target() = std::move(renamed);
    // Where the recorded control stands now: its new caption, or, under the
    // same caption, its new ordinal.
    driver::UiaSelector now = driver::UiaSelector::by_name(found->caption);
    now.nth = found->ordinal;
    const std::string where = same_caption ? "is " + replay::target_phrase(now) + " now"
                                           : fmt("reads \"{}\" now", {found->caption});
    const std::string old = held_phrase(held);
    if (moved || same_caption)
      warn_on_step(fmt("{} now names another control; the control the trace recorded {}", {old, where}));
    else if (found->by == replay::Relocated::By::Name)
      warn_on_step(fmt("{} is no longer on the page; the control that showed it {}", {old, where}));
    else
      warn_on_step(fmt("{} is no longer on the page; the only control of its kind whose text holds those "
                       "words {}",
                       {old, where}));
    return true;
  }

  // Whether the held step named its control by an ordinal that now finds
  // another control, the recorded one being on the page under a caption
  // of its own.
  bool ordinal_moved(const driver::UiaSelector& selector, const HeldText& held) {
    return held.nth && held.observed && replay::found_elsewhere(d_, *held.observed, selector).has_value();
  }

  // The kind of the element the selector finds when it is not the kind the
  // healed trace observed; none when it is, or when the driver cannot tell.
  std::optional<std::string> other_kind(const driver::UiaSelector& selector, const HeldText& held) {
    if (!held.observed || !held.observed->kind) return std::nullopt;
    auto seen = d_.fingerprint(selector);
    if (!seen.ok() || !*seen || !(*seen)->kind) return std::nullopt;
    if (replay::same_kind(*held.observed->kind, *(*seen)->kind)) return std::nullopt;
    return *(*seen)->kind;
  }

  // A healed step whose caption now names only a control of another kind,
  // its own control not found again, is recorded on that control, and its
  // authoring line says so.
  void warn_of_other_kind(const HeldText& held, const std::string& seen) {
    warn_on_step(fmt("\"{}\" now names a control of another kind than the trace recorded ({} where it recorded {})",
                     {held.text, seen, *held.observed->kind}));
  }

  // True: nothing remains of the step.
  Result<bool, RecordError> do_replan(StepState& st, const std::string& reason) {
    AuthoringContext actx{spec_, d_, r_.author, r_.client, &secrets_};
    auto rest = VS_TRY(replan_remainder(actx, st.app, completed_, st.intent, st.capture_names, st.summaries, reason));
    if (!rest) return true;
    st.actions.assign(rest->actions.begin(), rest->actions.end());
    st.continues = rest->continues;
    st.replans = st.replans == UINT32_MAX ? st.replans : st.replans + 1;
    return false;
  }

  bool blank_start() {
    if (launch_.target != "about:blank") return false;
    auto url = d_.current_url();
    return url.ok() && *url == "about:blank";
  }

  bool may_replan(const StepState& st, bool model_route, const std::string& key) const {
    return model_route && st.replans < kMaxReplans && st.keys.count(key) == 0;
  }

  // What the driver can tell about the element an action uses; a hint it
  // cannot give is left out.
  struct ElementHints {
    std::optional<driver::CellHints> cell;
    std::optional<driver::ScopeHints> scope;
    std::optional<driver::A11yHints> a11y;
    std::optional<trace::TextMatch> text_match;
    std::optional<trace::Fingerprint> fingerprint;
  };

  // Performs one authored action and appends its trace step, or asks for a
  // replan when the screen is not yet what the action needs.
  Result<std::optional<ReplanWanted>, RecordError> perform_one(const Queued& item, StepState& st, bool model_route,
                                                               ResolvedAction& action) {
    VS_TRY_VOID(make_navigation_absolute(st, action));
    name_screenshot_for_surface(action);
    const uint64_t number = steps_.size() + 1;
    const std::string id = trace::numbered_id('s', number);
    if (run_recorder_) run_recorder_->step_started(d_, id);

    // The element must be there before anything is done to it. A healed
    // step keeps the text rule its trace recorded, and a control renamed
    // since is taken under its new caption, by a check on it as by an
    // action.
    HeldText* held = hold_to_recorded_rule(st, action);
    const HeldScope* held_scope = hold_scope(st, action);
    std::optional<driver::UiaSelector> selector = action_selector(action);
    if (selector && !skips_target_check(action)) {
      auto missing = VS_TRY(replan_if_missing(st, model_route, *selector, action, held, held_scope));
      if (missing) return missing;
      selector = action_selector(action);
    } else if (selector && (held || held_scope) && reads_one_present_element(action)) {
      if (held) VS_TRY_VOID(follow_renamed_control(*selector, action, *held));
      if (held_scope) VS_TRY_VOID(follow_renamed_anchor(*selector, action, *held_scope));
      selector = action_selector(action);
    }

    // Values the page refused must be corrected before a click leaves them.
    if (model_route && action.kind() == K::Press) {
      auto refused = VS_TRY(replan_if_rejected(st));
      if (refused) return refused;
    }

    // What identifies the element is read while it is still there: a click
    // that submits a form or follows a link takes it away.
    std::optional<ElementHints> hints;
    if (selector && !skips_target_check(action)) hints = element_hints(*selector);

    // A declared dialog is armed before the action that opens it.
    const std::optional<driver::DialogArm> armed = VS_TRY(arm_declared_dialog(action));

    auto replan = VS_TRY(perform_action(st, model_route, action));
    if (replan) return replan;

    VS_TRY_VOID(check_dialogs(st, action, armed.has_value()));
    const std::vector<trace::ChosenOption> chosen = VS_TRY(chosen_options(action, selector, hints));

    if (run_recorder_) run_recorder_->step_finished(d_);
    VS_TRY_VOID(add_summary(st, action));
    VS_TRY_VOID(append_step(item, st, number, action, selector, hints));
    keep_chosen(steps_.back(), chosen);
    return std::optional<ReplanWanted>();
  }

  // A check that needs its one element to be there: not a count (taken
  // over a set), and not a check that the element is absent.
  static bool reads_one_present_element(const ResolvedAction& a) {
    switch (a.kind()) {
      case K::AssertText:
      case K::AssertCaptured:
      case K::AssertChecked:
      case K::AssertEnabled:
      case K::AssertAttribute:
      case K::AssertStyle: return true;
      case K::AssertPresence: return a.get<A::AssertPresence>()->present;
      default: return false;
    }
  }

  // A healed check's element is waited for as an action's is; when its
  // caption is gone (or names a control of another kind) but the control
  // the trace observed is found again under another caption, the check
  // takes that one. A control still missing is left to the check, which
  // fails in its own words.
  Result<void, RecordError> follow_renamed_control(const driver::UiaSelector& selector, ResolvedAction& action,
                                                   const HeldText& held) {
    if (!held.observed) return {};
    const bool exists = VS_TRY(wait_until_exists(d_, selector, Clock::now(), r_.settings.step_timeout_ms)
                                   .map_err(RecordError::driver));
    const std::optional<std::string> other = exists ? other_kind(selector, held) : std::nullopt;
    const bool moved = exists && !other && ordinal_moved(selector, held);
    if (exists && !other && !moved) return {};
    if (!take_renamed_control(action, held, moved) && other) warn_of_other_kind(held, *other);
    return {};
  }

  // A healed check inside a container whose anchor is gone is taken by the
  // container of the control the trace observed, as an action is.
  Result<void, RecordError> follow_renamed_anchor(const driver::UiaSelector& selector, ResolvedAction& action,
                                                  const HeldScope& held) {
    const bool exists = VS_TRY(wait_until_exists(d_, selector, Clock::now(), r_.settings.step_timeout_ms)
                                   .map_err(RecordError::driver));
    if (!exists) take_renamed_anchor(action, selector, held);
    return {};
  }

  // The options a choice list holds selected once a select step chose
  // them: the step keeps them, so that a replay chooses these and no
  // others. A name that chose an option it only begins is noted on the
  // step's authoring line. None for other steps, for names given through a
  // reference, and where an option shows a secret value.
  Result<std::vector<trace::ChosenOption>, RecordError> chosen_options(
      const ResolvedAction& action, const std::optional<driver::UiaSelector>& selector,
      const std::optional<ElementHints>& hints) {
    using Chosen = std::vector<trace::ChosenOption>;
    const auto names = choice_names(action);
    if (!names || !selector || !hints || !hints->fingerprint || !hints->fingerprint->kind) return Chosen();
    const std::string& kind = *hints->fingerprint->kind;
    if (kind != "select" && !kind.starts_with("select[")) return Chosen();
    auto read = VS_TRY(d_.selected_options(*selector).map_err(RecordError::driver));
    if (!read) return Chosen();
    for (const trace::ChosenOption& o : *read)
      if (holds_secret(o.value) || holds_secret(o.text)) return Chosen();
    if (auto note = loose_choice_note(*names, *read); note && !routing_.empty()) {
      // The line is shown: a text that shows a secret value is masked.
      const std::string masked = secrets_.scrub(spec_values_.scrub(*note));
      std::optional<std::string>& warning = routing_.back().warning;
      warning = warning ? *warning + "; " + masked : masked;
    }
    return std::move(*read);
  }

  // Navigation from a blank start goes to an address made absolute
  // against the page the flow reached.
  Result<void, RecordError> make_navigation_absolute(const StepState& st, ResolvedAction& action) {
    if (launch_.target == "about:blank") {
      if (auto* nav = action.get<A::Navigate>(); nav && !names_an_address(nav->path)) {
        auto url = d_.current_url();
        if (url.ok() && url->find("://") != std::string::npos)
          nav->path = driver::absolute_url(nav->path, *url);
        else
          return err(RecordError(record_error::NoPage{st.intent}));
      }
    }
    return {};
  }

  // A screenshot taken on a surface is named for that surface.
  void name_screenshot_for_surface(ResolvedAction& action) const {
    if (surface_) {
      if (auto* shot = action.get<A::AssertScreenshot>()) shot->name = shot->name + "@" + *surface_;
    }
  }

  // Nothing when the element is on the screen; else a replan, asked for
  // once while the model may replan, or the step fails. The element is
  // waited for as the replay waits for it, for the step budget the trace
  // records as the step's wait: the action before may have loaded another
  // page, which the step after meets half-built, its body not yet parsed
  // while the scripts its head names are still loading (a form posted,
  // answered with a redirect to a page of an admin application).
  Result<std::optional<ReplanWanted>, RecordError> replan_if_missing(StepState& st, bool model_route,
                                                                    const driver::UiaSelector& selector,
                                                                    ResolvedAction& action, const HeldText* held,
                                                                    const HeldScope* held_scope) {
    bool exists = VS_TRY(wait_until_exists(d_, selector, Clock::now(), r_.settings.step_timeout_ms)
                             .map_err(RecordError::driver));
    // A healed step's caption found on a control of another kind than its
    // trace observed (a link bearing the caption a renamed button had) is
    // not its control: the control is looked for under its new caption,
    // and only when it is not found again does the step take the other
    // control, saying so.
    // An ordinal that now finds another control while the recorded one is
    // on the page under a caption of its own is followed to that control
    // likewise.
    const std::optional<std::string> other = exists && held ? other_kind(selector, *held) : std::nullopt;
    const bool moved = exists && !other && held && ordinal_moved(selector, *held);
    if (exists && !other && !moved) return std::optional<ReplanWanted>();
    if (held && take_renamed_control(action, *held, moved)) return std::optional<ReplanWanted>();
    if (!exists && held_scope && take_renamed_anchor(action, selector, *held_scope))
      return std::optional<ReplanWanted>();
    if (exists) {
      if (other) warn_of_other_kind(*held, *other);
      return std::optional<ReplanWanted>();
    }
    const std::string shown = trace::app_kind(current_app()).adapter == trace::Adapter::Web ? selector.web_display()
                                                                                             : selector.display();
    const std::string key = "missing:" + shown;
    if (may_replan(st, model_route, key)) {
      st.keys.insert(key);
      return std::optional<ReplanWanted>(
          ReplanWanted{"click on " + shown + " - that element is not on the current screen"});
    }
    if (blank_start()) return err(RecordError(record_error::NoPage{st.intent}));
    return err(RecordError(record_error::ElementNotFound{st.intent, shown}));
  }

  // Nothing when the page rejects no value; else a replan that lists the
  // rejected values, asked for once while replans remain, or the click is
  // refused.
  Result<std::optional<ReplanWanted>, RecordError> replan_if_rejected(StepState& st) {
    auto rejected = VS_TRY(rejected_fields(d_));
    if (rejected.empty()) return std::optional<ReplanWanted>();
    std::string key = "rejected:", listed;
    for (size_t i = 0; i < rejected.size(); ++i) {
      if (i) {
        key += ",";
        listed += "; ";
      }
      key += rejected[i].description;
      listed += rejected[i].description;
    }
    const bool fresh = st.keys.count(key) == 0;
    if (fresh)
      for (const RejectedField& f : rejected) st.rejected.insert(f.target);
    if (fresh && st.replans < kMaxReplans) {
      st.keys.insert(key);
      return std::optional<ReplanWanted>(ReplanWanted{
          "the page REJECTED these values, each with the rule it enforced: " + listed +
          ". Correct them - obeying those rules - and then repeat the action that leaves this screen"});
    }
    return err(RecordError::assertion_failed(
        st.intent, "the page to accept these values before the step leaves this screen",
        "it still rejects " + listed +
            ". The click was not recorded, because a click that walks away from a rejected form records a "
            "success the page refused to give"));
  }

  // Arms the dialog the action declares, if it declares one; nothing when
  // it does not.
  Result<std::optional<driver::DialogArm>, RecordError> arm_declared_dialog(const ResolvedAction& action) {
    std::optional<driver::DialogArm> armed;
    if (const auto* dialog = dialog_of(action); dialog && dialog->has_value()) {
      auto arm = grammar::dialog_arm(**dialog, secrets_);
      if (!arm.ok()) return err(missing_secret(arm.error()));
      VS_TRY_VOID(d_.arm_dialog(*arm).map_err(RecordError::driver));
      armed = std::move(*arm);
    }
    return armed;
  }

  // Performs the action through the driver; a replan it asks for is kept
  // under its key, so that it is asked for once.
  Result<std::optional<ReplanWanted>, RecordError> perform_action(StepState& st, bool model_route,
                                                                  const ResolvedAction& action) {
    PerformContext pctx{d_,
                        captures_,
                        secrets_,
                        launch_.target,
                        st.intent,
                        r_.settings.step_timeout_ms,
                        run_recorder_ ? &*run_recorder_ : nullptr,
                        leaks_.empty() ? nullptr : &corpus_,
                        [&](std::string_view key) { return may_replan(st, model_route, std::string(key)); },
                        [&](const A::AssertScreenshot& shot) -> Result<void, RecordError> {
                          return mint_baseline(d_, r_.trace_path, shot.name, shot.masks, spec_.redact);
                        },
                        &std::cerr,
                        &acted_at_};
    auto replan = VS_TRY(perform(pctx, action));
    if (replan) {
      st.keys.insert(replan->key);
      return std::optional<ReplanWanted>(ReplanWanted{replan->reason});
    }
    return std::optional<ReplanWanted>();
  }

  // The armed dialog must have opened as declared, and no other dialog may
  // have opened.
  Result<void, RecordError> check_dialogs(const StepState& st, const ResolvedAction& action, bool armed) {
    if (armed) {
      const auto& dialog = **dialog_of(action);
      auto expected = grammar::dialog_arm(dialog, secrets_);
      if (!expected.ok()) return err(missing_secret(expected.error()));
      if (auto mismatch = driver::verify_dialog(*expected, d_.take_fired_dialog()))
        return err(RecordError::step(st.intent, *mismatch));
    }
    if (auto unexpected = d_.take_unexpected_dialog())
      return err(RecordError::step(st.intent, "an unexpected dialog opened: " + unexpected->message));
    return {};
  }

  // Adds the action's summary to the step's; a step that keeps authoring
  // past the bound is a model looping.
  Result<void, RecordError> add_summary(StepState& st, const ResolvedAction& action) {
    st.summaries.push_back(action_summary(action));
    if (st.summaries.size() > kMaxStepActions)
      return err(RecordError::assertion_failed(
          st.intent, "one step to finish within " + std::to_string(kMaxStepActions) + " actions",
          "it kept authoring more; a step this long is a model looping"));
    return {};
  }

  // Appends the action's trace step with the driver's hints (those read
  // before the action, else read now) and without secret rungs, noting the
  // field it typed into or else a barrier between typings.
  Result<void, RecordError> append_step(const Queued& item, StepState& st, uint64_t number,
                                        const ResolvedAction& action,
                                        const std::optional<driver::UiaSelector>& selector,
                                        const std::optional<ElementHints>& hints) {
    trace::Step step = step_for(number, st.intent, st.app, action, r_.settings.step_timeout_ms);
    step.surface = surface_;
    step.guards = item.guards;
    if (item.repeat) step.repeat = *item.repeat;
    const size_t position = steps_.size();
    if (auto token = write_token(action))
      st.fields.emplace_back(position, *token);
    else if (action.kind() != K::SelectOptions && action.kind() != K::SetChecked)
      st.barriers.push_back(position);
    if (selector) {
      const ElementHints read = hints ? *hints : element_hints(*selector);
      enrich(step, *selector, read, checks_a_set(action));
      if (!checks_a_set(action)) warn_of_partial_match(action, read);
    }
    VS_TRY_VOID(leave_out_secret_rungs(step));
    steps_.push_back(std::move(step));
    live_.recorded_step();
    return {};
  }

  // A quoted text that named its element by only a part of the element's
  // text (its beginning) is said, with the whole text: another element may
  // have been meant, and the step acts on this one from now on.
  void warn_of_partial_match(const ResolvedAction& action, const ElementHints& hints) {
    if (!hints.text_match) return;
    if (*hints.text_match != trace::TextMatch::Prefix && *hints.text_match != trace::TextMatch::CaseFoldedPrefix)
      return;
    const grammar::Target* target = action.target();
    const grammar::target::Text* text = target ? text_of(*target) : nullptr;
    if (text == nullptr) return;
    std::string whole;
    if (hints.a11y) whole = hints.a11y->name;
    if (whole.empty() && hints.fingerprint && hints.fingerprint->label) whole = *hints.fingerprint->label;
    if (whole.empty() || whole == text->text) return;
    warn_on_step(fmt("\"{}\" matches only part of the element's whole text \"{}\"", {text->text, whole}));
  }

  ElementHints element_hints(const driver::UiaSelector& selector) {
    ElementHints out;
    if (selector.cell) {
      if (auto h = d_.cell_hints(selector); h.ok()) out.cell = std::move(*h);
    }
    if (auto h = d_.scope_hints(selector); h.ok()) out.scope = std::move(*h);
    if (auto h = d_.a11y_hint(selector); h.ok()) out.a11y = std::move(*h);
    if (auto h = d_.text_match(selector); h.ok()) out.text_match = *h;
    if (auto fp = d_.fingerprint(selector); fp.ok()) out.fingerprint = std::move(*fp);
    return out;
  }

  // A count is taken over every element the author's selector matches:
  // the accessibility rung names only the first of them, so a step that
  // checks a set gets none.
  static bool checks_a_set(const ResolvedAction& action) {
    if (action.kind() == K::AssertCount) return true;
    const auto* capture = action.get<A::Capture>();
    return capture && capture->count;
  }

  void enrich(trace::Step& step, const driver::UiaSelector& selector, const ElementHints& hints, bool over_set) {
    if (hints.cell) enrich_cell_hints(step, *hints.cell);
    if (hints.scope) enrich_scope_hints(step, *hints.scope);
    if (hints.a11y && !over_set) enrich_a11y_hint(step, *hints.a11y);
    if (hints.text_match) enrich_text_match(step, *hints.text_match);
    if (auto seen = observed(hints.fingerprint, resolved_)) step.observed = std::move(*seen);
  }

  bool holds_secret(std::string_view text) const {
    return secrets_.occurs_in(text) || spec_values_.occurs_in(text);
  }

  // Rungs that would store a resolved secret value are left out of the
  // ladder; the others carry the step. A step that had rungs and has none
  // left cannot be recorded.
  Result<void, RecordError> leave_out_secret_rungs(trace::Step& step) const {
    const bool had_rungs = !step.selectors.empty();
    drop_secret_rungs(step, [this](std::string_view t) { return holds_secret(t); });
    if (had_rungs && step.selectors.empty())
      return err(RecordError::step(step.intent, std::string(kNamedOnlyBySecret)));
    return {};
  }

  // The last look before the trace is written, with every value the
  // recording resolved by now (a page may have shown a value before the
  // step that resolved it): rungs that hold one are left out as above, and
  // any other text that holds one is masked. An agent block's stored
  // conversation is replayed byte for byte and stays as it was recorded.
  Result<void, RecordError> keep_secrets_out_of_steps() {
    const std::vector<NamedSecret> named = named_secrets();
    for (trace::Step& step : steps_) {
      if (holds_agent_conversation(step)) continue;
      VS_TRY_VOID(leave_out_secret_rungs(step));
      // A secret's value in a field replay resolves references in is
      // written back as its reference; what is left is masked below.
      auto referred = refer_secrets(step, named);
      if (!referred.ok()) {
        const SecretInLiteralField& f = referred.error();
        return err(RecordError::step(
            step.intent, "`" + f.field + "` holds the value of ${" + f.name +
                             "}, and a trace never stores a secret; this field is compared as written, so write "
                             "the expected value without the secret"));
      }
      step = std::move(*referred);
      json::Value value = trace::step_value(step);
      json::Value scrubbed = secrets_.scrub_value(spec_values_.scrub_value(value));
      if (scrubbed == value) continue;
      auto back = trace::step_from_value(scrubbed);
      if (!back.ok()) return err(RecordError(record_error::Serialization{back.error()}));
      step = std::move(*back);
    }
    return {};
  }

  Result<void, RecordError> end_spec_step(StepState& st) {
    // Of repeated typing into a field the page rejected, only the last
    // entry stays unless something else happened in between.
    for (const std::string& target : st.rejected) {
      if (target.find("nth-of-type") != std::string::npos) continue;
      std::vector<size_t> positions;
      for (const auto& [pos, token] : st.fields)
        if (token == target) positions.push_back(pos);
      if (positions.size() < 2) continue;
      const size_t last = positions.back();
      for (size_t i = 0; i + 1 < positions.size(); ++i) {
        const size_t p = positions[i];
        const bool barrier = std::any_of(st.barriers.begin(), st.barriers.end(),
                                         [&](size_t b) { return b > p && b < last; });
        if (!barrier) superseded_.insert(p);
      }
    }
    if (trace::app_kind(flow_kind()).output == trace::AppKind::Output::SurfaceText && !leaks_.empty()) {
      std::string text = VS_TRY(d_.surface_text().map_err(RecordError::driver));
      corpus_.push_back(trace::CorpusEntry{"the surface text at a step boundary", std::move(text)});
    }
    live_.finish("PASS");
    return {};
  }

  // ---- the end ----

  // Every value the recording resolved from a `${NAME}`, with its name,
  // longest first.
  std::vector<NamedSecret> named_secrets() const {
    std::vector<NamedSecret> named;
    for (const trace::SecretSet* set : {static_cast<const trace::SecretSet*>(&secrets_), &spec_values_})
      for (auto& [value, name] : set->named_values()) {
        const bool seen = std::any_of(named.begin(), named.end(), [&](const NamedSecret& n) { return n.value == value; });
        if (!seen) named.push_back(NamedSecret{std::move(value), std::move(name)});
      }
    std::stable_sort(named.begin(), named.end(),
                     [](const NamedSecret& a, const NamedSecret& b) { return a.value.size() > b.value.size(); });
    return named;
  }

  Result<RecordSummary, RecordError> finish() {
    std::optional<evidence::Recording> recording;
    if (run_recorder_) {
      recording = std::move(*run_recorder_).finish_with_driver(d_);
      run_recorder_.reset();
    }
    if (recording) stamp_spans(steps_, *recording);
    drop_superseded(steps_, superseded_);
    VS_TRY_VOID(scan_for_leaks(leaks_, corpus_, secrets_));
    VS_TRY_VOID(keep_secrets_out_of_steps());
    HeaderFacts facts;
    facts.trace_id = trace_id_;
    facts.launch = launch_;
    facts.geometry = geometry_;
    facts.surface_geometry = surface_geometry_;
    facts.screen = screen_;
    if (recording) facts.recording = recording_ref(folder_, *recording);
    if (model_used_ && r_.client) facts.model = r_.client->identity();
    const trace::Header header = build_header(spec_, facts);
    const uint64_t written = VS_TRY(write_trace(r_.trace_path, header, steps_));
    RecordSummary summary;
    summary.trace_path = r_.trace_path;
    summary.steps = written;
    summary.reused_steps = cursor_ ? cursor_->reused() : 0;
    summary.routing = routing_;
    return summary;
  }

  const RecordRequest& r_;
  const flow::FlowSpec& spec_;
  driver::AppDriver& d_;
  LiveSteps& live_;
  trace::SecretSet& secrets_;
  StepQueue queue_;

  std::optional<ReuseCursor> cursor_;
  std::vector<HeldText> held_;
  std::vector<HeldScope> held_scopes_;
  std::vector<trace::LeakAssertion> leaks_;
  std::vector<std::string> resolved_;
  // The values of the spec's `${NAME}` references, resolved or not yet.
  trace::SecretSet spec_values_;
  driver::AppTarget launch_;
  trace::CaptureMap captures_;
  std::string trace_id_;
  std::string folder_;
  std::optional<evidence::FrameRecorder> run_recorder_;
  std::optional<trace::WindowGeometry> geometry_;
  // When the launch or the last action that acted on the application ended.
  std::optional<Instant> acted_at_;
  driver::ScreenSize screen_;
  std::vector<trace::Step> steps_;
  std::vector<StepAuthoringDiagnostic> routing_;
  std::vector<std::string> completed_;
  bool model_used_ = false;
  std::optional<std::string> surface_;
  std::set<std::string> visited_;
  std::map<std::string, trace::WindowGeometry> surface_geometry_;
  trace::Corpus corpus_;
  std::set<size_t> superseded_;
};

}  // namespace

Result<RecordSummary, RecordError> record_steps(const RecordRequest& request, LiveSteps& live) {
  trace::SecretSet own;
  trace::SecretSet& secrets = request.secrets ? *request.secrets : own;
  Recording recording(request, live, secrets);
  return recording.run();
}

Result<RecordSummary, RecordError> record_with_reuse_and_options(const RecordRequest& given) {
  // The live lines mask what the recording resolves.
  trace::SecretSet own;
  RecordRequest request = given;
  if (!request.secrets) request.secrets = &own;
  LiveSteps live(request.settings.progress, request.secrets);
  auto result = record_steps(request, live);
  if (!result.ok()) live.finish("FAIL");
  return result;
}

namespace {

Result<RecordSummary, RecordError> record_from_setup(const flow::FlowSpec& spec, driver::AppDriver& driver,
                                                     const std::string& trace_path, Author author,
                                                     const std::vector<trace::Step>* reuse, RecordingOptions options,
                                                     const RecordSetup& setup, trace::SecretSet* secrets) {
  auto client = model::HttpModelClient::from_env_result(setup.env);
  if (!client.ok()) return err(RecordError::agent(client.error()));
  RecordRequest request{spec,    driver,         trace_path, author, options, client->get(), reuse, secrets,
                        setup.settings, nullptr};
  return record_with_reuse_and_options(request);
}

}  // namespace

Result<RecordSummary, RecordError> record_with_author_and_options(const flow::FlowSpec& spec,
                                                                  driver::AppDriver& driver,
                                                                  const std::string& trace_path, Author author,
                                                                  RecordingOptions options, const RecordSetup& setup,
                                                                  trace::SecretSet* secrets) {
  return record_from_setup(spec, driver, trace_path, author, nullptr, options, setup, secrets);
}

Result<RecordSummary, RecordError> record_incremental_with_options(
    const flow::FlowSpec& spec, driver::AppDriver& driver, const std::string& trace_path, Author author,
    const std::vector<trace::Step>& old_steps, RecordingOptions options, const RecordSetup& setup,
    trace::SecretSet* secrets) {
  return record_from_setup(spec, driver, trace_path, author, &old_steps, options, setup, secrets);
}

}  // namespace vs::recorder
