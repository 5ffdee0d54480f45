#include "web/shared_browser.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace vs::web {

namespace {

constexpr std::string_view kHeadedNote =
    "note: Chromium was asked for a VISIBLE window by VORNSTEAD_HEADED or --keep-open. A host "
    "with no desktop session (SSH, a container, a CI runner) cannot give it one, and Chromium "
    "exits during startup — which surfaces as a port or timeout error rather than as a missing "
    "display. Unset VORNSTEAD_HEADED or pass --headless to run headless.";

constexpr std::string_view kDefaultHeadedNote =
    "note: `record` shows Chromium in a VISIBLE window unless --headless is given. A host with no "
    "desktop session (SSH, a container, a CI runner) cannot give it one, and Chromium exits during "
    "startup — which surfaces as a port or timeout error rather than as a missing display. Pass "
    "--headless to record headless.";

// A liveness probe gets less time than an ordinary call: a browser that
// does not answer within it is replaced.
constexpr cdp::Millis kProbeTimeout{5000};

// The browser and its keep-alive tab: the about:blank tab of the default
// context that the browser opens as it starts. Nothing acts on that tab, so
// it is not attached; its target id is all that is kept of it.
struct SharedPair {
  cdp::Browser browser;
  std::string keep_alive;
};

struct SharedCell {
  std::mutex mu;
  std::unique_ptr<SharedPair> pair;
};

std::atomic<bool> g_cell_created{false};

SharedCell& shared_cell() {
  static SharedCell* cell = [] {
    g_cell_created = true;
    return new SharedCell();  // never destroyed
  }();
  return *cell;
}

// The invocation and lease counts. Lock order: this, then the cell's mutex.
struct Lifecycle {
  std::mutex mu;
  size_t invocations = 0;
  size_t leases = 0;
  bool shutdown_pending = false;
};

Lifecycle& lifecycle() {
  static Lifecycle* l = new Lifecycle();
  return *l;
}

std::unique_ptr<SharedPair> take_pair() {
  if (!g_cell_created) return nullptr;
  SharedCell& cell = shared_cell();
  std::lock_guard lk(cell.mu);
  return std::exchange(cell.pair, nullptr);
}

void end_pair(std::unique_ptr<SharedPair>& pair) {
  if (!pair) return;
  // Kill first: releasing the handles then only reaps the process.
  pair->browser.kill();
  pair.reset();
}

}  // namespace

std::string AdapterError::text() const {
  switch (kind) {
    case Kind::NotImplemented:
      return fmt("adapter '{}' is not implemented yet", {detail});
    case Kind::NotAvailable:
      return fmt("adapter '{}' is not available on this platform", {detail});
    case Kind::Web:
      return "web adapter: " + detail;
  }
  return detail;
}

Result<cdp::Browser, AdapterError> launch_browser(const std::vector<std::string>& extra_args,
                                                  const driver::BrowserSettings& settings) {
  const bool headed = settings.headed;
  cdp::LaunchOptions options;
  options.headless = !headed;
  options.sandbox = false;
  options.args = extra_args;
  options.path = settings.chrome;
  options.search_path = settings.search_path;
  options.temp_dir = settings.temp_dir;
  if (auto refused = cdp::check_browser_args(options.args))
    return err(AdapterError::web("building launch options: " + *refused));
  auto browser = cdp::Browser::launch(options);
  if (!browser) {
    std::string text = "launching browser: " + browser.error().message;
    if (headed) text += "\n" + std::string(settings.headed_by_default ? kDefaultHeadedNote : kHeadedNote);
    return err(AdapterError::web(std::move(text)));
  }
  return std::move(browser).value();
}

SharedLease::SharedLease() {
  Lifecycle& l = lifecycle();
  std::lock_guard lk(l.mu);
  ++l.leases;
}

SharedLease::~SharedLease() {
  if (!live_) return;
  Lifecycle& l = lifecycle();
  bool shut = false;
  {
    std::lock_guard lk(l.mu);
    if (l.leases > 0) --l.leases;
    shut = l.leases == 0 && l.invocations == 0 && l.shutdown_pending;
  }
  if (shut) shutdown_shared_browser();
}

Result<std::pair<cdp::Browser, SharedLease>, AdapterError> acquire_shared_browser(
    const driver::BrowserSettings& settings) {
  // The shared browser never shows a window: headed drivers get a private
  // one.
  driver::BrowserSettings headless = settings;
  headless.headed = false;
  SharedLease lease;
  SharedCell& cell = shared_cell();
  std::unique_ptr<SharedPair> replaced;
  std::optional<cdp::Browser> copy;
  {
    std::lock_guard lk(cell.mu);
    if (cell.pair &&
        cell.pair->browser.call("Browser.getVersion", json::Value::object(), kProbeTimeout)) {
      copy = cell.pair->browser;
    } else {
      auto launched = launch_browser({}, headless);
      if (!launched) return err(std::move(launched).error());
      // The tab the browser starts with keeps it alive: opening another one
      // would start another renderer while the driver's own tab is waited
      // for.
      auto tab = launched->wait_for_initial_page();
      if (!tab) {
        launched->kill();
        return err(AdapterError::web("opening keep-alive tab: " + tab.error().message));
      }
      replaced =
          std::exchange(cell.pair, std::make_unique<SharedPair>(SharedPair{*launched, *tab}));
      copy = *launched;
    }
  }
  // A replaced browser failed its probe; make sure it is gone.
  end_pair(replaced);
  return std::make_pair(std::move(*copy), std::move(lease));
}

void shutdown_shared_browser() {
  Lifecycle& l = lifecycle();
  std::unique_ptr<SharedPair> pair;
  {
    std::lock_guard lk(l.mu);
    if (l.invocations > 0 || l.leases > 0) {
      l.shutdown_pending = true;
      return;
    }
    l.shutdown_pending = false;
    pair = take_pair();
  }
  end_pair(pair);
}

void shutdown_shared_browser_now() {
  // A browser still starting holds the shared cell until its start ends:
  // killed first, it fails at once, so the cell is free and the command
  // hears of it now rather than when the start would have given up.
  cdp::kill_all_browsers_now();
  std::unique_ptr<SharedPair> pair = take_pair();
  end_pair(pair);
  // Drivers may still hold the shared browser or a private one: their
  // profiles go now, since their handles will never be released.
  cdp::end_all_browsers_now();
}

void begin_invocation() {
  Lifecycle& l = lifecycle();
  std::lock_guard lk(l.mu);
  ++l.invocations;
}

void end_invocation() {
  Lifecycle& l = lifecycle();
  bool last = false;
  {
    std::lock_guard lk(l.mu);
    if (l.invocations > 0) --l.invocations;
    last = l.invocations == 0;
  }
  if (last) shutdown_shared_browser();
}

size_t active_invocations() {
  Lifecycle& l = lifecycle();
  std::lock_guard lk(l.mu);
  return l.invocations;
}

std::optional<pid_t> shared_browser_pid() {
  if (!g_cell_created) return std::nullopt;
  SharedCell& cell = shared_cell();
  std::lock_guard lk(cell.mu);
  if (!cell.pair) return std::nullopt;
  return cell.pair->browser.pid();
}

}  // namespace vs::web
