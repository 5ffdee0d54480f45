// The replay run loop: set-up, the work queue with surfaces, guards and
// repeat loops, and the end of a run (leak scan, exports, recording).
#include "replay/engine.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/end_signal.h"
#include "base/format.h"
#include "driver/basic_drivers.h"
#include "driver/records.h"
#include "driver/verdicts.h"
#include "evidence/redaction.h"
#include "replay/steps.h"
#include "report/report_files.h"
#include "trace/app_kind.h"
#include "trace/header.h"
#include "trace/paths.h"
#include "trace/refs.h"

namespace vs::replay {

namespace {

using Clock = std::chrono::steady_clock;
using report::StepResult;

// How long a launch may take, unless the run's step budget is longer.
constexpr std::chrono::milliseconds kLaunchBudget{15000};

// The launch's limit: the run's step budget when that is longer than
// kLaunchBudget (a driver may wait longer still for a page load).
std::chrono::milliseconds launch_budget(const driver::RunContext& context) {
  // Far beyond any real wait, and safe from overflow in clock arithmetic.
  constexpr uint64_t kLongestMs = uint64_t{1} << 40;
  const uint64_t step_ms = std::min(context.step_timeout_ms.value_or(0), kLongestMs);
  return std::max(kLaunchBudget, std::chrono::milliseconds(static_cast<int64_t>(step_ms)));
}

// Corpus label of the surface text read after a passed step.
constexpr std::string_view kSurfaceLabel = "the surface text at a step boundary";

// Whole milliseconds since `start`, truncated.
uint64_t ms_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Perform the step at `idx`; `pass` is 1 for the first performance.
struct StepWork {
  size_t idx = 0;
  uint32_t pass = 1;
};
// Judge the loop condition of the step at `until` after pass `pass` of the
// loop whose steps are `body` (pass 0: before the first pass).
struct RepeatWork {
  std::vector<size_t> body;
  size_t until = 0;
  uint32_t pass = 0;
};
using Work = std::variant<StepWork, RepeatWork>;

// The launch target and window title the header's app kind calls for,
// references resolved.
Result<driver::AppTarget, ReplayError> app_target(const trace::AppInfo& app, trace::SecretSet& secrets) {
  std::string target;
  std::string title;
  const std::string& kind = app.name;
  const trace::AppKind& row = trace::app_kind(kind);
  using Launch = trace::AppKind::Launch;
  switch (row.launch) {
    case Launch::Page:
      if (!app.url) return err(ReplayError::unknown_app("web trace without url"));
      target = *app.url;
      break;
    case Launch::Connection:
      target = app.url.value_or("");
      title = std::string(row.title);
      break;
    // Nothing to launch by name.
    case Launch::Nothing:
    case Launch::Surfaces: break;
    case Launch::Attach:
      if (!app.window_title) return err(ReplayError::unknown_app("vision trace without window title"));
      title = *app.window_title;
      break;
    case Launch::Command:
      if (!app.command) return err(ReplayError::unknown_app("windows trace without a command"));
      if (!app.window_title) return err(ReplayError::unknown_app("windows trace without a window title"));
      target = *app.command;
      title = *app.window_title;
      break;
    case Launch::Program:
      target = std::string(row.program);
      title = std::string(row.title);
      break;
    // A kind the table does not know has nothing to launch by name: the
    // driver chosen for it (the placeholder) answers the launch with its
    // platform refusal.
    case Launch::Unknown: break;
    // An agent trace is replayed by the agent road, never here.
    case Launch::Harness: return err(ReplayError::unknown_app(kind));
  }
  // `${NAME}` only, in one pass; a `${captured.NAME}` has nothing to stand
  // for before the first step and passes through as written.
  std::string resolved_target =
      VS_TRY(trace::resolve_refs(target, secrets).map_err(ReplayError::from_missing_secret));
  std::string resolved_title = VS_TRY(trace::resolve_refs(title, secrets).map_err(ReplayError::from_missing_secret));
  return driver::AppTarget{std::move(resolved_target), std::move(resolved_title)};
}

// Stages the header's session, mocks and browser settings on the driver.
Result<void, ReplayError> stage_setup(const trace::Header& header, driver::AppDriver& driver,
                                      trace::SecretSet& secrets) {
  if (header.session) {
    auto resolved = VS_TRY(header.session->resolved(secrets).map_err(ReplayError::from_missing_secret));
    VS_TRY_VOID(driver.stage_session(driver::WebSession::from_resolved(resolved)).map_err(ReplayError::from_driver));
  }
  if (!header.mock.empty()) {
    std::vector<driver::WebMock> mocks;
    mocks.reserve(header.mock.size());
    for (const auto& rule : header.mock)
      mocks.push_back(driver::WebMock::from_rule_parts(rule.url_contains, rule.method, rule.status,
                                                       rule.content_type, rule.body));
    VS_TRY_VOID(driver.stage_mocks(std::move(mocks)).map_err(ReplayError::from_driver));
  }
  if (header.browser) {
    const trace::BrowserSetup& b = *header.browser;
    const bool any = b.viewport || b.user_agent || !b.args.empty() || b.clock || b.random || b.downloads_dir;
    if (any) {
      std::optional<std::string> downloads =
          VS_TRY(trace::resolve_downloads_dir(b.downloads_dir, secrets).map_err(ReplayError::from_missing_secret));
      std::optional<driver::WebClock> clock;
      if (b.clock) clock = driver::web_clock(*b.clock);
      std::optional<uint32_t> seed;
      if (b.random) seed = b.random->seed;
      auto config = driver::WebBrowserConfig::from_setup_parts(b.viewport, b.user_agent, b.args, std::move(clock),
                                                               seed, std::move(downloads));
      VS_TRY_VOID(driver.stage_browser(std::move(config)).map_err(ReplayError::from_driver));
    }
  }
  return {};
}

Result<void, ReplayError> set_geometry(driver::AppDriver& driver, const trace::WindowGeometry& g) {
  return driver.set_window_geometry(g.width, g.height, driver::WindowPosition{g.x, g.y})
      .map_err(ReplayError::from_driver);
}

// One run: the state of the set-up, the queue and the end.
class Run {
 public:
  Run(const RunRequest& request, LoadedTrace trace, Path run_dir, driver::AppTarget target,
      std::vector<evidence::RedactionRule> redaction, std::optional<evidence::FrameRecorder> recorder)
      : steps_(std::move(trace.steps)),
        header_(std::move(trace.header)),
        driver_(request.driver),
        scan_(request.scan),
        exports_(request.exports),
        progress_(request.progress),
        secrets_(*request.context.secrets),
        run_dir_(std::move(run_dir)),
        launch_budget_(launch_budget(request.context)),
        app_url_(std::move(target.target)),
        window_title_(std::move(target.window_title)),
        visual_{trace::baselines_dir(request.trace_path), run_dir_, std::move(redaction)},
        recorder_(std::move(recorder)) {}

  Result<RunOutcome, ReplayError> execute() {
    clock_start_ = Clock::now();
    results_.reserve(steps_.size());
    scan_surface_ = !scan_.empty() && trace::app_kind(header_.app.name).output == trace::AppKind::Output::SurfaceText;
    for (size_t i = 0; i < steps_.size(); ++i) queue_.push_back(StepWork{i, 1});
    if (auto launched = launch(); !launched) {
      // Interrupted while the application started (the browser shut down
      // under its first load): the run stopped before its first step.
      if (end_signal() != 0) take_front_as_under_way();
      return err(stopped(std::move(launched).error()));
    }

    while (!queue_.empty()) {
      // The end signal stops the run before its next item, which is the
      // one it interrupted.
      if (const int sig = failed_ ? 0 : end_signal()) {
        take_front_as_under_way();
        return err(stopped(ReplayError::interrupted(sig)));
      }
      Work work = std::move(queue_.front());
      queue_.pop_front();
      Result<void, ReplayError> done;
      if (auto* step = std::get_if<StepWork>(&work)) {
        done = handle_step(*step);
      } else {
        done = handle_repeat(std::move(std::get<RepeatWork>(work)));
      }
      if (!done) return err(stopped(std::move(done).error()));
    }
    return finish();
  }

  // The run stopped by the end signal `sig` before it began: its first item
  // is the one interrupted.
  ReplayError interrupted_before_start(int sig) {
    clock_start_ = Clock::now();
    for (size_t i = 0; i < steps_.size(); ++i) queue_.push_back(StepWork{i, 1});
    take_front_as_under_way();
    return stopped(ReplayError::interrupted(sig));
  }

 private:
  const trace::Step& step_at(size_t idx) const { return steps_[idx]; }

  // Launches the application (a multi-surface run launches each surface at
  // its first activation) and sets the window's geometry.
  Result<void, ReplayError> launch() {
    if (trace::app_kind(header_.app.name).launch != trace::AppKind::Launch::Surfaces)
      VS_TRY_VOID(driver_.launch(app_url_, window_title_, launch_budget_).map_err(ReplayError::from_driver));
    acted_at_ = Clock::now();
    if (header_.app.geometry) VS_TRY_VOID(set_geometry(driver_, *header_.app.geometry));
    return {};
  }

  // Tells the callback, then appends. The callback only observes: whatever
  // it throws is dropped so that it cannot end the run. A result ends the
  // item under way.
  void emit(StepResult result) {
    under_way_.reset();
    if (progress_) {
      try {
        progress_(result);
      } catch (...) {
      }
    }
    results_.push_back(std::move(result));
  }

  static void finalise_id(StepResult& result, uint32_t pass) {
    if (pass > 1) result.id += "." + std::to_string(pass);
  }

  uint64_t now_ms() const { return ms_since(clock_start_); }

  void begin_item(std::string id, std::string intent) {
    under_way_ = UnderWay{std::move(id), std::move(intent), now_ms(), Clock::now()};
  }

  // The item at the front of the queue, when the run stops before it, is
  // the one the stop interrupted.
  void take_front_as_under_way() {
    if (queue_.empty()) return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    if (const auto* item = std::get_if<StepWork>(&work)) {
      const trace::Step& step = step_at(item->idx);
      begin_item(pass_id(step.id, item->pass), step.intent);
    } else {
      const trace::Step& until = step_at(std::get<RepeatWork>(work).until);
      begin_item(until.id, fmt("repeat until {}", {until.repeat->condition}));
    }
  }

  static std::string pass_id(const std::string& id, uint32_t pass) {
    return pass > 1 ? id + "." + std::to_string(pass) : id;
  }

  // The error that ends the run, with the report of what ran when the run
  // had begun its steps: the results so far, the item under way errored
  // with the error's text, and every step left skipped as not run. When the
  // process is being ended by a signal, that is what stopped the run,
  // whatever failure the browser's shutdown caused under the step.
  ReplayError stopped(ReplayError e) {
    if (const int sig = end_signal(); sig != 0 && e.kind != ReplayError::Kind::Interrupted)
      e = ReplayError::interrupted(sig);
    if (!under_way_ && results_.empty()) return e;
    if (under_way_) {
      StepResult r;
      r.id = under_way_->id;
      r.intent = under_way_->intent;
      r.status = report::StepStatus::Errored;
      r.detail = secrets_.scrub(e.text());
      r.cause = report::DetailCause::plain();
      r.started_ms = under_way_->started_ms;
      r.duration_ms = ms_since(under_way_->start);
      emit(std::move(r));
    }
    failed_ = true;
    skip_detail_ = report::kNotRun;
    while (!queue_.empty()) {
      Work work = std::move(queue_.front());
      queue_.pop_front();
      // Once failed, a step only makes its skip (a loop item is dropped).
      if (const auto* item = std::get_if<StepWork>(&work)) (void)handle_step(*item);
    }
    report::RunReport partial;
    partial.name = header_.spec ? header_.spec->name : header_.app.name;
    partial.trace_id = header_.trace_id;
    partial.passed = false;
    for (const auto& r : results_) partial.degraded = partial.degraded || r.degraded;
    partial.steps = std::move(results_);
    partial.duration_ms = now_ms();
    e.partial = std::move(partial);
    return e;
  }

  Result<bool, ReplayError> reading_holds(const json::Value& expect, const std::vector<trace::Selector>& selectors) {
    trace::Assertion assertion = trace::assertion::ElementState{
        expect, selectors.empty() ? std::nullopt : std::optional<uint64_t>(0)};
    std::vector<std::pair<std::string, std::string>> scratch;
    return !VS_TRY(check_assertion(driver_, assertion, selectors, captures_, corpus_, scratch, secrets_))
                .failure.has_value();
  }

  // The condition text of the first guard that does not hold; none when all
  // hold. Verdicts are remembered by guard id.
  Result<std::optional<std::string>, ReplayError> failed_guard(const std::vector<trace::Guard>& guards) {
    for (const auto& guard : guards) {
      auto memo = guard_memo_.find(guard.id);
      bool held = false;
      if (memo != guard_memo_.end()) {
        held = memo->second;
      } else {
        held = VS_TRY(reading_holds(guard.expect, guard.selectors));
        guard_memo_[guard.id] = held;
      }
      if (!held) return std::optional<std::string>(guard.condition);
    }
    return std::optional<std::string>{};
  }

  // Replaces the recorded passes of the loop that begins at `idx` by one
  // loop item.
  void set_up_loop(size_t idx) {
    const std::string& id = step_at(idx).repeat->id;
    auto carries = [&](size_t i) { return steps_[i].repeat && steps_[i].repeat->id == id; };
    std::map<uint32_t, std::vector<size_t>> by_pass;
    for (size_t i = idx; i < steps_.size() && carries(i); ++i) by_pass[steps_[i].repeat->pass].push_back(i);
    // The largest recorded pass is the body; of equal ones the lowest pass.
    const std::vector<size_t>* body = nullptr;
    for (const auto& [pass, indices] : by_pass)
      if (!body || indices.size() > body->size()) body = &indices;
    while (!queue_.empty()) {
      const auto* front = std::get_if<StepWork>(&queue_.front());
      if (!front || !carries(front->idx)) break;
      queue_.pop_front();
    }
    queue_.push_front(RepeatWork{*body, idx, 0});
  }

  Result<void, ReplayError> handle_step(const StepWork& work) {
    const trace::Step& step = step_at(work.idx);
    if (step.repeat && !seen_repeats_.count(step.repeat->id)) {
      seen_repeats_.insert(step.repeat->id);
      set_up_loop(work.idx);
      return {};
    }
    if (failed_) {
      StepResult skipped = StepResult::skipped(step);
      skipped.detail = std::string(skip_detail_);
      finalise_id(skipped, work.pass);
      emit(std::move(skipped));
      return {};
    }
    begin_item(pass_id(step.id, work.pass), step.intent);
    if (step.surface) VS_TRY_VOID(enter_surface(*step.surface));

    auto unmet = VS_TRY(failed_guard(step.guards));
    if (unmet) {
      StepResult skipped = StepResult::skipped_with_reason(step.id, step.intent,
                                                           fmt("`when: {}` did not hold", {*unmet}), secrets_);
      skipped.cause = report::DetailCause::plain();
      finalise_id(skipped, work.pass);
      emit(std::move(skipped));
      return {};
    }

    if (recorder_) recorder_->step_started(driver_, step.id);
    const Clock::time_point step_start = Clock::now();
    const uint64_t started_ms = now_ms();
    StepContext ctx{driver_, app_url_, visual_, captures_, corpus_, recorder_ ? &*recorder_ : nullptr, secrets_,
                    acted_at_};
    StepOutcome outcome = VS_TRY(execute_step(ctx, step));
    // The texts a step observed are kept for the leak scan alone: without
    // one, a long run would hold every response body it was answered.
    if (scan_.empty()) corpus_.clear();
    // A step that failed while the process was being ended failed because
    // of it (the browser shut down under it): the run was interrupted.
    if (outcome.failure) {
      if (const int sig = end_signal()) return err(ReplayError::interrupted(sig));
    }
    if (acts_on_application(step.action.kind)) acted_at_ = Clock::now();
    const uint64_t duration_ms = ms_since(step_start);
    if (recorder_) recorder_->step_finished(driver_);

    if (!outcome.failure && scan_surface_) {
      std::string text = VS_TRY(driver_.surface_text().map_err(ReplayError::from_driver));
      corpus_.push_back(trace::CorpusEntry{std::string(kSurfaceLabel), std::move(text)});
    }

    StepResult result = [&] {
      if (!outcome.failure) return StepResult::passed(step, started_ms, duration_ms);
      failed_ = true;
      std::string message =
          augment_failure(driver_, step.selectors, run_dir_, *outcome.failure, outcome.failure_kind, secrets_,
                          step.observed && step.observed->fingerprint ? &*step.observed->fingerprint : nullptr);
      StepResult failed = StepResult::failed(step, started_ms, duration_ms, message, secrets_);
      failed.cause = std::move(outcome.cause);
      // With evidence appended the detail is no longer the missing-secret
      // report alone.
      if (failed.cause.code == report::DetailCode::MissingSecret && message != secrets_.scrub(*outcome.failure))
        failed.cause = report::DetailCause::plain();
      return failed;
    }();
    if (outcome.selector_tier) result.selector_tier = std::string(trace::tier_name(*outcome.selector_tier));
    result.degraded = outcome.degraded;
    finalise_id(result, work.pass);
    emit(std::move(result));
    return {};
  }

  Result<void, ReplayError> enter_surface(const std::string& name) {
    if (current_surface_ == name) return {};
    VS_TRY_VOID(driver_.activate_surface(name, captures_).map_err(ReplayError::from_driver));
    if (visited_.insert(name).second) {
      auto app = header_.apps.find(name);
      if (app != header_.apps.end() && app->second.geometry)
        VS_TRY_VOID(set_geometry(driver_, *app->second.geometry));
    }
    current_surface_ = name;
    return {};
  }

  Result<void, ReplayError> handle_repeat(RepeatWork work) {
    if (failed_) return {};
    const trace::Step& until = step_at(work.until);
    const trace::Repeat& marker = *until.repeat;
    begin_item(until.id, fmt("repeat until {}", {marker.condition}));
    const bool held = VS_TRY(reading_holds(marker.expect, marker.selectors));
    // Only a loop that fails leaves a result of its own.
    under_way_.reset();
    if (held) {
      if (work.pass == 0) {
        const std::string reason = fmt("`repeat until {}` already held", {marker.condition});
        for (size_t idx : work.body) {
          StepResult skipped = StepResult::skipped_with_reason(step_at(idx).id, step_at(idx).intent, reason, secrets_);
          skipped.cause = report::DetailCause::plain();
          emit(std::move(skipped));
        }
      }
      return {};
    }
    if (work.pass < marker.max) {
      // The next pass judges the body's guards afresh.
      for (size_t idx : work.body)
        for (const auto& guard : step_at(idx).guards) guard_memo_.erase(guard.id);
      const uint32_t next = work.pass + 1;
      queue_.push_front(RepeatWork{work.body, work.until, next});
      for (auto it = work.body.rbegin(); it != work.body.rend(); ++it) queue_.push_front(StepWork{*it, next});
      return {};
    }
    StepResult result =
        StepResult::failed(until, now_ms(), 0,
                           fmt("`{}` did not hold within {} passes", {marker.condition, std::to_string(marker.max)}),
                           secrets_);
    result.intent = fmt("repeat until {}", {marker.condition});
    result.cause = report::DetailCause::plain();
    failed_ = true;
    emit(std::move(result));
    return {};
  }

  // A failed result of the run's end (leak scan, exports); the callback is
  // not told about it.
  void append_end_failure(std::string id, std::string intent, const std::string& text, report::DetailCause cause) {
    StepResult r;
    r.id = std::move(id);
    r.intent = std::move(intent);
    r.status = report::StepStatus::Failed;
    r.detail = secrets_.scrub(text);
    r.cause = std::move(cause);
    r.started_ms = now_ms();
    results_.push_back(std::move(r));
  }

  Result<RunOutcome, ReplayError> finish() {
    const std::string& kind = header_.app.name;
    if (!scan_.empty() && !failed_) {
      std::optional<std::string> leak;
      report::DetailCause cause = report::DetailCause::plain();
      if (!trace::has_readable_corpus(kind)) {
        cause = report::DetailCause::cannot_certify();
        leak = fmt(
            "assert_no_secret_leak cannot certify on an `app: {}` flow: this flow kind exposes no readable "
            "output corpus to scan (surface text or assert_api response bodies); a control that cannot be "
            "checked is refused, not vacuously passed",
            {kind});
      } else {
        leak = trace::scan_corpus(scan_, corpus_, secrets_);
      }
      if (leak) {
        append_end_failure("secret-leak-scan", "assert_no_secret_leak", *leak, std::move(cause));
        failed_ = true;
      }
    }

    std::vector<std::pair<std::string, std::string>> resolved;
    if (!exports_.empty() && !failed_) {
      bool any_failed = false;
      for (const auto& [name, tmpl] : exports_) {
        // Captures and secrets in one pass over the template.
        auto value = trace::expand_refs(tmpl, captures_, secrets_);
        if (value) {
          resolved.emplace_back(name, std::move(*value));
        } else {
          const auto* missing = std::get_if<trace::MissingSecret>(&value.error());
          append_end_failure("exports", fmt("export {}", {name}), trace::ref_error_text(value.error()),
                             missing ? report::DetailCause::missing_secret(missing->name)
                                     : report::DetailCause::plain());
          any_failed = true;
        }
      }
      if (any_failed) {
        resolved.clear();
        failed_ = true;
      }
    }

    report::RunReport report;
    report.name = header_.spec ? header_.spec->name : kind;
    report.trace_id = header_.trace_id;
    report.passed = !failed_ && !results_.empty();
    for (const auto& r : results_) report.degraded = report.degraded || r.degraded;
    report.steps = std::move(results_);
    report.duration_ms = now_ms();
    if (recorder_) {
      report.recording = std::move(*recorder_).finish_with_driver(driver_);
      recorder_.reset();
    }
    return RunOutcome{std::move(report), run_dir_, std::move(resolved)};
  }

  std::vector<trace::Step> steps_;
  trace::Header header_;
  driver::AppDriver& driver_;
  const SecretScan& scan_;
  const std::map<std::string, std::string>& exports_;
  const ProgressFn& progress_;
  trace::SecretSet& secrets_;
  Path run_dir_;
  std::chrono::milliseconds launch_budget_;
  std::string app_url_;
  std::string window_title_;
  VisualPaths visual_;
  std::optional<evidence::FrameRecorder> recorder_;

  Clock::time_point clock_start_;
  std::vector<StepResult> results_;
  trace::CaptureMap captures_;
  trace::Corpus corpus_;
  bool scan_surface_ = false;
  std::set<std::string> visited_;
  std::optional<std::string> current_surface_;
  std::map<std::string, bool> guard_memo_;
  // When the launch or the last step that acted on the application ended.
  std::optional<Clock::time_point> acted_at_;
  std::deque<Work> queue_;
  std::set<std::string> seen_repeats_;
  bool failed_ = false;
  // The detail of the steps skipped once the run has failed.
  std::string_view skip_detail_ = report::kPreviousStepFailed;
  // The step (or loop condition) being performed: what an error that ends
  // the run is reported against.
  struct UnderWay {
    std::string id;
    std::string intent;
    uint64_t started_ms = 0;
    Clock::time_point start;
  };
  std::optional<UnderWay> under_way_;
};

Result<RunOutcome, ReplayError> run_once(const RunRequest& request) {
  LoadedTrace trace = VS_TRY(load_trace(request.trace_path.str()));

  // A fresh directory per run, never shared with a concurrent replay.
  Path run_dir = VS_TRY(report::create_run_dir(request.trace_path).map_err([](report::RunDirError e) {
    return ReplayError::io(e.path.display(), std::move(e.error));
  }));

  // Evidence never stops a run: unreadable rules or a recorder that cannot
  // start only mean no recording. The rules also mask the pictures a
  // screenshot check leaves; unreadable ones mask nothing there.
  auto rules = evidence::rules_from_header(trace.header.redaction);
  std::vector<evidence::RedactionRule> redaction = rules ? std::move(*rules) : std::vector<evidence::RedactionRule>{};
  std::optional<evidence::FrameRecorder> recorder;
  if (request.recording.detail != evidence::RecordingDetail::Off && rules) {
    auto started = evidence::FrameRecorder::with_options(run_dir, redaction, request.recording);
    if (started) recorder.emplace(std::move(*started));
  }

  // An error from here on names the run directory, where the caller keeps
  // the errored run's records.
  auto in_run_dir = [&run_dir](ReplayError e) {
    e.run_dir = run_dir;
    return e;
  };
  trace::SecretSet& secrets = *request.context.secrets;
  driver::AppTarget target = VS_TRY(app_target(trace.header.app, secrets).map_err(in_run_dir));
  VS_TRY_VOID(stage_setup(trace.header, request.driver, secrets).map_err(in_run_dir));

  Run run(request, std::move(trace), run_dir, std::move(target), std::move(redaction), std::move(recorder));
  return run.execute().map_err(in_run_dir);
}

}  // namespace

Result<std::optional<report::RunReport>, ReplayError> interrupted_run_report(const Path& trace_path, int sig,
                                                                             const driver::RunContext& context) {
  LoadedTrace trace = VS_TRY(load_trace(trace_path.str()));
  // Nothing is launched or performed: the driver and the paths stand in.
  driver::NoOpDriver idle;
  const RunRequest request{.trace_path = trace_path, .driver = idle, .context = context};
  Run run(request, std::move(trace), trace::spec_dir(trace_path), driver::AppTarget{}, {}, std::nullopt);
  return std::move(run.interrupted_before_start(sig).partial);
}

Result<RunOutcome, ReplayError> run_trace(const RunRequest& request) {
  auto outcome = run_once(request);
  if (!outcome) {
    // Driver texts may quote resolved values (a URL, a typed text).
    ReplayError& e = outcome.error();
    const trace::SecretSet& secrets = *request.context.secrets;
    if (e.kind == ReplayError::Kind::Driver || e.kind == ReplayError::Kind::UnknownApp ||
        e.kind == ReplayError::Kind::Io)
      secrets.scrub_in_place(e.detail);
    if (e.driver_error) secrets.scrub_in_place(e.driver_error->message);
  }
  return outcome;
}

}  // namespace vs::replay
