// Dialogs declared by pointer steps: armed on the driver before the action,
// verified after it.
#include "driver/verdicts.h"
#include "replay/step_parts.h"

namespace vs::replay {

Result<std::optional<trace::Dialog>, std::string> dialog_from_params(const trace::Action& action) {
  return trace::read_dialog(action);
}

// Only the reply has its secret references resolved; the message goes into the arm as the trace
// wrote it. A dialog without a reply leaves `arm.reply` unset, and a reply naming a missing secret
// yields that error instead of an arm.
Result<driver::DialogArm, trace::MissingSecret> dialog_arm(const trace::Dialog& dialog, trace::SecretSet& secrets) {
  driver::DialogArm arm;
  arm.message = dialog.message;
  if (dialog.reply) arm.reply = VS_TRY(trace::resolve_refs(*dialog.reply, secrets));
  arm.disposition = dialog.disposition;
  return arm;
}

namespace {

// The point matters to a plain click alone: with one the click lands at that position, without one
// the element is invoked. The other kinds ignore it.
driver::DriverResult<void> perform(driver::AppDriver& driver, const PointerAction& action,
                                   const driver::UiaSelector& element) {
  switch (action.kind) {
    case PointerAction::Kind::Click:
      if (action.point) return driver.click_at(element, action.point->first, action.point->second);
      return driver.invoke(element);
    case PointerAction::Kind::DoubleClick:
      return driver.double_click(element);
    case PointerAction::Kind::RightClick:
      return driver.context_click(element);
    case PointerAction::Kind::Hover:
      return driver.hover(element);
  }
  return driver.invoke(element);
}

}  // namespace

// Three outcomes: an empty optional means the step may go on, a text is a failure of the step, and
// a ReplayError means the driver could not arm or act.
Result<std::optional<std::string>, ReplayError> dispatch_with_dialog(driver::AppDriver& driver,
                                                                     const std::optional<trace::Dialog>& dialog,
                                                                     const PointerAction& action,
                                                                     const driver::UiaSelector& element,
                                                                     trace::SecretSet& secrets) {
  std::optional<driver::DialogArm> arm;
  if (dialog) {
    auto built = dialog_arm(*dialog, secrets);
    // Nothing is armed and the page is not touched.
    if (!built.ok()) return std::optional<std::string>(built.error().display());
    arm = std::move(built).value();
    // Arming has to come first because the dialog can open while the action is still running.
    VS_TRY_VOID(driver.arm_dialog(*arm).map_err(ReplayError::from_driver));
  }
  VS_TRY_VOID(perform(driver, action, element).map_err(ReplayError::from_driver));
  // With no declared dialog, the driver is not asked what fired.
  if (!arm) return std::optional<std::string>{};
  return driver::verify_dialog(*arm, driver.take_fired_dialog());
}

}  // namespace vs::replay
