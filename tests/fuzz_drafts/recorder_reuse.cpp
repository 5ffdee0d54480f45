// Fuzz target (libFuzzer) for the recorder's reading of an earlier trace
// when it records incrementally: the steps of a trace line grouped by the
// reuse cursor and each read back into an action.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_recorder and the libraries below it
// (src/layers.txt).
//
// Input: JSON text, one trace step per line.
//
// Beyond "no crash", each input checks:
// - the cursor's groups hold every step once, in order, none empty;
// - a step that reads back into an action is written again by the encoder
//   as a step that reads back into the same action (reuse is stable over
//   repeated incremental recordings).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "recorder/encode.h"
#include "recorder/reuse.h"
#include "trace/step.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<trace::Step> steps;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto v = json::parse(text.substr(pos, end - pos));
    if (v.ok()) {
      if (auto s = trace::step_from_value(*v); s.ok()) steps.push_back(std::move(*s));
    }
    pos = end + 1;
  }

  recorder::ReuseCursor cursor(steps);
  size_t seen = 0;
  for (const recorder::ReuseGroup& g : cursor.groups()) {
    check(!g.steps.empty());
    for (const trace::Step& s : g.steps) {
      check(seen < steps.size() && trace::step_line(s) == trace::step_line(steps[seen]));
      ++seen;
    }
  }
  check(seen == steps.size());

  for (const trace::Step& s : steps) {
    auto action = recorder::decode_step(s);
    if (!action) continue;
    trace::Step again = recorder::step_for(1, s.intent, "web", *action, 5000);
    auto back = recorder::decode_step(again);
    check(back.has_value() && *back == *action);
  }
  return 0;
}
