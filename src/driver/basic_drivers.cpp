/*
 * Answers driver calls with constants: `NoOpDriver` lets a run launch and then finds no element to
 * act on, while `UiaAppDriver` already fails at launch. The operations without a default must be
 * overridden here, or the classes could not be instantiated. No body reads its arguments or any
 * state, so the answers do not depend on the order of calls.
 */
#include "driver/basic_drivers.h"

#include "base/format.h"

namespace vs::driver {

std::string api_refusal_text(std::string_view operation) {
  return fmt(
      "app 'api' has no UI: '{}' is not available \u2014 an api flow may only use out-of-band "
      "steps (assert_api / assert_sql)",
      {operation});
}

DriverResult<void> NoOpDriver::launch(std::string_view, std::string_view,
                                      std::chrono::milliseconds) {
  return {};
}

DriverResult<bool> NoOpDriver::element_exists(const UiaSelector&) { return false; }

DriverResult<void> NoOpDriver::invoke(const UiaSelector&) {
  // The text names the word "click", not the operation's own name `invoke`.
  return refusal(api_refusal_text("click"));
}

DriverResult<std::string> NoOpDriver::read_text(const UiaSelector&) {
  return refusal(api_refusal_text("read_text"));
}

DriverResult<void> NoOpDriver::type_text(const UiaSelector&, std::string_view) {
  return refusal(api_refusal_text("type_text"));
}

DriverResult<ScreenSize> NoOpDriver::screen_size() { return ScreenSize{1, 1}; }

namespace {
// The error carries no message; `DriverError::text()` gives a fixed text for this kind.
Err<DriverError> platform_refusal() { return err(DriverError::unsupported_platform()); }
}  // namespace

DriverResult<void> UiaAppDriver::launch(std::string_view, std::string_view,
                                        std::chrono::milliseconds) {
  return platform_refusal();
}

DriverResult<bool> UiaAppDriver::element_exists(const UiaSelector&) { return platform_refusal(); }

DriverResult<void> UiaAppDriver::invoke(const UiaSelector&) { return platform_refusal(); }

DriverResult<std::string> UiaAppDriver::read_text(const UiaSelector&) {
  return platform_refusal();
}

DriverResult<void> UiaAppDriver::type_text(const UiaSelector&, std::string_view) {
  return platform_refusal();
}

// This operation has a default, and is overridden so that it fails with the same error as
// `type_text`.
DriverResult<void> UiaAppDriver::type_focused(std::string_view) { return platform_refusal(); }

DriverResult<ScreenSize> UiaAppDriver::screen_size() { return platform_refusal(); }

}  // namespace vs::driver
