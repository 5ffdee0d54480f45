// What a step that cannot be authored needs: the clarification.
//
// When the recorder can neither resolve a step with the step grammar nor
// have a model ground it, recording ends with a `Clarification`: which step
// failed, at which stage, why, what the screen offered at that moment
// (model/scene.h: `SceneElement`, `scene_inventory`), and what to write
// instead. The command handlers print it as JSON under
// "needs_clarification"; the Python functions return it the same way. It is
// produced, printed and returned, never read back.
//
// Contract: plain values and pure functions; any thread. The JSON form is a
// generic value, so its keys come out in ascending byte order at every
// level. Secret values: given the run's secret set, the writer masks every
// resolved secret value in every free text of the record (step texts,
// reasons, the grammar's refusal, capture names, the scene's texts, the
// hint) before it writes; the stage is a fixed word and is left alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "model/scene.h"

namespace vs::trace {
class SecretSet;
}

namespace vs::model {

// Where authoring gave up, in this order.
enum class ClarifyStage : uint8_t {
  NoModel,  // no model backend is configured, and the step needed one
  Model,    // a model was asked and failed to ground the step
};

// "no_model", "model": the JSON text.
std::string_view stage_name(ClarifyStage stage);
// "no model backend", "model could not ground": what the recorder's error
// message shows.
std::string_view stage_display(ClarifyStage stage);

struct Clarification {
  std::string step;                              // the step's text
  uint64_t step_index = 0;                       // zero-based among the recorded steps
  ClarifyStage stage = ClarifyStage::NoModel;
  std::string reason;                            // why, in words
  std::optional<std::string> capture_reference;  // the ambiguous reference, when that was why
  std::vector<std::string> capture_candidates;   // the captures it could mean
  std::optional<std::string> rules_error;        // the grammar's refusal, when it was tried
  std::vector<std::string> completed_steps;      // texts of the steps recorded before
  std::vector<SceneElement> scene;               // the screen at that moment
  std::string hint;                              // what the tester should do
  bool operator==(const Clarification&) const = default;
};

// The JSON form: "step", "step_index", "stage", "reason" always;
// "capture_reference" and "rules_error" only when present;
// "capture_candidates" only when not empty; "completed_steps" and "scene"
// always (possibly empty arrays); "hint" always. With `secrets`, the free
// texts are masked first.
json::Value clarification_value(const Clarification& c,
                                const trace::SecretSet* secrets = nullptr);

}  // namespace vs::model
