// The end of a recording: the environment the trace was recorded in, the
// removal of superseded typing steps, and the trace file itself.
//
// The trace is written whole through a temporary file beside it and renamed
// into place, so a recording that fails, at any point, leaves an earlier
// trace at the same path byte for byte as it was.
//
// Contract: `env_info`, `recorded_now` and `drop_superseded` are pure apart
// from reading the clock; `write_trace` creates the trace's folder and its
// missing ancestors and writes only the trace path (and its temporary file,
// removed again when writing fails). Any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "driver/records.h"
#include "evidence/recording.h"
#include "flow/spec.h"
#include "recorder/results.h"
#include "trace/header.h"
#include "trace/leak_scan.h"
#include "trace/step.h"

namespace vs::recorder {

// The operating-system word of this build's traces.
inline constexpr std::string_view kTraceOs = "linux";

// The `env` of a trace recorded on a screen of `size`: each side at least 1,
// no dpi scale, no locale.
trace::EnvInfo env_info(driver::ScreenSize size);

// The header's `app` of a single-app flow: the app kind and its adapter,
// the window title (the command form's, else the launch target's when not
// empty), the command, the geometry applied while recording, the address
// (web: the spec's `url` as written when it holds a `${NAME}` reference,
// else the launch target; sap likewise with `connection`) and the login
// user as written. A multi-surface flow gives "multi" with nothing else.
trace::AppInfo flow_app_info(const flow::FlowSpec& spec, const driver::AppTarget& launch,
                             const std::optional<trace::WindowGeometry>& applied);

// The current UTC time with whole seconds and "Z", for `recorded_at`.
std::string recorded_now();

// Gives every step whose id a step timing of the run recording carries (the
// first such timing) that timing's span as its `artifacts.recording`.
void stamp_spans(std::vector<trace::Step>& steps, const evidence::Recording& recording);

// The header's `recording` of a finished run recording kept under the
// recordings folder text (".vornstead/recordings/{id}"): its format and
// "{folder}/{the recording's own folder}", no start time.
trace::RecordingRef recording_ref(std::string_view folder, const evidence::Recording& recording);

// Removes the steps at the given 0-based positions and numbers the rest
// again "s0001", "s0002", … in order; everything else a step carries (its
// recording span included) stays with it. Positions past the end are
// ignored.
void drop_superseded(std::vector<trace::Step>& steps, const std::set<size_t>& positions);

// The secret-leak scan at the end of a recording: with at least one leak
// assertion, the corpus (surface texts at step boundaries, API response
// bodies) is searched, and a finding is a Message error with the scan's
// text.
Result<void, RecordError> scan_for_leaks(const std::vector<trace::LeakAssertion>& assertions,
                                         const trace::Corpus& corpus, trace::SecretSet& secrets);

// Whether a step keeps an agent's whole conversation: an `agent_run` step
// carries its segment's agent trace.
bool holds_agent_conversation(const trace::Step& step);

// The mode a trace file is created with: kPrivateTraceMode when a step
// holds an agent's conversation (as agent traces are), else kTraceMode.
inline constexpr unsigned kTraceMode = 0644;
inline constexpr unsigned kPrivateTraceMode = 0600;
unsigned trace_file_mode(const std::vector<trace::Step>& steps);

// Writes the header line and one line per step, each ended by a line feed,
// to `path` (created with `trace_file_mode`), creating its folder when it
// has one. Gives the number of step
// lines written; a folder or file that cannot be written is WriteTrace with
// the path and the operating system's text, and leaves any earlier file at
// `path` as it was.
Result<uint64_t, RecordError> write_trace(const std::string& path, const trace::Header& header,
                                          const std::vector<trace::Step>& steps);

}  // namespace vs::recorder
