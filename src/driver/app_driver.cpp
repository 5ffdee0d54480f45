// The defaults of the AppDriver operations: neutral answers and the fixed
// refusals a driver inherits for what its application does not support,
// generated from the default column of driver/operations.def.
#include "driver/app_driver.h"

#include <type_traits>

#include "base/format.h"

namespace vs::driver {
namespace {

// The neutral answer of an operation returning R: success with an empty
// value (none, an empty list, nothing), or an empty optional for the dialog
// takers, which cannot fail.
template <class R>
R neutral() {
  if constexpr (FallibleResult<R> && !std::is_void_v<typename R::value_type>) {
    return R(typename R::value_type{});
  } else {
    return R{};
  }
}

}  // namespace

#define VS_DRIVER_DEFAULT_REQUIRED(name, result, params, ...)
#define VS_DRIVER_DEFAULT_NEUTRAL(name, result, params, ...) \
  result AppDriver::name params { return neutral<result>(); }
#define VS_DRIVER_DEFAULT_REFUSE(name, result, params, ...) \
  result AppDriver::name params { return refusal(__VA_ARGS__); }
#define VS_DRIVER_DEFAULT_CUSTOM(name, result, params, ...) \
  result AppDriver::name params { __VA_ARGS__ }
#define VS_DRIVER_OP(name, result, params, args, kind, ...) \
  VS_DRIVER_DEFAULT_##kind(name, result, params, __VA_ARGS__)
#include "driver/operations.def"
#undef VS_DRIVER_OP
#undef VS_DRIVER_DEFAULT_REQUIRED
#undef VS_DRIVER_DEFAULT_NEUTRAL
#undef VS_DRIVER_DEFAULT_REFUSE
#undef VS_DRIVER_DEFAULT_CUSTOM

}  // namespace vs::driver
