/*
 * Turns what a recording produced into text and JSON: mode and route words, the options word,
 * error messages, authoring report lines and live step lines. An error's text is chosen by the
 * variant alternative it holds, while route, diagnostic and summary values are handed to the
 * codec. The authoring and live lines are assembled whole and then masked before they are returned
 * or printed. Only the live lines keep state between calls: a step is started, counts its trace
 * steps as they are recorded, and is finished once.
 */
#include "recorder/results.h"

#include <array>
#include <iostream>

#include "base/unicode.h"
#include "recorder/describe_results.h"
#include "trace/app_kind.h"
#include "trace/leak_scan.h"
#include "trace/step.h"

namespace vs::recorder {

namespace {

// The command-line words of the authoring modes, in the order of Author.
constexpr std::array<std::string_view, 3> kAuthorNames = {"auto", "rules", "llm"};

// Takes the text by value, so scrubbing changes this copy and never the caller's string. A null
// set returns the text unchanged.
std::string masked(std::string text, const trace::SecretSet* secrets) {
  if (secrets != nullptr) secrets->scrub_in_place(text);
  return text;
}

// The display text of each kind, in the order of RecordError::Kind.
struct Display {
  // std::visit needs a matching overload for every alternative of RecordError::Form, so adding a
  // kind without one here fails to compile.
  std::string operator()(const grammar::RulesError& e) const { return e.display(); }
  std::string operator()(const record_error::UnknownApp& e) const {
    return "unknown app '" + e.app + "' (supports: " + trace::launched_kind_names() + ")";
  }
  std::string operator()(const record_error::WebNeedsUrl&) const {
    return "app 'web' requires a `url:` field in the spec";
  }
  std::string operator()(const record_error::VisionNeedsWindow&) const {
    return "app 'vision' requires a `window:` field in the spec (title of the window to drive)";
  }
  std::string operator()(const record_error::NoPage& e) const {
    return "step '" + e.intent +
           "' has no page to work on: the flow has no `url:`, so the browser opened blank. "
           "Start with `Go to https://\u2026` (a full address), or set the flow's `url:`";
  }
  std::string operator()(const record_error::ElementNotFound& e) const {
    return "element for step '" + e.intent + "' not found: [" + e.selector + "]";
  }
  std::string operator()(const record_error::AssertionFailed& e) const {
    return "assertion '" + e.assertion + "' does not hold while recording: expected " +
           e.expected + ", " + e.actual;
  }
  std::string operator()(const driver::DriverError& e) const { return "driver error: " + e.text(); }
  std::string operator()(const record_error::Step& e) const {
    return "step '" + e.intent + "': " + e.detail;
  }
  std::string operator()(const record_error::SecretNotSet& e) const {
    return "secret ${" + e.name + "} is not set in the environment";
  }
  std::string operator()(const record_error::Message& e) const { return e.text; }
  std::string operator()(const record_error::WriteTrace& e) const {
    return "cannot write trace " + e.path + ": " + e.io_error;
  }
  std::string operator()(const record_error::Serialization& e) const {
    return "serialization error: " + e.detail;
  }
  std::string operator()(const model::AgentError& e) const { return e.display(); }
  std::string operator()(const record_error::NoModelForStep& e) const {
    return "cannot resolve step '" + e.intent +
           "' with rules and no model backend is configured (run `vornstead config ai` or set "
           "VORNSTEAD_AI_PROVIDER / VORNSTEAD_AI_API_KEY to enable LLM authoring): " +
           e.reason;
  }
  std::string operator()(const record_error::NoScene& e) const {
    return "driver cannot describe its scene; LLM authoring is unavailable for app '" + e.app +
           "'";
  }
  std::string operator()(const grammar::Box<model::Clarification>& c) const {
    // The stage text is copied into a std::string because a string and a string_view cannot be
    // joined with +.
    return "cannot author step '" + c->step + "' (" + std::string(model::stage_display(c->stage)) +
           "): " + c->reason +
           " \u2014 a structured clarification payload with the live-screen inventory is "
           "available via `record --json` or the MCP record tool";
  }
};

}  // namespace

// The enumerator's value is the array index, so the names must stay in enum order and `a` must be
// a declared mode.
std::string_view author_name(Author a) { return kAuthorNames[static_cast<size_t>(a)]; }

Result<Author, std::string> parse_author(std::string_view text) {
  // The match is exact and case-sensitive: "rules" at index 1 gives Author::Rules, while "Rules"
  // or an empty text ends in the error.
  for (size_t i = 0; i < kAuthorNames.size(); ++i)
    if (text == kAuthorNames[i]) return static_cast<Author>(i);
  return err("unknown authoring mode '" + std::string(text) + "' (expected auto, rules, or llm)");
}

RecordingOptions RecordingOptions::of(bool video, bool highlight, RecordingDetail detail) {
  // Each part has its own byte: video, highlight and Low give 1 | 0x100 | 0x10000 = 0x10101.
  return RecordingOptions{(video ? 1u : 0u) | (highlight ? 1u << 8 : 0u) |
                          (static_cast<uint32_t>(detail) << 16)};
}

RecordingDetail RecordingOptions::detail() const {
  // The mask ignores the top byte, and the range check precedes the cast so no undeclared
  // enumerator gets out: 0x30000 gives 3, hence Off. A word of 0 reads as Full.
  uint32_t d = (word >> 16) & 0xFFu;
  return d <= 2 ? static_cast<RecordingDetail>(d) : RecordingDetail::Off;
}

std::string_view route_name(StepAuthoringRoute r) { return codec::name_of(r); }

json::Value route_value(StepAuthoringRoute r) { return codec::to_value(r); }
json::Value diagnostic_value(const StepAuthoringDiagnostic& d) { return codec::to_value(d); }
json::Value summary_value(const RecordSummary& s) { return codec::to_value(s); }

std::string RecordError::display() const { return std::visit(Display{}, form); }

std::string author_line(const StepAuthoringDiagnostic& d, const trace::SecretSet* secrets) {
  // The number is the spec step's, unlike the trace ids in the live lines: step 3 by rules reads "
  // [AUTHOR rules] 3: Click Save".
  return masked("  [AUTHOR " + std::string(route_name(d.route)) + "] " + std::to_string(d.step) +
                    ": " + d.intent,
                secrets);
}

std::optional<std::string> author_warning_line(const StepAuthoringDiagnostic& d,
                                               const trace::SecretSet* secrets) {
  // Absence alone suppresses the line; a warning holding an empty text still yields one.
  if (!d.warning) return std::nullopt;
  return masked("WARNING: step " + std::to_string(d.step) + ": " + *d.warning, secrets);
}

LiveSteps::LiveSteps(bool enabled, const trace::SecretSet* secrets)
    : LiveSteps(enabled, secrets, std::cerr) {}

// The stream and the secret set are kept as pointers and not owned, so both must outlive this
// object.
LiveSteps::LiveSteps(bool enabled, const trace::SecretSet* secrets, std::ostream& out)
    : enabled_(enabled), secrets_(secrets), out_(&out) {}

void LiveSteps::start(std::string label, uint64_t first_step) {
  // Restarts the clock and the step count; a replaced step is not added to `finished_`.
  current_ = Current{std::move(label), Clock::now(), first_step, 0};
}

void LiveSteps::recorded_step() {
  // A call with no step in progress is ignored.
  if (current_) ++current_->steps;
}

std::optional<std::string> LiveSteps::finish(std::string_view status) {
  if (!current_) return std::nullopt;
  // The step is moved out and cleared first, so a second finish returns nothing and counts
  // nothing.
  Current done = std::move(*current_);
  current_.reset();
  ++finished_;
  auto elapsed = Clock::now() - done.started;
  // The cast truncates, so 1999 microseconds shows as 1 ms.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  std::string ids = trace::numbered_id('s', done.first_step);
  // The range includes both ends: first step 2 with 2 steps ends at 2 + 2 - 1 = 3. With 0 steps
  // the same sum would fall below the first id, so a single id is written.
  if (done.steps > 1) ids += "-" + trace::numbered_id('s', done.first_step + done.steps - 1);
  std::string line = masked("  [" + std::string(status) + "] " + ids + " " + done.label + " (" +
                                std::to_string(ms) + " ms)",
                            secrets_);
  // Only the printed copy passes through terminal_safe; the caller gets the masked line without
  // it. The flush makes each line appear as its step ends.
  if (enabled_) *out_ << terminal_safe(line) << '\n' << std::flush;
  return line;
}

}  // namespace vs::recorder
