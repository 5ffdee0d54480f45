// What the recorder builds from a spec's texts: the step-budget setting,
// the guard of a `when` condition, and the trace steps encoded from the
// actions a step text resolves to.
//
// Input: the first byte picks the app kind; the rest is the text, used as
// the VORNSTEAD_STEP_TIMEOUT_MS value, as a `when` condition and as a plain
// step. Checked for each input:
// - the step budget is the default, or the text is the budget's decimal
//   digits after at most one "+";
// - a guard, when there is one, has the id "g0007" (guard ids are
//   zero-padded to four digits), its condition is the trimmed text,
//   and its expectation is an object whose "timeout_ms" is 0;
// - every encoded step of the resolved actions reads back through the trace
//   step reader and writes the same line again, and an assertion carries no
//   wait.
#include <iterator>

#include "base/unicode.h"
#include "fuzz_target.h"
#include "grammar/resolver.h"
#include "recorder/encode.h"
#include "recorder/queue.h"
#include "recorder/settings.h"

using namespace vs;

namespace {

constexpr std::string_view kApps[] = {"web", "api", "notepad", "sap", "vision", "windows"};

// The digits without leading zeros ("0" for zeros only).
std::string_view significant(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view app = kApps[data[0] % std::size(kApps)];
  const std::string text(fuzz::as_text(data + 1, size - 1));

  const uint64_t budget = recorder::parse_step_timeout_ms(text);
  if (budget != recorder::kDefaultStepTimeoutMs) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos, text);
    FUZZ_CHECK(std::to_string(budget) == significant(digits), text);
  }

  if (!is_valid_utf8(text)) return 0;
  if (auto g = recorder::guard_for(app, text, 7)) {
    FUZZ_CHECK(g->id == "g0007", g->id);
    FUZZ_CHECK(g->condition == trim(text), g->condition);
    const json::Value* timeout = g->expect.is_object() ? g->expect.get("timeout_ms") : nullptr;
    FUZZ_CHECK(timeout != nullptr && timeout->is_u64() && timeout->as_u64() == 0, json::write(g->expect));
  }

  auto actions = grammar::resolve_step(app, flow::FlowStep::plain(text));
  if (!actions) return 0;
  uint64_t n = 1;
  for (const grammar::ResolvedAction& a : actions.value()) {
    const trace::Step s = recorder::step_for(n++, text, app, a, budget);
    const std::string line = trace::step_line(s);
    auto back = trace::step_from_value(trace::step_value(s));
    FUZZ_CHECK(back.ok(), line + "\n" + back.error());
    FUZZ_CHECK(trace::step_line(back.value()) == line, line);
    if (s.action.kind == trace::Action::Kind::Assert) FUZZ_CHECK(s.sync.pre.empty(), line);
  }
  return 0;
}
