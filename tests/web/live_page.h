// A WebAppDriver with one fixture page open, for the tests of the
// operations that act on and read a live page.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "web/web_driver.h"
#include "web_fixture.h"

namespace vs::web::testing {

// A new driver, or null with a test failure recorded when it cannot be made.
inline std::unique_ptr<WebAppDriver> new_driver(WebDriverOptions options = {}) {
  auto d = WebAppDriver::create(std::move(options));
  if (!d.ok()) {
    ADD_FAILURE() << d.error().text();
    return nullptr;
  }
  return std::move(d).value();
}

inline driver::UiaSelector css(std::string s) { return driver::UiaSelector::by_css(std::move(s)); }

// A JSON text value, to compare page answers with.
inline json::Value str(std::string s) { return json::Value(std::move(s)); }

// A target inside an iframe, named by the frame and a CSS selector.
inline driver::UiaSelector framed(std::string frame, std::string inner_css) {
  driver::UiaSelector s;
  s.frame = driver::FrameQuery{std::move(frame), std::move(inner_css), std::nullopt, std::nullopt};
  return s;
}

// The display text of a failed result, or a note that it did not fail.
template <class R>
std::string failure(const R& r) {
  return r.ok() ? std::string("(no failure)") : r.error().text();
}

// How long a test that expects an element to be absent lets the driver
// search for it: well above what a present element needs on a loaded
// machine, well below the driver's default.
inline constexpr std::chrono::milliseconds kShortFindLimit{1500};

// Driver options whose search for an absent element ends after
// kShortFindLimit.
inline WebDriverOptions short_find() {
  WebDriverOptions o;
  o.find_limit = kShortFindLimit;
  return o;
}

// Serves tests/fixtures/web and opens `page` in a fresh driver built with
// `options`. `ok()` is false (with a test failure recorded) when the driver
// or the launch failed.
class LivePage {
 public:
  explicit LivePage(std::string_view page,
                    std::optional<driver::WebBrowserConfig> config = std::nullopt,
                    FixtureServer::Route extra = nullptr, WebDriverOptions options = {})
      : server_(std::move(extra)), driver_(new_driver(std::move(options))) {
    if (!driver_) return;
    if (config) (void)driver_->stage_browser(*config);
    auto r = driver_->launch(server_.url(std::string("/") + std::string(page)), "",
                             std::chrono::seconds(10));
    if (!r.ok()) {
      ADD_FAILURE() << "launching " << page << ": " << r.error().text();
      driver_.reset();
    }
  }

  bool ok() const { return driver_ != nullptr; }
  WebAppDriver& d() { return *driver_; }
  WebAppDriver* operator->() { return driver_.get(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  // The value of a page expression (promises awaited).
  json::Value js(std::string_view expression) { return eval(driver_->tab().value(), expression); }

 private:
  FixtureServer server_;
  std::unique_ptr<WebAppDriver> driver_;
};

}  // namespace vs::web::testing
