// WebAppDriver's dialog operations. The dialog listener (page_events.cpp)
// answers every JavaScript dialog on the client's event thread; these
// operations arm the answer for the next one and hand over what fired.
// Each touches the shared slots under their lock and nothing else.
#include "web/web_driver.h"

namespace vs::web {

// An arm serves the next dialog only; a dialog fired under an earlier arm is
// forgotten. An unexpected dialog stays for `take_unexpected_dialog`.
driver::DriverResult<void> WebAppDriver::arm_dialog(driver::DialogArm arm) {
  MutexLock lk(dialogs_->mu);
  dialogs_->state.fired.reset();
  dialogs_->state.armed = std::move(arm);
  return {};
}

// Hands over the dialog the arm answered; an arm no dialog used is
// discarded, so a later dialog counts as unexpected.
std::optional<driver::FiredDialog> WebAppDriver::take_fired_dialog() {
  MutexLock lk(dialogs_->mu);
  dialogs_->state.armed.reset();
  return std::exchange(dialogs_->state.fired, std::nullopt);
}

std::optional<driver::FiredDialog> WebAppDriver::take_unexpected_dialog() {
  MutexLock lk(dialogs_->mu);
  return std::exchange(dialogs_->state.unexpected, std::nullopt);
}

}  // namespace vs::web
