// Two drivers that need no application: the no-op driver of API flows and
// the placeholder of the Windows UI Automation driver.
#pragma once

#include "driver/app_driver.h"

namespace vs::driver {

// Serves flows whose app is "api": launching succeeds, no element ever
// exists, and clicking, reading or typing fails with a text that says an API
// flow may only use out-of-band steps. Everything else keeps the AppDriver
// defaults. Stateless.
class NoOpDriver final : public AppDriver {
 public:
  DriverResult<void> launch(std::string_view target, std::string_view window_title,
                            std::chrono::milliseconds timeout) override;
  DriverResult<bool> element_exists(const UiaSelector& sel) override;
  DriverResult<void> invoke(const UiaSelector& sel) override;
  DriverResult<std::string> read_text(const UiaSelector& sel) override;
  DriverResult<void> type_text(const UiaSelector& sel, std::string_view text) override;
  DriverResult<ScreenSize> screen_size() override;
};

// "app 'api' has no UI: '{}' is not available — an api flow may only use
// out-of-band steps (assert_api / assert_sql)" with the operation's word.
std::string api_refusal_text(std::string_view operation);

// Keeps the place of the desktop driver, which this platform does not have:
// the required operations and `type_focused` fail with UnsupportedPlatform,
// so a run fails at launch; everything else keeps the AppDriver defaults.
// Stateless.
class UiaAppDriver final : public AppDriver {
 public:
  DriverResult<void> launch(std::string_view target, std::string_view window_title,
                            std::chrono::milliseconds timeout) override;
  DriverResult<bool> element_exists(const UiaSelector& sel) override;
  DriverResult<void> invoke(const UiaSelector& sel) override;
  DriverResult<std::string> read_text(const UiaSelector& sel) override;
  DriverResult<void> type_text(const UiaSelector& sel, std::string_view text) override;
  DriverResult<void> type_focused(std::string_view text) override;
  DriverResult<ScreenSize> screen_size() override;
};

}  // namespace vs::driver
