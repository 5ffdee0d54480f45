// ForwardingDriver: an AppDriver that hands every operation, unchanged, to
// another driver chosen anew at each call.
//
// A subclass says which driver receives the next call (`forward_target`) and
// what a call answers when there is none (`no_target_error`); it overrides the
// operations it answers itself. Every operation of driver/operations.def is
// forwarded, so a new operation needs no code here.
//
// Contract:
// - A forwarded call passes its arguments on as given (those taken by value
//   are moved) and returns the target's answer or error unchanged.
// - Without a target, a call fails with `no_target_error()` and releases any
//   argument it was given by value; the dialog takers, which cannot fail,
//   answer none.
// - Threads and ownership: those of AppDriver (one caller at a time); the
//   forwarding driver neither owns nor keeps the target between calls.
#pragma once

#include "driver/app_driver.h"

namespace vs::driver {

class ForwardingDriver : public AppDriver {
 public:
#define VS_DRIVER_OP(name, result, params, args, kind, ...) result name params override;
#include "driver/operations.def"
#undef VS_DRIVER_OP

 protected:
  // The driver that receives the next call; null when there is none.
  virtual AppDriver* forward_target() = 0;
  // What a call answers when `forward_target()` is null.
  virtual DriverError no_target_error() const = 0;
};

}  // namespace vs::driver
