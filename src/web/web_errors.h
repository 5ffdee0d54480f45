// How the web driver turns DevTools-client failures into DriverErrors, and
// its time-bounded page evaluation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "driver/driver_error.h"
#include "web/cdp.h"

namespace vs::web {

// Whether a failure text means the connection to the browser failed or an
// awaited event never came (case-insensitive: "connection is closed", "the
// event waited for never came", "unable to make method calls"). Callers
// may retry such failures.
bool is_transport_fault(std::string_view text);

// "{context}: {cause}", of the transport-fault kind when that text is a
// transport fault, else of the browser kind.
driver::DriverError web_err(std::string_view context, std::string_view cause);

// Evaluates `expression` on the tab (promises not awaited) on a worker
// thread and waits at most `limit` for it: the remote object, the client's
// error text, or "the event waited for never came" when nothing came in
// time. The worker keeps its own copy of the tab and ends when the
// client's call does (every call has a deadline); a late answer is
// dropped.
Result<cdp::RemoteObject, std::string> with_cdp_timeout_after(const cdp::Tab& tab,
                                                              std::string_view expression,
                                                              std::chrono::milliseconds limit);

}  // namespace vs::web
