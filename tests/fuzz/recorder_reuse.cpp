// The recorder's reading of an earlier trace when it records again: the
// steps grouped by the reuse cursor, and each read back into the action it
// was encoded from.
//
// Input: trace steps, one JSON object per line (lines that are no step are
// passed over).
//
// Checked for each input:
// - the cursor's groups hold every step once, in order, none empty, each
//   under its steps' intent;
// - a step that reads back into an action is encoded again as a step that
//   reads back into the same action (reuse is stable over repeated
//   recordings).
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "fuzz_target.h"
#include "grammar/resolved.h"
#include "recorder/encode.h"
#include "recorder/reuse.h"
#include "trace/step.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::vector<trace::Step> steps;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (auto v = json::parse(text.substr(pos, end - pos)); v.ok()) {
      if (auto s = trace::step_from_value(*v); s.ok()) steps.push_back(std::move(*s));
    }
    pos = end + 1;
  }

  recorder::ReuseCursor cursor(steps);
  size_t seen = 0;
  for (const recorder::ReuseGroup& g : cursor.groups()) {
    FUZZ_CHECK(!g.steps.empty(), g.intent);
    for (const trace::Step& s : g.steps) {
      FUZZ_CHECK(seen < steps.size() && trace::step_line(s) == trace::step_line(steps[seen]), trace::step_line(s));
      FUZZ_CHECK(s.intent == g.intent, g.intent + "\n" + s.intent);
      ++seen;
    }
  }
  FUZZ_CHECK(seen == steps.size(), std::to_string(seen) + " of " + std::to_string(steps.size()));

  for (const trace::Step& s : steps) {
    auto action = recorder::decode_step(s);
    if (!action) continue;
    const trace::Step again = recorder::step_for(1, s.intent, "web", *action, 5000);
    auto back = recorder::decode_step(again);
    FUZZ_CHECK(back && *back == *action, trace::step_line(s) + "\n" + trace::step_line(again));
  }
  return 0;
}
