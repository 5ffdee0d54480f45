// The step line of a trace and the records that belong to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/optional_box.h"
#include "base/result.h"
#include "codec/content.h"
#include "codec/json.h"
#include "trace/action.h"
#include "trace/assertion.h"
#include "trace/selector.h"

namespace vs::trace {

// The waits before and after a step's action.
struct Sync {
  std::vector<Condition> pre;
  std::vector<Condition> post;
};

// A step's span in the run recording, in milliseconds from its start.
struct StepRecording {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
};

struct Artifacts {
  std::optional<std::string> pre_screenshot;
  std::optional<std::string> post_screenshot;
  std::optional<StepRecording> recording;
};

// One condition of an enclosing `when` block.
struct Guard {
  std::string id;
  std::string condition;
  json::Value expect;
  std::vector<Selector> selectors;
};

// The marker of an enclosing `repeat` block.
struct Repeat {
  std::string id;
  uint32_t pass = 0;
  uint32_t max = 0;
  std::string condition;
  json::Value expect;
  std::vector<Selector> selectors;
};

struct Fingerprint {
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> title;
  std::optional<std::string> app;
};

struct Observed {
  std::optional<Fingerprint> fingerprint;
};

// A loaded trace holds every step at once, so the rare parts (a surface
// name, a repeat marker, an observed fingerprint) are boxed: an absent one
// costs a pointer, not its full size.
struct Step {
  std::string id;
  std::string intent;
  OptionalBox<std::string> surface;
  Action action;
  std::vector<Selector> selectors;
  Sync sync;
  Artifacts artifacts;
  std::vector<Guard> guards;
  OptionalBox<Repeat> repeat;
  OptionalBox<Observed> observed;
};

// The compact line text of a step (no line end) and its generic value.
std::string step_line(const Step& s);
json::Value step_value(const Step& s);
// Reads a step from a generic value; errors are the reader's texts.
Result<Step, std::string> step_from_value(const json::Value& v);

// "s0001", "g0012", "l0003": a letter and a counter of at least four digits.
std::string numbered_id(char letter, uint64_t n);

}  // namespace vs::trace
