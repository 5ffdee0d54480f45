/*
 * Writes a clarification as a JSON value, masking secrets on the way when a secret set is given.
 * The codec specialisations describe the record and its stage, and `codec::to_value` works from
 * them. Masking happens on a copy before the conversion, so the caller's record keeps its original
 * texts.
 */
#include "model/clarify.h"

#include <array>

#include "codec/describe.h"
#include "model/describe_scene.h"
#include "trace/leak_scan.h"

namespace vs::codec {

// The names stand in the order of ClarifyStage, so a new stage needs an entry in both arrays and
// in `kStageDisplay`.
template <>
struct UnitEnum<model::ClarifyStage> {
  static constexpr std::string_view name = "ClarifyStage";
  static constexpr std::array<std::string_view, 2> names = {"no_model", "model"};
  static constexpr std::array<std::string_view, 2> debug_names = {"NoModel", "Model"};
};

// The codec finds this by specialisation, so it has to be declared before `clarification_value`
// uses `to_value`.
template <>
struct Record<model::Clarification> {
  using T = model::Clarification;
  static constexpr std::string_view name = "Clarification";
  static constexpr auto fields = std::tuple{
      field("step", &T::step),
      field("step_index", &T::step_index),
      field("stage", &T::stage),
      field("reason", &T::reason),
      field("capture_reference", &T::capture_reference).opt(),
      field("capture_candidates", &T::capture_candidates).def().skip_empty(),
      field("rules_error", &T::rules_error).opt(),
      field("completed_steps", &T::completed_steps),
      field("scene", &T::scene),
      field("hint", &T::hint)};
};

}  // namespace vs::codec

namespace vs::model {

namespace {

// The stages' display texts, in the order of ClarifyStage.
constexpr std::array<std::string_view, 2> kStageDisplay = {"no model backend",
                                                           "model could not ground"};

void mask(std::string& s, const trace::SecretSet& secrets) { secrets.scrub_in_place(s); }
// An absent text stays absent, so its key is still left out of the JSON.
void mask(std::optional<std::string>& s, const trace::SecretSet& secrets) {
  if (s) secrets.scrub_in_place(*s);
}
void mask(std::vector<std::string>& list, const trace::SecretSet& secrets) {
  for (std::string& s : list) secrets.scrub_in_place(s);
}

}  // namespace

std::string_view stage_name(ClarifyStage stage) { return codec::name_of(stage); }

std::string_view stage_display(ClarifyStage stage) {
  return kStageDisplay[static_cast<size_t>(stage)];
}

// Without secrets the record is converted directly and no copy is made. With them, each text is
// masked by its own line, so a free-text field added to Clarification or SceneElement needs a line
// here as well, or it is written unmasked.
json::Value clarification_value(const Clarification& c, const trace::SecretSet* secrets) {
  if (!secrets) return codec::to_value(c);
  Clarification m = c;
  mask(m.step, *secrets);
  mask(m.reason, *secrets);
  mask(m.capture_reference, *secrets);
  mask(m.capture_candidates, *secrets);
  mask(m.rules_error, *secrets);
  mask(m.completed_steps, *secrets);
  for (SceneElement& e : m.scene) {
    mask(e.target, *secrets);
    mask(e.tag, *secrets);
    mask(e.label, *secrets);
    mask(e.text, *secrets);
    mask(e.type, *secrets);
    mask(e.rule, *secrets);
  }
  mask(m.hint, *secrets);
  return codec::to_value(m);
}

}  // namespace vs::model
