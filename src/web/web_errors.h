// How the web driver turns failures into DriverErrors, its one retry loop
// for transport faults, and its time-bounded page evaluation.
//
// A failure is classified by code, never by its words: a DevTools-client
// error is a transport fault when its code is `Closed`, `TimedOut` or
// `Unresponsive` (`cdp::CdpError::is_transport`), a DriverError when its kind is
// `TransportFault`; the driver's own texts and operating-system errors
// never are. A page whose script does not yield is a transport fault that
// is not retried (`cdp::CdpError::is_retryable`): asking it again only
// waits again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.h"
#include "driver/driver_error.h"
#include "web/cdp.h"

namespace vs::web {

// Why one step of a web operation failed, before the operation's context
// is put in front of it: the display text, and whether it is a transport
// fault (the connection failed or an awaited answer or event never came).
// A plain value; it converts from each kind of failure the driver meets.
struct WebCause {
  std::string text;
  bool transport = false;
  // A transport fault worth another attempt.
  bool retryable = false;
  // The element the operation was given is no longer in the document (the
  // page drew it again as a new node after it was looked up), and nothing
  // was sent to it yet: the element may be looked up again and acted on.
  bool detached = false;

  // The client's message; a transport fault, and worth another attempt, by
  // its code.
  WebCause(const cdp::CdpError& e)
      : text(e.message), transport(e.is_transport()), retryable(e.is_retryable()) {}
  WebCause(cdp::CdpError&& e)
      : text(std::move(e.message)), transport(e.is_transport()), retryable(e.is_retryable()) {}
  // The display text ("browser driver failed: ..."); a transport fault, and
  // worth another attempt, by its kind.
  WebCause(const driver::DriverError& e)
      : text(e.text()),
        transport(e.kind == driver::DriverError::Kind::TransportFault),
        retryable(transport) {}
  // A text of the driver's own or of the operating system: never a
  // transport fault.
  WebCause(std::string t) : text(std::move(t)) {}
  WebCause(const char* t) : text(t) {}

  // The failure of an operation that met its element replaced before it
  // sent anything to it.
  static WebCause detached_node(std::string t) {
    WebCause c(std::move(t));
    c.detached = true;
    return c;
  }

  bool operator==(const WebCause&) const = default;
};

// A client result with its error as a WebCause, for code whose failures
// mix the client's errors with texts of its own.
template <class T>
Result<T, WebCause> as_cause(cdp::CdpResult<T> r) {
  return std::move(r).map_err([](cdp::CdpError&& e) { return WebCause(std::move(e)); });
}

// Whether a failure is a transport fault; callers may retry such failures.
inline bool is_transport_fault(const cdp::CdpError& e) { return e.is_transport(); }
inline bool is_transport_fault(const WebCause& c) { return c.transport; }

// "{context}: {cause}", of the transport-fault kind when the cause is a
// transport fault, else of the browser kind.
driver::DriverError web_err(std::string_view context, const WebCause& cause);

// Pause before retry `attempt` + 1 (0-based): 300, 600, 900 ms.
inline std::chrono::milliseconds retry_pause(int attempt) {
  return std::chrono::milliseconds(300) * (attempt + 1);
}

// The driver's one retry loop. Runs `attempt` (a callable returning a
// Result whose error converts to WebCause) until it succeeds, fails with
// something that is not a retryable transport fault, or has run four
// times, pausing 300, 600 and 900 ms before the second, third and fourth
// runs; returns the last result. Blocks the calling thread for the pauses.
template <class F>
auto retry_transport_faults(F&& attempt) -> std::invoke_result_t<F&> {
  for (int n = 0;; ++n) {
    auto r = attempt();
    if (r || n == 3 || !WebCause(r.error()).retryable) return r;
    std::this_thread::sleep_for(retry_pause(n));
  }
}

// Evaluates `expression` on the tab (promises not awaited) on a worker
// thread and waits at most `limit` for it, within a `DeadlineScope` of the
// calling thread no longer than the scope has left (`bounded_wait`): the
// remote object, the client's error, or when nothing came in time what the
// tab says of the silence (`Tab::unanswered`: a crashed page, a script that
// does not yield, else `TimedOut` with "the event waited for never came").
// The worker keeps its own copy of the tab and ends when the client's call
// does (every call has a deadline); a late answer is dropped.
cdp::CdpResult<cdp::RemoteObject> with_cdp_timeout_after(const cdp::Tab& tab,
                                                         std::string_view expression,
                                                         std::chrono::milliseconds limit);

}  // namespace vs::web
