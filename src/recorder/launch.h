// What a recording launches and how the trace header describes it: the
// launch target of a single-surface flow, the browser settings of its
// `browser:` block, the launch targets and header entries of a
// multi-surface flow's surfaces, the header itself, and the visual baseline
// a screenshot check leaves behind.
//
// Contract: everything but `mint_baseline` is pure apart from reading the
// environment for `${NAME}` references (every value resolved joins the
// given secret set) and, for a local `url:` file, the file system.
// `mint_baseline` runs on the recording thread, asks the driver for a
// capture and the rectangles to mask, and writes one PNG under the trace's
// baselines folder; a mask that does not resolve writes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "driver/app_driver.h"
#include "driver/records.h"
#include "evidence/redaction.h"
#include "flow/spec.h"
#include "recorder/results.h"
#include "trace/header.h"
#include "trace/leak_scan.h"

namespace vs::recorder {

// The launch target of a single-surface flow. A web `url:` without "://"
// is a local file: its canonical absolute form behind "file://"; a file
// that cannot be opened is the message error "cannot open url file {path}:
// {os error}". A flow without `url:` launches "about:blank".
Result<driver::AppTarget, RecordError> launch_target(const flow::FlowSpec& spec,
                                                     trace::SecretSet& secrets);

// The driver's browser settings of a `browser:` block (its downloads
// folder's references resolved).
Result<driver::WebBrowserConfig, RecordError> web_browser_from_setup(const trace::BrowserSetup& setup,
                                                                     trace::SecretSet& secrets);

// Whether a `browser:` block sets anything at all.
bool browser_setup_given(const trace::BrowserSetup& setup);

// The launch target of every surface, by surface name; the first failure
// ends the list (a web surface needs its own `url`; launch forms stay as
// written, the surface registry resolves them when it launches them).
Result<std::vector<std::pair<std::string, driver::AppTarget>>, RecordError> surface_targets(
    const flow::FlowSpec& spec, trace::SecretSet& secrets);

// The header entry of one surface, without geometry.
trace::AppInfo surface_app_info(const flow::SurfaceSpec& surface);

// What the end of a recording knows for the header.
struct HeaderFacts {
  std::string trace_id;
  driver::AppTarget launch;
  std::optional<trace::WindowGeometry> geometry;  // the flow's window, as applied
  std::map<std::string, trace::WindowGeometry> surface_geometry;
  driver::ScreenSize screen;
  std::optional<trace::RecordingRef> recording;
  // The model client's provider and model name, when the model authored a
  // step of this recording.
  std::optional<std::pair<std::string, std::string>> model;
};

// The trace header of a recording: the flow's name, its app entry (or
// "multi" and one entry per surface), the model that authored (when one
// did), the recording environment, the run recording, and the spec's
// redaction rules, session, mocks, browser and control blocks as written
// (references unresolved). `recorded_at` is taken now.
trace::Header build_header(const flow::FlowSpec& spec, const HeaderFacts& facts);

// Captures the screen, paints over it what every stored picture hides (the
// step's masks, the password fields and the flow's redaction regions, as
// the replay's check paints them on its capture) and stores it as the
// baseline `name` beside the trace. Failures are Driver errors: the
// driver's own, or a query failure carrying the text of a missing capture,
// a mask without an element, a baseline name that is not a plain file name
// or a failed write.
Result<void, RecordError> mint_baseline(driver::AppDriver& driver, const std::string& trace_path,
                                        std::string_view name, const std::vector<std::string>& masks,
                                        const std::vector<evidence::RedactionRule>& rules);

}  // namespace vs::recorder
