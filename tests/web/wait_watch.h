// A driver for tests that hands every call to another driver and notes each
// wait that ended by running out instead of on what it waited for, so that
// a test can say no wait was held by something that never comes (a lost
// answer, a load event that never fires) by what happened, not by how long
// the run took on a machine that may be loaded.
//
// What counts as run out:
// - a settle (`settle_after`) that returned at or after its deadline;
// - an inventory (`scene`) that returned after the deadline of the wait it
//   ran in (the `DeadlineScope` of the check that asked for it): it kept
//   looking for a settled page past the check's own budget;
// - a screenshot (`start_capture`) whose answer was waited out (a transport
//   fault: a picture the page's navigation ended fails at once, with an
//   error of another kind). `finish` takes, after the run, each one the run
//   started and left untaken, so a picture lost while it held later calls
//   is counted too.
//
// Once a wait has run out, every later call fails at once: a run that
// would wait out each lost answer in turn ends as failed steps instead.
//
// Threads and ownership: those of AppDriver (one caller at a time); the
// inner driver is borrowed and outlives this one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/deadline_scope.h"
#include "driver/forwarding.h"

namespace vs::web::testing {

class WaitWatch final : public driver::ForwardingDriver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitWatch(driver::AppDriver& inner) : inner_(inner) {}

  // Takes the screenshots the run started and never took (each waits at
  // most until its own call limit) and returns every wait that ran out, one
  // line each; empty when none did.
  std::vector<std::string> finish() {
    for (driver::PendingCapture& picture : untaken_) {
      auto png = picture.take();
      if (!png.ok() && png.error().kind == driver::DriverError::Kind::TransportFault)
        ran_out_->push_back("a picture the run left untaken was never answered: " + png.error().text());
    }
    untaken_.clear();
    return *ran_out_;
  }

  driver::Settling settle_after(Clock::time_point acted_at, Clock::time_point deadline) override {
    const driver::Settling settled = ForwardingDriver::settle_after(acted_at, deadline);
    if (Clock::now() >= deadline) ran_out_->push_back("a settle ran to its deadline");
    return settled;
  }

  driver::DriverResult<std::optional<std::string>> scene() override {
    const std::optional<Clock::time_point> deadline = DeadlineScope::current();
    auto inventory = ForwardingDriver::scene();
    if (deadline && Clock::now() > *deadline)
      ran_out_->push_back("an inventory outlasted the deadline of the check it served");
    return inventory;
  }

  driver::DriverResult<std::optional<driver::PendingCapture>> start_capture() override {
    auto started = ForwardingDriver::start_capture();
    if (!started.ok() || !started->has_value()) return started;
    driver::PendingCapture inner = **started;
    // Copies share the one picture: the copy kept here takes it after the
    // run only when the run did not (else it answers "already handed
    // over", a capture error).
    untaken_.push_back(inner);
    return std::optional<driver::PendingCapture>(driver::PendingCapture(
        [inner, ran_out = ran_out_]() mutable {
          auto png = inner.take();
          if (!png.ok() && png.error().kind == driver::DriverError::Kind::TransportFault)
            ran_out->push_back("a picture was never answered: " + png.error().text());
          return png;
        },
        [inner] { return inner.same_page(); }));
  }

 protected:
  driver::AppDriver* forward_target() override { return ran_out_->empty() ? &inner_ : nullptr; }
  driver::DriverError no_target_error() const override {
    return driver::DriverError::browser("a wait ran out earlier in the run: " + ran_out_->front());
  }

 private:
  driver::AppDriver& inner_;
  std::shared_ptr<std::vector<std::string>> ran_out_ = std::make_shared<std::vector<std::string>>();
  std::vector<driver::PendingCapture> untaken_;
};

}  // namespace vs::web::testing
