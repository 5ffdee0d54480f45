// The inner pieces of step execution that the run loop does not call
// directly: the actionability wait with an adjustable covered-
// element minimum, and the dialog declared by a pointer step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "driver/app_driver.h"
#include "driver/records.h"
#include "replay/load_trace.h"
#include "replay/steps.h"
#include "trace/action.h"
#include "trace/refs.h"

namespace vs::replay {

// The shortest time a covered ("obscured…") element is waited for.
inline constexpr uint64_t kObscuredMinimumMs = 30000;

// `wait_actionable` with the covered-element minimum given.
Result<std::optional<std::string>, ReplayError> wait_actionable_with_minimum(
    driver::AppDriver& driver, const driver::UiaSelector& element, uint64_t timeout_ms, uint64_t obscured_minimum_ms,
    ReadyFor ready_for = ReadyFor::Pointer);

// ---- Dialogs declared by pointer steps ------------------------------------

// The dialog the action's parameters declare under "dialog": none without
// the key; the reader's error when the value does not read as a dialog.
Result<std::optional<trace::Dialog>, std::string> dialog_from_params(const trace::Action& action);

// The arm built from a declaration: the expected message as written, the
// reply with its `${NAME}` references resolved (captured values are not
// substituted; resolved values join `secrets`), the disposition.
Result<driver::DialogArm, trace::MissingSecret> dialog_arm(const trace::Dialog& dialog, trace::SecretSet& secrets);

// One pointer action of a step.
struct PointerAction {
  enum class Kind : uint8_t { Click, DoubleClick, RightClick, Hover };
  Kind kind = Kind::Click;
  // Click only: x and y as percentages of the element's box.
  std::optional<std::pair<double, double>> point;
};

// Performs the action with the declared dialog armed first and verified
// after: a step failure text (an unset reply secret, or the verdict of
// `verify_dialog`), none when all went as declared; a driver failure of the
// arm or the action is a run error.
Result<std::optional<std::string>, ReplayError> dispatch_with_dialog(driver::AppDriver& driver,
                                                                     const std::optional<trace::Dialog>& dialog,
                                                                     const PointerAction& action,
                                                                     const driver::UiaSelector& element,
                                                                     trace::SecretSet& secrets);

}  // namespace vs::replay
