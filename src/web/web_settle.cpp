// Waiting for the page to settle after an action, so that a check that
// something is absent is judged on the page the action leads to: the
// navigation the action started (at once, or a moment later by the page's
// own script) has loaded its document, and what the page fetched since the
// action has come. A document counts as loaded shortly after it is ready
// and its own scripts and fetches have come, and the images, fonts and
// stylesheets it asked for count as fetched shortly after they were asked
// for (NetworkActivity): one that never comes holds the check no longer.
// And, before the page closes, letting a navigation still under way
// finish.
#include <algorithm>
#include <thread>

#include "web/web_driver.h"

namespace vs::web {

namespace {

using Clock = std::chrono::steady_clock;

// How often the page's activity is looked at while waiting.
constexpr std::chrono::milliseconds kLook{25};
// How long after its last request has finished a page is given to draw
// what the request brought.
constexpr std::chrono::milliseconds kCalm{100};

}  // namespace

driver::Settling WebAppDriver::settle_after(Clock::time_point acted_at, Clock::time_point deadline) {
  if (!tab_) return driver::Settling::Settled;
  const std::shared_ptr<NetworkActivity> activity = network_;
  const Clock::time_point quiet_until = acted_at + kNavigationQuiet;
  for (;;) {
    // A page that is gone settles nothing: the check's own reading then
    // says what was lost.
    if (connection_lost() || !tab_->is_open()) return driver::Settling::Settled;
    const Clock::time_point now = Clock::now();
    const bool navigating = activity->navigating_at(now);
    if (!navigating && now >= quiet_until && activity->quiet_since(acted_at, now, kCalm))
      return driver::Settling::Settled;
    if (now >= deadline)
      return navigating ? driver::Settling::StillNavigating : driver::Settling::Settled;
    std::this_thread::sleep_for(std::min<Clock::duration>(kLook, deadline - now));
  }
}

void WebAppDriver::let_navigation_finish() {
  if (!tab_ || !network_ || connection_lost() || !tab_->is_open()) return;
  // A form the last action submitted asks for its navigation from a task
  // of its own: one call the page answers comes after that task, and the
  // browser tells of the navigation before it answers.
  (void)tab_->call("Runtime.evaluate", json::Value(json::Object{{"expression", json::Value("0")}}),
                   std::chrono::milliseconds(1000));
  const Clock::time_point until = Clock::now() + kClosingNavigationLimit;
  for (;;) {
    if (connection_lost() || !tab_->is_open()) return;
    const Clock::time_point now = Clock::now();
    if (!network_->navigating_at(now) || now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kLook, until - now));
  }
}

}  // namespace vs::web
