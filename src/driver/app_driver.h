// AppDriver: the one interface through which replay, recording, the run
// recorder and the verdict helpers touch a live application.
//
// Every application kind has a driver behind it (web, the no-op driver of
// API flows, the desktop placeholder, the multi-surface registry, the agent
// surface); callers hold a boxed AppDriver and never know which kind it is.
//
// Six operations have no default and every driver provides them: `launch`,
// `element_exists`, `invoke`, `read_text`, `type_text` and `screen_size`.
// Every other operation has a default: a neutral answer ("none", an empty
// list) or a fixed refusal, a DriverError of kind ElementQuery whose text
// tells the author what the driver cannot do (`probe_frame` refuses with
// UnsupportedPlatform). A refusal changes no state.
//
// Contract, in brief:
// - A driver belongs to one run (one replay attempt or one recording) and
//   owns its connection to the application; it is called by one thread at a
//   time.
// - Elements are addressed by a UiaSelector the caller keeps; the driver
//   resolves it afresh on every call, no element handle survives a call.
// - A run stages first (`stage_session`, `stage_mocks`, `stage_browser`,
//   `stage_credentials`, only when the flow declares something), then
//   launches (`launch` applies what was staged), then sets the window
//   geometry where one is recorded, then per step: `activate_surface`,
//   `element_exists` per selector rung, `actionability_gate`, the action,
//   `take_unexpected_dialog`, the closing waits and assertions. `capture`,
//   `element_rect` and `password_rects` may come between steps at any time.
// - Dialogs: `arm_dialog` replaces any earlier arm and forgets a fired
//   dialog; the next dialog is answered as armed, kept as the fired dialog,
//   and the arm is used up. `take_fired_dialog` hands it over (and disarms);
//   a dialog that opens unarmed is answered by the driver's own rule and kept
//   for `take_unexpected_dialog`. Both takers consume what they return and
//   cannot fail.
//
// The operations form one table, driver/operations.def: their names, their
// signatures and their defaults are written there once, in the interface's
// own order, and the interface, its defaults, `kOperationNames`, the
// forwarding driver and the scripted test driver are generated from it.
// Implementations list their operations in the same order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "driver/driver_error.h"
#include "driver/pending_capture.h"
#include "driver/records.h"
#include "driver/rgba_image.h"
#include "trace/params.h"
#include "trace/refs.h"
#include "trace/step.h"

namespace vs::driver {

template <class T>
using DriverResult = Result<T, DriverError>;

// An operation result that can fail (a DriverResult), as opposed to the plain
// optional the dialog takers return; the default and forwarding operations
// generated from driver/operations.def branch on it.
template <class R>
concept FallibleResult = requires { typename R::error_type; };

// The error value of a driver's own refusal (kind ElementQuery).
inline Err<DriverError> refusal(std::string text) {
  return Err<DriverError>{DriverError::element_query(std::move(text))};
}

// Expands a parenthesised list: VS_DRIVER_OP_UNPAREN (a, b) is a, b.
#define VS_DRIVER_OP_UNPAREN(...) __VA_ARGS__
// A parenthesised list after a leading comma, or nothing for an empty list:
// f(x VS_DRIVER_OP_LEADING_COMMA (a, b)) is f(x, a, b), and with () f(x).
#define VS_DRIVER_OP_LEADING_COMMA(...) __VA_OPT__(, ) __VA_ARGS__

class AppDriver {
 public:
  AppDriver() = default;
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;
  virtual ~AppDriver() = default;

  // The 65 operations of driver/operations.def, in its order; each row there
  // says what the operation does and what its default answers.
#define VS_DRIVER_OP_PURE_REQUIRED = 0
#define VS_DRIVER_OP_PURE_NEUTRAL
#define VS_DRIVER_OP_PURE_REFUSE
#define VS_DRIVER_OP_PURE_CUSTOM
#define VS_DRIVER_OP(name, result, params, args, kind, ...) \
  virtual result name params VS_DRIVER_OP_PURE_##kind;
#include "driver/operations.def"
#undef VS_DRIVER_OP
#undef VS_DRIVER_OP_PURE_REQUIRED
#undef VS_DRIVER_OP_PURE_NEUTRAL
#undef VS_DRIVER_OP_PURE_REFUSE
#undef VS_DRIVER_OP_PURE_CUSTOM
};

using BoxedDriver = std::unique_ptr<AppDriver>;

// The operations by name, in the interface's order.
enum class Operation : uint8_t {
#define VS_DRIVER_OP(name, ...) name,
#include "driver/operations.def"
#undef VS_DRIVER_OP
};

// The operation names in the interface's order, 65 of them.
inline constexpr auto kOperationNames = std::to_array<std::string_view>({
#define VS_DRIVER_OP(name, ...) #name,
#include "driver/operations.def"
#undef VS_DRIVER_OP
});

inline constexpr std::string_view operation_name(Operation op) {
  return kOperationNames[static_cast<size_t>(op)];
}

}  // namespace vs::driver
