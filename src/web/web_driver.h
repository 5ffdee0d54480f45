// WebAppDriver: the AppDriver of web applications, over a Chromium browser
// driven by our DevTools client.
//
// A driver normally works in the process-wide shared browser, in a browser
// context of its own (cookies, storage and caches never mix between
// drivers); headed runs and VORNSTEAD_NO_SHARED_BROWSER give it a private
// browser, which ends with the driver. It has no page until `launch` opens
// its tab after applying what was staged (browser emulation, session,
// mocks). Releasing a driver closes its tab and disposes its context; a
// private browser's process ends with the last handle.
//
// Used by one thread at a time; the event listeners share `console`,
// `dialogs` and `network` with it through their own locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/app_driver.h"
#include "web/cdp.h"
#include "web/page_events.h"
#include "web/shared_browser.h"
#include "web/web_errors.h"

namespace vs::web {

class WebAppDriver final : public driver::AppDriver {
 public:
  // Builds a driver on the shared browser or, when headed or
  // VORNSTEAD_NO_SHARED_BROWSER is set, on a private one. Reads the
  // environment. Errors: those of `acquire_shared_browser` and
  // `launch_browser`, or "creating browser context: {}".
  static Result<std::unique_ptr<WebAppDriver>, AdapterError> create();
  ~WebAppDriver() override;

  // The driver's tab; "no page open: call launch first" (browser kind)
  // before a successful launch.
  driver::DriverResult<cdp::Tab> tab() const;
  const cdp::Browser& browser() const { return *browser_; }
  // The driver's context in the shared browser; none on a private browser.
  const std::optional<std::string>& context_id() const { return context_id_; }
  const std::optional<std::string>& downloads_dir() const { return downloads_dir_; }
  const std::shared_ptr<ConsoleLines>& console() const { return console_; }
  const std::shared_ptr<SharedDialogs>& dialogs() const { return dialogs_; }
  const std::shared_ptr<NetworkActivity>& network() const { return network_; }
  const std::set<std::string>& claimed_downloads() const { return claimed_downloads_; }

  // --- AppDriver
  driver::DriverResult<void> launch(std::string_view target, std::string_view window_title,
                                    std::chrono::milliseconds timeout) override;
  driver::DriverResult<bool> element_exists(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> invoke(const driver::UiaSelector& sel) override;
  driver::DriverResult<std::string> read_text(const driver::UiaSelector& sel) override;
  driver::DriverResult<void> type_text(const driver::UiaSelector& sel,
                                       std::string_view text) override;
  driver::DriverResult<void> stage_session(driver::WebSession session) override;
  driver::DriverResult<void> navigate(std::string_view url) override;
  driver::DriverResult<void> reload() override;
  // Always 1280 × 720, whatever the viewport.
  driver::DriverResult<driver::ScreenSize> screen_size() override;
  driver::DriverResult<void> stage_mocks(std::vector<driver::WebMock> mocks) override;
  driver::DriverResult<void> stage_browser(driver::WebBrowserConfig config) override;

 private:
  WebAppDriver() = default;

  // Closes a replaced tab, or detaches from it when the new tab is the same
  // page target.
  static void retire_tab(const cdp::Tab& old, const cdp::Tab* replacement);
  // Leaves the shared browser: closes the tab, disposes the context, ends
  // the lease.
  void leave_shared_browser();
  // Removes the driver's own downloads directory if it is still empty.
  void drop_empty_downloads_dir();

  // Declared first so it is released last, after every browser handle.
  std::optional<SharedLease> lease_;

  std::vector<driver::WebMock> mocks_;
  std::vector<json::Value> seen_collections_;
  std::optional<std::string> context_id_;
  std::optional<driver::WebSession> session_;
  std::optional<std::string> seed_script_id_;
  std::optional<driver::WebBrowserConfig> browser_config_;
  std::optional<std::string> downloads_dir_;
  // The downloads directory was made by the driver (not configured): it is
  // removed again when nothing was downloaded into it.
  bool own_downloads_dir_ = false;
  std::optional<cdp::Browser> browser_;
  std::shared_ptr<ConsoleLines> console_ = std::make_shared<ConsoleLines>();
  std::shared_ptr<SharedDialogs> dialogs_ = std::make_shared<SharedDialogs>();
  std::set<std::string> claimed_downloads_;
  std::shared_ptr<NetworkActivity> network_ = std::make_shared<NetworkActivity>();
  std::optional<cdp::Tab> tab_;

  template <class F>
  friend auto retry_on_transport_fault(const WebAppDriver& driver, F&& operation)
      -> Result<typename std::invoke_result_t<F, const cdp::Tab&>::value_type, std::string>;
};

// Runs `operation` (a callable taking the tab and returning a
// cdp::CdpResult) and retries transport faults: at most four runs, with
// pauses of 300, 600 and 900 ms. Returns the value or the text of the last
// failure; without a tab the failure is the display text of "no page open:
// call launch first" (browser kind). The caller wraps a failure with
// web_err under its own context.
template <class F>
auto retry_on_transport_fault(const WebAppDriver& driver, F&& operation)
    -> Result<typename std::invoke_result_t<F, const cdp::Tab&>::value_type, std::string> {
  for (int attempt = 0;; ++attempt) {
    std::string failure;
    if (!driver.tab_) {
      failure = driver::DriverError::browser("no page open: call launch first").text();
    } else {
      auto r = operation(*driver.tab_);
      if (r) return r;
      failure = std::move(r).error();
    }
    if (attempt == 3 || !is_transport_fault(failure)) return err(std::move(failure));
    std::this_thread::sleep_for(std::chrono::milliseconds(300) * (attempt + 1));
  }
}

}  // namespace vs::web
