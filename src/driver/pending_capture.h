// A screenshot a driver has started and not yet handed over
// (`AppDriver::start_capture`).
//
// The driver asks the application for the picture and returns at once, so
// the caller can read the page (password fields, element boxes) while the
// application renders it. `take` waits for the picture and hands over the
// PNG bytes that `capture_png` would have given; it answers once, later
// calls fail. Between `start_capture` and `take` the caller makes only
// calls that read: an action in between could show in the picture.
//
// Copies share the one screenshot. Used on the driver's thread, like the
// driver itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "driver/driver_error.h"

namespace vs::driver {

class PendingCapture {
 public:
  using Taker = std::function<Result<std::optional<std::string>, DriverError>()>;

  explicit PendingCapture(Taker taker) : taker_(std::make_shared<Taker>(std::move(taker))) {}

  Result<std::optional<std::string>, DriverError> take() {
    if (!taker_ || !*taker_)
      return Err<DriverError>{DriverError::capture("the screenshot was already handed over")};
    Taker taker = std::exchange(*taker_, nullptr);
    return taker();
  }

 private:
  std::shared_ptr<Taker> taker_;
};

}  // namespace vs::driver
