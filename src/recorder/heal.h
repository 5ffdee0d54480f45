// Healing a drifted trace into a reviewable proposal beside it, and
// installing a reviewed proposal over the trace.
//
// Two ways to heal, both ending in a `HealReport` (recorder/heal_report.h)
// and, when something changed, the review page (recorder/review.h):
// - by re-recording: the flow is recorded again into "{stem}.proposed.jsonl"
//   and its steps compared with the trace's by position;
// - by promoting fallback rungs: for each step a replay passed only through
//   a later rung of its selector ladder, that rung moves to the front of the
//   ladder in a copy of the trace, and the step's selector references are
//   renumbered to follow. No application, browser or model is involved.
//
// Contract: everything runs on the caller's thread and returns once the
// proposal and the page are on disk. The trace itself is never written
// here except by `install_proposal`. Files are written through a temporary
// file beside them and renamed into place, so a failed write leaves an
// earlier file as it was.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "codec/json.h"
#include "driver/app_driver.h"
#include "flow/spec.h"
#include "model/backend.h"
#include "model/client.h"
#include "recorder/heal_report.h"
#include "recorder/results.h"
#include "report/report.h"

namespace vs::recorder {

// One degraded step of a replay: its id as the replay reported it (later
// passes of a repeated step carry ".N") and the tier name of the rung that
// matched ("a11y", "native_id", ...).
struct Fallback {
  std::string step_id;
  std::string tier;
  bool operator==(const Fallback&) const = default;
};

// The fallbacks of a run report, in report order: every step that passed,
// was degraded and names the tier it passed with.
std::vector<Fallback> fallbacks_from_report(const report::RunReport& run);

// Rewrites, anywhere inside `v`, every "selector_ref" member holding a
// non-negative integer r: r equal to `current` or to `promoted` becomes 0,
// r below `promoted` becomes r + 1, any other r stays.
void remap_selector_refs(json::Value& v, uint64_t current, uint64_t promoted);

// Heal by promoting fallback rungs. Reads the trace (failure: Io), copies
// every line that is blank, a header or a step without a promotion as it
// was, and writes promoted steps as compact trace lines. The first line
// that does not parse ends the heal (Trace) with nothing written. When a
// step changed, the lines go, joined by "\n" with a final "\n", to the
// proposal path (failure: WriteProposal) and the review page is written;
// otherwise no file is written or removed.
Result<HealReport, HealError> heal_fallbacks(const Path& trace, const std::vector<Fallback>& fallbacks);

// Records the flow into the given proposal path, holding it to the steps
// of the trace being healed; the recorder's summary or its error (the
// recorder writes nothing on failure).
using RecordInto =
    std::function<Result<RecordSummary, RecordError>(const Path& proposal, const std::vector<trace::Step>& held)>;

// Heal by re-recording: loads the trace's steps (a failure ends the heal
// before anything is recorded), records into the proposal path, compares
// the steps and removes the proposal again when nothing differs (a failed
// removal is ignored). `routing` is the recording's authoring list. When
// something changed the review page is written; its failure only leaves
// `diff_html` out.
Result<HealReport, HealError> heal_by_recording(const Path& trace, const RecordInto& record);

// The recorder's core entry: the flow recorded through the driver into
// `trace` with the given mode, model client (none: model authoring
// unavailable) and recording options, nothing reused, holding steps to the
// given trace's steps (null: none; see RecordRequest::held). Heal records
// into the proposal path with options 0 (full-detail run recording, no
// video, no highlighted pointer), holding the steps to the trace it heals.
using RecordEntry = std::function<Result<RecordSummary, RecordError>(
    const flow::FlowSpec& spec, driver::AppDriver& driver, const Path& trace, Author author,
    model::ModelClient* client, RecordingOptions options, const std::vector<trace::Step>* held)>;

// Heal by re-recording through the recorder's entry: the trace's steps are
// loaded first; then the model client is built from `env` (a bad backend
// configuration ends the heal as a recording error of the model-client
// kind, before anything is recorded); then as heal_by_recording.
Result<HealReport, HealError> heal_with_author(const flow::FlowSpec& spec, driver::AppDriver& driver,
                                               const Path& trace, Author author, const RecordEntry& record,
                                               const model::EnvLookup& env);

// Installs the proposal beside the trace over it: the proposal's text is
// written to the trace through a temporary file and rename, the visual
// baselines minted with the proposal ("{proposal}.baselines") join the
// trace's baselines folder (replacing files of the same name), and the
// proposal and its baselines folder are removed. Errors are the operating
// system's texts; after a failed removal the trace is already replaced.
Result<void, std::string> install_proposal(const Path& trace);

}  // namespace vs::recorder
