// Internal to the out-of-band checks: the per-kind attempts behind `check`
// and the per-attempt time-outs they share.
#pragma once

#include <chrono>

#include "driver/oob.h"

namespace vs::driver::oob_detail {

// How long one attempt may connect and run in all, from what is left of
// the polling budget: at least 10 s each; 30 s in all when nothing is left.
struct AttemptLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
};
AttemptLimits attempt_limits(std::chrono::milliseconds remaining);

Result<OobVerdict, DriverError> check_api(const OobProbe::Api& probe, const AttemptLimits& limits);
Result<OobVerdict, DriverError> check_sql(const OobProbe::Sql& probe, const AttemptLimits& limits);

}  // namespace vs::driver::oob_detail
