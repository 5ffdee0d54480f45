// Finding a control again after its caption changed. A recorded step keeps
// what it observed of its element (its kind, such as "input[submit]", and
// its form name, such as "_save"); those do not change when a button is
// renamed, so the control can be found by them and its new caption read.
// Replay names that caption when the step's element is gone, and heal
// records the step on it.
//
// Contract: runs on the caller's thread and asks the driver a few
// single-element questions (element_exists, fingerprint, a11y_hint), each
// bounded by the driver's own deadlines. Never fails: a driver error, a
// fingerprint without a kind or a name, a name that more than one element
// bears, or a caption an exact text lookup does not take back to the same
// control all give none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver/app_driver.h"
#include "trace/step.h"

namespace vs::replay {

// Whether two fingerprint kinds ("button", "a", "input[submit]",
// "div[role=button]") name the same kind of control: the same tag (an
// input of the same role: a text field is not a submit button), or the
// same role, given by the kind or implied by its tag ("input[submit]" and
// "button" are both buttons; "a" is a link).
bool same_kind(std::string_view observed, std::string_view seen);

// The caption under which an exact text lookup now finds the control the
// fingerprint was observed on, or none. Its white space is written as a
// flow would quote it: plain single spaces, none at either end.
std::optional<std::string> relocated_caption(driver::AppDriver& driver, const trace::Fingerprint& observed);

}  // namespace vs::replay
