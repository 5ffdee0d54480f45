// Facts built from single-element driver queries: how many elements a
// selector matches, whether its element is visible now, and whether it is
// ready for a click. Stateless; they serve every driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/app_driver.h"

namespace vs::driver {

// The readiness reason of a code with its fixed text, the one a step's
// failure shows: "disabled", "unstable (still moving/animating)", "obscured
// (another element would receive the click)", "no longer present (was
// removed from the DOM)", "not rendered (target has no box during redraw)".
GateReason gate_reason(GateCode code);

// A count capture counts up to this many elements; more fail the step, in
// recording and replay alike, with kCountOverLimit (a stored count of 50
// would be a guess).
inline constexpr uint64_t kCountCaptureLimit = 50;
inline constexpr std::string_view kCountOverLimit =
    "more than 50 elements matched, so the count would be a guess - counts stop at 50";

// How many elements the selector matches, up to `limit`: probes nth = 1, 2,
// … (whatever nth the selector carried) with `element_exists` and stops at
// the first miss. A count equal to the limit means the limit or more. A
// driver failure is the result; matches found before it are dropped.
DriverResult<uint64_t> count_matching(AppDriver& driver, const UiaSelector& sel, uint64_t limit);

struct Presence {
  bool exists = false;
  bool visible = false;
  bool operator==(const Presence&) const = default;
};

// Whether the element exists and is visible now. Visibility is asked only
// of an existing element; a driver that cannot tell counts it as visible.
DriverResult<Presence> visible_now(AppDriver& driver, const UiaSelector& sel);

// Whether the element is ready to receive a click, from the finer queries:
// enabled (a failing query counts as enabled), stable (two boxes 60 ms
// apart must be equal; no first box skips the check, a missing second one is
// unstable), and receiving pointer events (no answer counts as yes). None
// means actionable; otherwise disabled, unstable or obscured.
DriverResult<std::optional<GateReason>> composed_actionability_gate(AppDriver& driver,
                                                                     const UiaSelector& sel);

}  // namespace vs::driver
