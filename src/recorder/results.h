// What a recording hands back and the words it reports with: the authoring
// mode and options word a recording starts with, the per-step authoring
// diagnostics, the summary of a successful recording, the error of a failed
// one, and the live step lines a recording prints while it runs.
//
// Contract: every record here is a plain value (copies are deep, nothing is
// shared). `LiveSteps` belongs to one recording and is used on the caller's
// thread only; it writes to the stream it was given (standard error by
// default) and nowhere else. The order of `RecordError::Kind` is fixed:
// repair tells kinds apart by it.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "driver/driver_error.h"
#include "grammar/resolved.h"
#include "model/backend.h"
#include "model/clarify.h"

namespace vs::trace {
class SecretSet;
}

namespace vs::recorder {

// The authoring mode handed through to the authoring route.
enum class Author : uint8_t { Auto = 0, Rules = 1, Llm = 2 };

// The command-line word of a mode ("auto", "rules", "llm").
std::string_view author_name(Author a);
// Reads a mode from its word; anything else fails with
// "unknown authoring mode '{}' (expected auto, rules, or llm)".
Result<Author, std::string> parse_author(std::string_view text);

// How much the run recorder keeps.
enum class RecordingDetail : uint8_t { Full = 0, Low = 1, Off = 2 };

// The recording options word, handed unchanged to the run recorder: byte 0
// the video flag, byte 1 the highlight-cursor flag, byte 2 the detail. A
// detail byte above 2 reads as Off.
struct RecordingOptions {
  uint32_t word = 0;

  static RecordingOptions of(bool video, bool highlight, RecordingDetail detail);
  bool video() const { return (word & 0xFFu) != 0; }
  bool highlight_cursor() const { return ((word >> 8) & 0xFFu) != 0; }
  RecordingDetail detail() const;
  // Detail Off means no run recorder at all.
  bool records_frames() const { return detail() != RecordingDetail::Off; }
};

// How one spec step was authored.
enum class StepAuthoringRoute : uint8_t { Reused, Rules, Llm, Fallback };

// "reused", "rules", "llm", "fallback": the JSON text and the display word.
std::string_view route_name(StepAuthoringRoute r);

// One per authored spec step, in recording order.
struct StepAuthoringDiagnostic {
  uint64_t step = 0;  // 1-based number among the authored spec steps
  std::string intent;
  StepAuthoringRoute route = StepAuthoringRoute::Rules;
  std::optional<std::string> warning;  // left out when there is none
  bool operator==(const StepAuthoringDiagnostic&) const = default;
};

// The result of a successful recording.
struct RecordSummary {
  std::string trace_path;
  uint64_t steps = 0;         // step lines in the trace
  uint64_t reused_steps = 0;  // steps taken over from an earlier trace
  std::vector<StepAuthoringDiagnostic> routing;
  bool operator==(const RecordSummary&) const = default;
};

// The generic JSON values (keys in ascending byte order at every level).
json::Value route_value(StepAuthoringRoute r);
json::Value diagnostic_value(const StepAuthoringDiagnostic& d);
json::Value summary_value(const RecordSummary& s);

// The alternatives of RecordError, in declaration order.
namespace record_error {
struct UnknownApp {
  std::string app;
  bool operator==(const UnknownApp&) const = default;
};
struct WebNeedsUrl {
  bool operator==(const WebNeedsUrl&) const = default;
};
struct VisionNeedsWindow {
  bool operator==(const VisionNeedsWindow&) const = default;
};
struct NoPage {
  std::string intent;
  bool operator==(const NoPage&) const = default;
};
struct ElementNotFound {
  std::string intent;
  std::string selector;  // the driver query's text form
  bool operator==(const ElementNotFound&) const = default;
};
struct AssertionFailed {
  std::string assertion;
  std::string expected;
  std::string actual;
  bool operator==(const AssertionFailed&) const = default;
};
struct Step {
  std::string intent;
  std::string detail;
  bool operator==(const Step&) const = default;
};
struct SecretNotSet {
  std::string name;
  bool operator==(const SecretNotSet&) const = default;
};
struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};
struct WriteTrace {
  std::string path;
  std::string io_error;  // the operating system's text
  bool operator==(const WriteTrace&) const = default;
};
struct Serialization {
  std::string detail;  // the JSON writer's text
  bool operator==(const Serialization&) const = default;
};
struct NoModelForStep {
  std::string intent;
  std::string reason;
  bool operator==(const NoModelForStep&) const = default;
};
struct NoScene {
  std::string app;
  bool operator==(const NoScene&) const = default;
};
}  // namespace record_error

// The recorder's error: a tagged variant of 17 kinds whose order is part
// of the contract with repair. `kind()` is what callers branch on.
struct RecordError {
  enum class Kind : uint8_t {
    Rules,
    UnknownApp,
    WebNeedsUrl,
    VisionNeedsWindow,
    NoPage,
    ElementNotFound,
    AssertionFailed,
    Driver,
    Step,
    SecretNotSet,
    Message,
    WriteTrace,
    Serialization,
    Agent,
    NoModelForStep,
    NoScene,
    Clarify,
  };
  using Form =
      std::variant<grammar::RulesError, record_error::UnknownApp, record_error::WebNeedsUrl,
                   record_error::VisionNeedsWindow, record_error::NoPage,
                   record_error::ElementNotFound, record_error::AssertionFailed,
                   driver::DriverError, record_error::Step, record_error::SecretNotSet,
                   record_error::Message, record_error::WriteTrace, record_error::Serialization,
                   model::AgentError, record_error::NoModelForStep, record_error::NoScene,
                   grammar::Box<model::Clarification>>;

  Form form = record_error::Message{};

  RecordError() = default;
  template <class A, class = std::enable_if_t<std::is_constructible_v<Form, A&&> &&
                                              !std::is_same_v<std::decay_t<A>, RecordError>>>
  RecordError(A&& a) : form(std::forward<A>(a)) {}
  // The lower errors the recorder passes on unchanged.
  static RecordError rules(grammar::RulesError e) { return RecordError(std::move(e)); }
  static RecordError driver(driver::DriverError e) { return RecordError(std::move(e)); }
  static RecordError agent(model::AgentError e) { return RecordError(std::move(e)); }
  static RecordError clarify(model::Clarification c) {
    return RecordError(grammar::Box<model::Clarification>(std::move(c)));
  }
  static RecordError message(std::string text) { return RecordError(record_error::Message{std::move(text)}); }
  static RecordError step(std::string intent, std::string detail) {
    return RecordError(record_error::Step{std::move(intent), std::move(detail)});
  }
  static RecordError assertion_failed(std::string assertion, std::string expected,
                                      std::string actual) {
    return RecordError(record_error::AssertionFailed{std::move(assertion), std::move(expected),
                                                     std::move(actual)});
  }

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <class A>
  const A* get() const {
    return std::get_if<A>(&form);
  }

  // The display text, e.g. "element for step 'Save' not found: [...]".
  std::string display() const;
  bool operator==(const RecordError&) const = default;
};

// The authoring report lines a command prints after a recording: the route
// line "  [AUTHOR {route}] {step}: {intent}" (no line end) and, for a
// diagnostic with a warning, "WARNING: step {step}: {warning}". Every text
// is masked with `secrets` when given.
std::string author_line(const StepAuthoringDiagnostic& d, const trace::SecretSet* secrets);
std::optional<std::string> author_warning_line(const StepAuthoringDiagnostic& d,
                                               const trace::SecretSet* secrets);

// The live step lines of one recording, one per spec step:
// "  [{status}] {ids} {label} ({ms} ms)", where ids are the trace ids of the
// steps it recorded ("s0002", or "s0002-s0003" when it became two), so the
// lines number steps as the trace, the replay and its reports do.
class LiveSteps {
 public:
  using Clock = std::chrono::steady_clock;

  // `enabled` decides whether lines are printed to `out`; `secrets` (may be
  // null, must outlive this) masks every line.
  explicit LiveSteps(bool enabled, const trace::SecretSet* secrets = nullptr);
  LiveSteps(bool enabled, const trace::SecretSet* secrets, std::ostream& out);

  // Makes `label` the current step, whose first trace step will be number
  // `first_step`; an unfinished one is dropped silently.
  void start(std::string label, uint64_t first_step);
  // The current step recorded one more trace step.
  void recorded_step();
  // Ends the current step with `status` ("PASS", "FAIL"): counts it and
  // gives the line (also printed when enabled). Nothing without a current
  // step. A step that recorded nothing is named by `first_step`.
  std::optional<std::string> finish(std::string_view status);

  uint64_t finished() const { return finished_; }
  bool has_current() const { return current_.has_value(); }

 private:
  struct Current {
    std::string label;
    Clock::time_point started;
    uint64_t first_step = 1;
    uint64_t steps = 0;
  };
  bool enabled_;
  const trace::SecretSet* secrets_;
  std::ostream* out_;
  std::optional<Current> current_;
  uint64_t finished_ = 0;
};

}  // namespace vs::recorder
