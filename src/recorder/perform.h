// Performing one authored action against the live application while
// recording, so that the trace keeps only what really worked: the driver
// operations of each action kind, the references filled in just for the
// driver call, and the checks judged as replay will judge them, polled every
// 250 ms until they hold or their timeout has passed.
//
// References: `${captured.NAME}` and `${NAME}` are filled in one pass over
// the action's text (inserted values are never scanned again); the action
// itself is never changed, so the trace step encoded from it afterwards
// keeps its references. Every secret value resolved joins the recording's
// secret set.
//
// Contract: runs on the recording thread and calls the driver from that
// thread only; waits by sleeping it. Every wait ends at its deadline: the
// action's `timeout_ms` for checks, the step budget for a click's
// receives-events wait, the action's own timeout for a download. A failure
// ends the recording: nothing performed is undone. The context's references
// must outlive the call; `perform` writes only to the capture map, the
// secret set, the leak corpus and the warning stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "driver/app_driver.h"
#include "evidence/frame_recorder.h"
#include "grammar/resolved.h"
#include "recorder/results.h"
#include "trace/leak_scan.h"
#include "trace/refs.h"

namespace vs::recorder {

// What one recording lends `perform`.
struct PerformContext {
  driver::AppDriver& driver;
  // Captures remembered so far; a capture action adds to it.
  trace::CaptureMap& captures;
  // The recording's resolved secret values.
  trace::SecretSet& secrets;
  // The address the flow was launched at ("about:blank" without a url).
  std::string launch_target;
  // The step's intent, named in every failure.
  std::string intent;
  // The wait budget of a click's receives-events wait.
  uint64_t step_timeout_ms = 0;
  // Draws the pointer into the recorded frames; null without frames.
  evidence::FrameRecorder* run_recorder = nullptr;
  // The texts a leak assertion will scan, as (source, text); null when the
  // flow asserts no leak.
  trace::Corpus* leak_corpus = nullptr;
  // Whether the step may be planned again under this re-plan key (the model
  // route below its re-plan limit, a key not used before); null: never.
  std::function<bool(std::string_view key)> may_replan;
  // Mints the visual baseline of a screenshot check; null: the recording
  // cannot mint baselines and the check fails as a message error.
  std::function<Result<void, RecordError>(const grammar::action::AssertScreenshot&)> mint_baseline;
  // Where the one-line warnings of checks that held go (standard error).
  std::ostream* warnings = nullptr;
  // When the launch or the last action that acted on the application
  // ended; `perform` moves it on after each such action. A check that
  // something is absent (a text not shown, an element not visible, a count
  // of 0) is judged once the page has settled after it. Null: checks never
  // wait for the page to settle.
  std::optional<std::chrono::steady_clock::time_point>* acted_at = nullptr;
};

// A click that never reached its target, to be planned again.
struct Replan {
  std::string key;     // "occluded:{selector}"
  std::string reason;  // what lies on top, for the re-planned request
  bool operator==(const Replan&) const = default;
};

// Performs the action. Nothing: it was performed (or its check held); a
// Replan: the step should be planned again; else the error that ends the
// recording.
Result<std::optional<Replan>, RecordError> perform(PerformContext& ctx,
                                                   const grammar::ResolvedAction& action);

}  // namespace vs::recorder
