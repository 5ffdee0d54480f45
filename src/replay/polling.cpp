#include "replay/polling.h"

#include <thread>
#include <utility>

#include "base/end_signal.h"

namespace vs::replay::polling {

Instant deadline_after(uint64_t timeout_ms) {
  const Instant now = Clock::now();
  // Room left on the clock, in whole milliseconds, so that adding never
  // overflows the clock's representation.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - now);
  if (room.count() < 0 || timeout_ms >= static_cast<uint64_t>(room.count())) return Instant::max();
  return now + std::chrono::milliseconds(static_cast<int64_t>(timeout_ms));
}

bool reached(Instant deadline) { return Clock::now() >= deadline; }

std::chrono::milliseconds remaining(Instant deadline) {
  const Instant now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

void pause() {
  // std::this_thread::sleep_for resumes after an interrupted sleep for the
  // time that remains.
  std::this_thread::sleep_for(kPause);
}

bool fault_may_pass(driver::AppDriver& driver) { return !driver.connection_lost().has_value(); }

ReplayError exhausted(std::optional<driver::DriverError> last_fault) {
  if (last_fault) return ReplayError::driver(std::move(*last_fault));
  return ReplayError::driver(driver::DriverError::transport_fault("the assertion never completed a reading"));
}

Result<OobAnswer, ReplayError> poll_oob(const driver::OobProbe& probe, uint64_t timeout_ms,
                                        const trace::SecretSet& secrets) {
  const bool repeatable = driver::is_retryable(probe);
  const Instant deadline = deadline_after(timeout_ms);
  for (;;) {
    driver::CheckOptions options;
    options.remaining = remaining(deadline);
    options.secrets = &secrets;
    driver::OobVerdict verdict = VS_TRY(driver::check(probe, options).map_err(ReplayError::from_driver));
    if (verdict.passed()) return OobAnswer{std::nullopt, std::move(verdict.body)};
    if (!repeatable) {
      return OobAnswer{verdict.message + " " + std::string(driver::kNotRetriedNote), std::nullopt};
    }
    // Once the process is being ended by a signal no further attempt is
    // made: the run stops and writes what it has.
    if (reached(deadline) || end_signal() != 0) return OobAnswer{std::move(verdict.message), std::nullopt};
    pause();
  }
}

}  // namespace vs::replay::polling
