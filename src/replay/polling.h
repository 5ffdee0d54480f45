// The polling rules shared by the replay checks: deadlines on the monotonic
// clock, the 200 ms pause between readings, how a driver transport fault
// costs one reading but not the check, and the out-of-band poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "driver/app_driver.h"
#include "driver/driver_error.h"
#include "driver/oob.h"
#include "replay/load_trace.h"

namespace vs::replay::polling {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The pause between two readings of one poll.
inline constexpr std::chrono::milliseconds kPause{200};

// Now plus `timeout_ms`; a timeout beyond the clock's range gives its last
// instant instead of wrapping.
Instant deadline_after(uint64_t timeout_ms);
// Whether the clock reads the deadline or later.
bool reached(Instant deadline);
// Milliseconds left until the deadline, 0 once it is reached.
std::chrono::milliseconds remaining(Instant deadline);
// Sleeps one full pause (an interrupted sleep continues for the rest).
void pause();

// Whether a transport fault that `driver` met may pass: false once the
// driver's connection is gone for good (`connection_lost`), when no later
// reading can succeed.
bool fault_may_pass(driver::AppDriver& driver);

// One driver reading of a poll: the value when the driver answered; none
// when it met a transport fault, which then replaces `last_fault`; any other
// driver failure, and a transport fault of a driver whose connection is
// gone for good, is the run error that ends the poll.
template <class T>
Result<std::optional<T>, ReplayError> tolerate(driver::AppDriver& driver, driver::DriverResult<T> result,
                                               std::optional<driver::DriverError>& last_fault) {
  if (result) return std::optional<T>(std::move(result).value());
  driver::DriverError e = std::move(result).error();
  if (e.kind == driver::DriverError::Kind::TransportFault && fault_may_pass(driver)) {
    last_fault = std::move(e);
    return std::optional<T>();
  }
  return err(ReplayError::driver(std::move(e)));
}

// The run error of a poll that reached its deadline without one reading:
// the last fault, else a transport fault "the assertion never completed a
// reading".
ReplayError exhausted(std::optional<driver::DriverError> last_fault);

// The answer of an out-of-band poll: a failure text (none: the probe held)
// and, when it held, the response body the check returned.
struct OobAnswer {
  std::optional<std::string> failure;
  std::optional<std::string> body;
};

// Runs the probe until it holds, the deadline passes or the process is
// being ended by a signal (base/end_signal.h); a probe that may
// not be repeated is sent once, and its failure then carries the note that
// says so. Every attempt gets what is left of the budget as its own time
// limit. A check that cannot be run is a run error at once. The values of
// `secrets`, the run's set, are masked in failure texts and errors.
Result<OobAnswer, ReplayError> poll_oob(const driver::OobProbe& probe, uint64_t timeout_ms,
                                        const trace::SecretSet& secrets);

}  // namespace vs::replay::polling
