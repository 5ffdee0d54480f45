// The browser a web driver works in: the process-wide shared Chromium (one
// process, one browser context per driver) or a private one.
//
// The shared browser lives in a cell created on first use and never
// destroyed. It is probed (Browser.getVersion) before each reuse and
// relaunched when the probe fails. It is shut down only when no
// command-line invocation is active and no driver uses it: the command
// line counts its invocations here, and the last one to end shuts it down
// (if a driver still uses it then, the shutdown happens when that driver is
// released). A signal handler ends it at once with
// `shutdown_shared_browser_now`. There is no idle time-out, and an engine
// that exits without shutting it down takes it along (parent-death signal).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "driver/run_context.h"
#include "web/cdp.h"

namespace vs::web {

// The error of building a web driver.
struct AdapterError {
  enum class Kind { NotImplemented, NotAvailable, Web };
  Kind kind = Kind::Web;
  // The adapter name (NotImplemented, NotAvailable) or the failure text
  // (Web).
  std::string detail;

  static AdapterError not_implemented(std::string adapter) {
    return {Kind::NotImplemented, std::move(adapter)};
  }
  static AdapterError not_available(std::string adapter) {
    return {Kind::NotAvailable, std::move(adapter)};
  }
  static AdapterError web(std::string text) { return {Kind::Web, std::move(text)}; }

  // "adapter '{}' is not implemented yet", "adapter '{}' is not available
  // on this platform", "web adapter: {}".
  std::string text() const;
};

// Starts a browser as `settings` say: headless unless headed, the
// executable `chrome` or else one found on `search_path`, its profile in
// `temp_dir`; `extra_args` appended. Reads no environment variable. Errors:
// "building launch options: {}" (a refused argument), "launching browser:
// {}" (with a note about visible windows when headed).
Result<cdp::Browser, AdapterError> launch_browser(const std::vector<std::string>& extra_args,
                                                  const driver::BrowserSettings& settings);

// A driver's use of the shared browser: counted from acquisition until it
// is released.
class SharedLease {
 public:
  SharedLease();
  ~SharedLease();
  SharedLease(SharedLease&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  SharedLease& operator=(SharedLease&&) = delete;
  SharedLease(const SharedLease&) = delete;

 private:
  bool live_ = true;
};

// A copy of the shared browser's handle, launching (or relaunching) it as
// needed, with the lease that keeps it from being shut down. A launch here
// is always headless and takes the executable and profile place from
// `settings`; a browser already running is reused whatever its settings
// were. Errors: `launch_browser`'s, or "opening keep-alive tab: {}".
Result<std::pair<cdp::Browser, SharedLease>, AdapterError> acquire_shared_browser(
    const driver::BrowserSettings& settings);

// Shuts the shared browser down when no invocation is active and no driver
// holds a lease; otherwise the shutdown happens when the last of them ends.
// Never fails; does nothing when there is no shared browser.
void shutdown_shared_browser();
// Ends the shared browser and every private one at once (SIGKILL), whoever
// uses them, and removes their profile directories: for signal handlers.
// Drivers still on them see a closed connection.
void shutdown_shared_browser_now();

// The command line's active invocations. The last `end_invocation` calls
// `shutdown_shared_browser`.
void begin_invocation();
void end_invocation();
size_t active_invocations();

// Counts one invocation from its construction until `end` or its
// destruction, whichever comes first.
class InvocationGuard {
 public:
  InvocationGuard() { begin_invocation(); }
  ~InvocationGuard() { end(); }
  InvocationGuard(const InvocationGuard&) = delete;
  InvocationGuard& operator=(const InvocationGuard&) = delete;

  // Ends the count now; later calls do nothing.
  void end() {
    if (std::exchange(live_, false)) end_invocation();
  }

 private:
  bool live_ = true;
};

// The shared browser's process id, if one is in the cell.
std::optional<pid_t> shared_browser_pid();

}  // namespace vs::web
