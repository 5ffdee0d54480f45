// The repair model's answer and the flow edits it leads to: the answer read
// as a patch, then checked against, applied to and widened in a small fixed
// flow.
//
// Input: the first byte picks the failing step (0 to 3 of the flow, 4 is
// past its end); the rest is the model's answer.
//
// Checked for each input:
// - reading is deterministic, and a refused answer is a bad patch;
// - an applied step gives a flow that still has four steps, the one at the
//   index being the proposed step (a one-item list standing for its item);
// - a widening gives a flow that reads, with its four steps.
#include <string>
#include <string_view>

#include "codec/yaml.h"
#include "fuzz_target.h"
#include "recorder/repair.h"

using namespace vs;
using namespace vs::recorder;

namespace {

constexpr std::string_view kFlow =
    "name: orders\napp: web\nurl: http://127.0.0.1/\nsteps:\n"
    "  - Type \"${SHOP_USER}\" into \"User\"\n"
    "  - Click \"Submit\" within 5s\n"
    "  - assert: the page shows \"Saved\" within 10s\n"
    "  - Wait until page shows \"Total 5\"\n";
constexpr size_t kSteps = 4;

// The flow's steps, which must still be four.
const yaml::Sequence& steps_of(const yaml::Value& doc, const std::string& text) {
  const yaml::Value* steps = doc.get(std::string_view("steps"));
  FUZZ_CHECK(steps && steps->is_sequence() && steps->as_sequence().size() == kSteps, text);
  return steps->as_sequence();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t index = data[0] % (kSteps + 1);
  const std::string_view answer = fuzz::as_text(data + 1, size - 1);

  auto patch = parse_patch(answer);
  if (!patch.ok()) {
    FUZZ_CHECK(patch.error().kind == RepairError::Kind::BadPatch, patch.error().text);
    return 0;
  }
  auto again = parse_patch(answer);
  FUZZ_CHECK(again.ok() && *again == *patch, "reading is not deterministic");

  if (patch->step_yaml) {
    (void)check_patch(kFlow, index, *patch->step_yaml, "web", "missing-target");
    auto applied = apply_patch(kFlow, index, *patch->step_yaml);
    if (applied.ok()) {
      auto doc = yaml::parse_value(*applied);
      FUZZ_CHECK(doc.ok(), *applied + "\n" + doc.error());
      const auto& steps = steps_of(*doc, *applied);
      auto proposed = yaml::parse_value(*patch->step_yaml);
      FUZZ_CHECK(proposed.ok(), *patch->step_yaml);
      const yaml::Value* item = &*proposed;
      if (item->is_sequence() && item->as_sequence().size() == 1) item = &item->as_sequence()[0];
      FUZZ_CHECK(index < kSteps && steps[index] == *item, *applied);
    }
  }
  if (patch->widen_timeout_seconds) {
    auto widened = widen_timeout(kFlow, index, *patch->widen_timeout_seconds);
    if (widened.ok()) {
      auto doc = yaml::parse_value(*widened);
      FUZZ_CHECK(doc.ok(), *widened + "\n" + doc.error());
      (void)steps_of(*doc, *widened);
    }
  }
  return 0;
}
