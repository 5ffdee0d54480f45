// A screenshot a driver has started and not yet handed over
// (`AppDriver::start_capture`).
//
// The driver asks the application for the picture and returns at once, so
// the caller can read the page (password fields, element boxes) while the
// application renders it. `take` waits for the picture and hands over the
// PNG bytes that `capture_png` would have given; it answers once, later
// calls fail. Between `start_capture` and `take` the caller makes only
// calls that read: an action in between could show in the picture.
// `same_page` tells whether the page has stayed the one the picture was
// asked of: when it answers false, what the caller read since may belong
// to another page than the picture (a link followed by the last action
// loads while the caller reads), so nothing read may be applied to it.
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
  // Whether the application still shows the page the screenshot was
  // started on, as far as the driver has heard.
  using PageCheck = std::function<bool()>;

  explicit PendingCapture(Taker taker, PageCheck same_page = nullptr)
      : taker_(std::make_shared<Taker>(std::move(taker))), same_page_(std::move(same_page)) {}

  // True unless the driver has heard that the page changed since the
  // screenshot was started; a driver that cannot tell answers true.
  bool same_page() const { return !same_page_ || same_page_(); }

  Result<std::optional<std::string>, DriverError> take() {
    if (!taker_ || !*taker_)
      return Err<DriverError>{DriverError::capture("the screenshot was already handed over")};
    Taker taker = std::exchange(*taker_, nullptr);
    return taker();
  }

 private:
  std::shared_ptr<Taker> taker_;
  PageCheck same_page_;
};

}  // namespace vs::driver
