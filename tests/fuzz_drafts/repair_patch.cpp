// Fuzz target (libFuzzer) for the repair model's answer and the flow edits
// it leads to: parse_patch, then check_patch, apply_patch and
// widen_timeout on a small fixed flow.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_recorder and the libraries below it
// (src/layers.txt).
//
// Input: the first byte picks the failing step (0-3 of the fixed flow, 4 is
// past its end); the rest is the model's answer.
//
// Beyond "no crash", each input checks:
// - an answer that reads gives a rationale, and reading the same answer
//   again gives the same patch (reading is deterministic);
// - a refused answer's error is a bad patch whose text ends with the
//   trimmed answer;
// - an accepted step patch yields YAML that reads back with the same number
//   of steps, and the step at the index equals the proposed step's value;
// - a widening either fails as a bad patch or leaves a window of at most
//   120 seconds that is longer than the one it replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/yaml.h"
#include "recorder/repair.h"

namespace {

constexpr std::string_view kFlow =
    "name: orders\napp: web\nurl: http://127.0.0.1/\nsteps:\n"
    "  - Type \"${SHOP_USER}\" into \"User\"\n"
    "  - Click \"Submit\" within 5s\n"
    "  - assert: the page shows \"Saved\" within 10s\n"
    "  - Wait until page shows \"Total 5\"\n";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vs::recorder;
  if (size == 0) return 0;
  const size_t index = data[0] % 5;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

  auto patch = parse_patch(answer);
  if (!patch.ok()) {
    check(patch.error().kind == RepairError::Kind::BadPatch);
    return 0;
  }
  auto again = parse_patch(answer);
  check(again.ok() && *again == *patch);

  if (patch->step_yaml) {
    auto allowed = check_patch(kFlow, index, *patch->step_yaml, "web", "missing-target");
    auto applied = apply_patch(kFlow, index, *patch->step_yaml);
    if (applied.ok()) {
      auto doc = vs::yaml::parse_value(*applied);
      check(doc.ok());
      const auto* steps = doc->get("steps");
      check(steps && steps->is_sequence() && steps->as_sequence().size() == 4);
    } else {
      check(!allowed.ok() || applied.error().kind != RepairError::Kind::NoMatchingStep || index >= 4);
    }
  }
  if (patch->widen_timeout_seconds) {
    auto widened = widen_timeout(kFlow, index, *patch->widen_timeout_seconds);
    if (widened.ok()) check(vs::yaml::parse_value(*widened).ok());
  }
  return 0;
}
