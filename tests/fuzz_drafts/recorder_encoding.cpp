// Fuzz target (libFuzzer) for what the recorder builds from a spec's texts:
// the step-budget setting, the guard of a `when` condition, and the trace
// steps encoded from the actions a step text resolves to.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_recorder and the libraries below it
// (src/layers.txt).
//
// Input: the first byte picks the app kind; the rest is the text, used as
// the VORNSTEAD_STEP_TIMEOUT_MS value, as a `when` condition and as a plain
// step.
//
// Beyond "no crash", each input checks:
// - the step budget is the default, or the text is the budget's decimal
//   digits after at most one "+";
// - a guard, when there is one, is "g7", its condition is the trimmed text,
//   and its expectation is an object whose "timeout_ms" is 0;
// - every encoded step of the resolved actions reads back through the trace
//   step reader and writes the same line again, and an assertion carries no
//   wait.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "grammar/resolver.h"
#include "recorder/encode.h"
#include "recorder/queue.h"
#include "recorder/settings.h"

namespace {

constexpr std::string_view kApps[] = {"web", "api", "notepad", "sap", "vision", "windows"};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vs;
  if (size == 0) return 0;
  std::string_view app = kApps[data[0] % std::size(kApps)];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  uint64_t budget = recorder::parse_step_timeout_ms(text);
  if (budget != recorder::kDefaultStepTimeoutMs) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
    check(std::to_string(budget) == std::string(digits.substr(digits.find_first_not_of('0') ==
                                                                      std::string_view::npos
                                                                  ? digits.size() - 1
                                                                  : digits.find_first_not_of('0'))));
  }

  if (!is_valid_utf8(text)) return 0;
  if (auto g = recorder::guard_for(app, text, 7)) {
    check(g->id == "g7");
    check(g->condition == trim(text));
    const json::Value* timeout = g->expect.get("timeout_ms");
    check(g->expect.is_object() && timeout != nullptr && timeout->is_u64() &&
          timeout->as_u64() == 0);
  }

  auto actions = grammar::resolve_step(app, flow::FlowStep::plain(text));
  if (!actions) return 0;
  uint64_t n = 1;
  for (const grammar::ResolvedAction& a : actions.value()) {
    trace::Step s = recorder::step_for(n++, text, app, a, budget);
    std::string line = trace::step_line(s);
    auto back = trace::step_from_value(trace::step_value(s));
    check(back.ok());
    check(trace::step_line(back.value()) == line);
    if (s.action.kind == trace::Action::Kind::Assert) check(s.sync.pre.empty());
  }
  return 0;
}
