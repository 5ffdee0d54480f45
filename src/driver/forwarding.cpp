// Every operation of driver/operations.def, forwarded to the current target.
#include "driver/forwarding.h"

#include <utility>

namespace vs::driver {
namespace {

// The answer of a call without a target: the error, or none from the dialog
// takers, which cannot fail.
template <class R>
R without_target(DriverError e) {
  if constexpr (FallibleResult<R>) {
    return Err<DriverError>{std::move(e)};
  } else {
    return R{};
  }
}

}  // namespace

#define VS_DRIVER_OP(name, result, params, args, kind, ...)                 \
  result ForwardingDriver::name params {                                    \
    AppDriver* vs_forward_to_ = forward_target();                                   \
    if (vs_forward_to_ == nullptr) return without_target<result>(no_target_error()); \
    return vs_forward_to_->name args;                                               \
  }
#include "driver/operations.def"
#undef VS_DRIVER_OP

}  // namespace vs::driver
