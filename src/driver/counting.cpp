/*
 * Turns queries about one element into a count, a presence or a reason not to click yet. The
 * functions keep nothing between calls and reach the application only through the driver they are
 * given, so each answer holds for the moment of its query.
 */
#include "driver/counting.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace vs::driver {

namespace {

struct GateText {
  GateCode code;
  std::string_view text;
};

constexpr GateText kGateTexts[] = {
    {GateCode::Disabled, "disabled"},
    {GateCode::Unstable, "unstable (still moving/animating)"},
    {GateCode::Obscured, "obscured (another element would receive the click)"},
    {GateCode::Missing, "no longer present (was removed from the DOM)"},
    {GateCode::NotRendered, "not rendered (target has no box during redraw)"},
    {GateCode::Hidden, "hidden (not shown on the page, so no input can reach it)"},
};

}  // namespace

GateReason gate_reason(GateCode code) {
  for (const GateText& t : kGateTexts) {
    if (t.code == code) return GateReason{code, std::string(t.text)};
  }
  // A code without a row in `kGateTexts` keeps its code but gets an empty text, so a new code
  // needs a row there.
  return GateReason{code, {}};
}

DriverResult<uint64_t> count_matching(AppDriver& driver, const UiaSelector& sel, uint64_t limit) {
  // `nth` is 32 bits wide: a larger limit counts up to its range.
  const uint64_t cap = std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max());
  // The copy leaves the caller's `nth` untouched. With three matches, probes 1 to 3 hit and probe
  // 4 misses, so the result is 4 - 1 = 3; a limit of 0 probes nothing and gives 0.
  UiaSelector probe = sel;
  for (uint64_t i = 1; i <= cap; ++i) {
    probe.nth = static_cast<uint32_t>(i);
    const bool found = VS_TRY(driver.element_exists(probe));
    if (!found) return i - 1;
  }
  return cap;
}

DriverResult<Presence> visible_now(AppDriver& driver, const UiaSelector& sel) {
  const bool exists = VS_TRY(driver.element_exists(sel));
  if (!exists) return Presence{false, false};
  const std::optional<bool> visible = VS_TRY(driver.element_visible(sel));
  return Presence{true, visible.value_or(true)};
}

DriverResult<std::optional<GateReason>> composed_actionability_gate(AppDriver& driver,
                                                                    const UiaSelector& sel) {
  using Reason = std::optional<GateReason>;
  // Not wrapped in VS_TRY, unlike the queries below: a failure here goes on to the box checks
  // instead of ending the gate.
  auto enabled = driver.element_enabled(sel);
  if (enabled.ok() && !enabled.value()) return gate_reason(GateCode::Disabled);

  const std::optional<Rect> first = VS_TRY(driver.element_rect(sel));
  if (first) {
    // sleep_for resumes after an interrupted sleep, so the pause is whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::optional<Rect> second = VS_TRY(driver.element_rect(sel));
    if (!second || *second != *first) return gate_reason(GateCode::Unstable);
  }

  const std::optional<bool> receives = VS_TRY(driver.element_receives_events(sel));
  // An empty optional is not equal to false, so only a definite no blocks the click.
  if (receives == false) return gate_reason(GateCode::Obscured);
  return Reason{};
}

}  // namespace vs::driver
