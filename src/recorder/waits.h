// The waits and checks of a recording: waiting until an element is on the
// page and until it would receive a click, the conditions of `when` and
// `repeat` steps, the text judgement of a recorded text check, the
// out-of-band poll, the values the page marks as rejected, and the
// explanation of a target missing inside an iframe.
//
// Contract: each operation is self-contained and keeps no state between
// calls. The driver ones run on the recording thread, call the driver from
// that thread only and wait by sleeping it in 250 ms pauses (an interrupted
// sleep continues for the rest of its pause); every wait ends at its
// deadline and the first reading is made at once. `assert_holds` is pure.
// Nothing here writes anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "driver/app_driver.h"
#include "driver/driver_error.h"
#include "driver/oob.h"
#include "grammar/resolved.h"
#include "recorder/results.h"

namespace vs::recorder {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The pause between two readings of every recording wait.
inline constexpr std::chrono::milliseconds kPollPause{250};
// The budget of an out-of-band check when the step names none.
inline constexpr uint64_t kDefaultOobTimeoutMs = 10000;

// Sleeps one full pause.
void poll_pause();
// `start` plus `ms`, the clock's last instant when that is out of range.
Instant deadline_after(Instant start, uint64_t ms);

// Asks `element_receives_events` until it says yes or cannot tell (true),
// or until `budget_ms` has passed since `start` with the answer still no
// (false). A driver error comes back as it is.
driver::DriverResult<bool> wait_until_receives_events(driver::AppDriver& driver,
                                                      const driver::UiaSelector& selector,
                                                      Instant start, uint64_t budget_ms);

// Asks `element_exists` until it says yes (true), or until `budget_ms` has
// passed since `start` with the answer still no (false). A driver error
// comes back as it is.
driver::DriverResult<bool> wait_until_exists(driver::AppDriver& driver, const driver::UiaSelector& selector,
                                             Instant start, uint64_t budget_ms);

// What a recording waits out before an action, by the driver gate its
// replay waits on before the same action.
enum class GateWait : uint8_t {
  // `actionability_gate` while it says "disabled": a native select's
  // choice, which takes no pointer (its replay waits only for that).
  Enabled,
  // `actionability_gate` while it says "disabled" or "hidden": a press,
  // whose cover is then judged by where its click lands
  // (`wait_until_receives_events`).
  EnabledAndShown,
  // `actionability_gate` while it gives any reason: the other pointer
  // actions (double click, right click, hover, a click at a point, a
  // checkbox, both ends of a drag).
  Pointer,
  // `typing_gate` while it gives any reason: typing into a field.
  Typing,
};

// Asks the gate `wait` names until it answers none or a reason `wait`
// does not wait out (none: the action may go ahead), or until `budget_ms`
// has passed since `start` with such a reason still given: then the text a
// replay fails the same step with, "element exists but is {reason} after
// {budget_ms}ms" with the covering element named, or for a hidden element
// the element found (the budget is the step's recorded wait; the replay
// gives a covered element a longer one). A driver error comes back as it
// is.
driver::DriverResult<std::optional<std::string>> wait_for_gate(driver::AppDriver& driver,
                                                               const driver::UiaSelector& selector,
                                                               Instant start, uint64_t budget_ms, GateWait wait);

// Whether the condition of a `when` guard or `repeat` holds now: the page
// text forms, a numeric comparison of two elements, or an assertion of the
// step grammar that reads state without waiting. Never waits.
Result<bool, RecordError> condition_holds(driver::AppDriver& driver, std::string_view app,
                                          std::string_view condition);

// Whether the text an element or page shows satisfies `expected` under
// `matcher`, judged as replay judges it. A cookie matcher never holds here.
bool assert_holds(std::string_view actual, std::string_view expected,
                  const grammar::TextMatch& matcher);

// Runs the probe until it passes (its verdict comes back) or fails for
// good: a probe that may not be repeated is sent once; a repeatable one is
// retried until `timeout_ms` has passed. `label`, the step's text, is the
// failed assertion's name and expected text.
Result<driver::OobVerdict, RecordError> poll_oob(const driver::OobProbe& probe,
                                                 uint64_t timeout_ms, std::string_view label);

// The budget of an out-of-band check stored in a trace step's `expect`:
// its `timeout_ms` when that is a non-negative integer, else 10000.
uint64_t oob_timeout_from(const std::optional<json::Value>& expect);

// One input value the page marked invalid.
struct RejectedField {
  std::string target;       // the element's name in the page inventory
  std::string description;  // the sentence shown to the model and in the trace
  bool operator==(const RejectedField&) const = default;
};

// The fields the page inventory (`scene`) marks invalid, in its order;
// empty when there is no inventory or it is not a JSON array.
Result<std::vector<RejectedField>, RecordError> rejected_fields(driver::AppDriver& driver);

// Why the selector's target was not found: the frame explanation when the
// selector lives in an iframe the driver can probe, else "element not found".
std::string frame_miss_detail(driver::AppDriver& driver, const driver::UiaSelector& selector);

}  // namespace vs::recorder
