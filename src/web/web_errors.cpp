/*
 * Builds the driver's error from a failed step, and evaluates a page expression without letting
 * the caller wait past its limit. The evaluation runs on a detached thread, and the two threads
 * meet only in a mutex-guarded slot, filled once. The caller returns the stored result, or asks
 * the tab about the silence when the deadline passes first.
 */
#include "web/web_errors.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/deadline_scope.h"

namespace vs::web {

namespace {

std::chrono::milliseconds saturating_add(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  // Tested before adding, since signed overflow is undefined; `b` must not be negative, or `max()
  // - b` would itself overflow.
  if (a > std::chrono::milliseconds::max() - b) return std::chrono::milliseconds::max();
  return a + b;
}

}  // namespace

driver::DriverError web_err(std::string_view context, const WebCause& cause) {
  std::string text = std::string(context) + ": " + cause.text;
  if (cause.transport) return driver::DriverError::transport_fault(std::move(text));
  return driver::DriverError::browser(std::move(text));
}

cdp::CdpResult<cdp::RemoteObject> with_cdp_timeout_after(const cdp::Tab& tab,
                                                         std::string_view expression,
                                                         std::chrono::milliseconds limit) {
  limit = bounded_wait(limit);
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<cdp::CdpResult<cdp::RemoteObject>> message;
  };
  // Shared ownership keeps the slot alive for a worker that answers after the caller has left.
  auto channel = std::make_shared<Channel>();
  try {
    std::thread([channel, tab, expr = std::string(expression), limit] {
      cdp::CdpResult<cdp::RemoteObject> r = err(cdp::CdpError::timed_out());
      try {
        cdp::EvalOptions opts;
        // The client's own deadline, a little past the caller's, so the
        // worker always ends.
        opts.timeout =
            std::max(tab.browser().call_timeout(), saturating_add(limit, std::chrono::seconds(5)));
        r = tab.evaluate(expr, opts);
      } catch (const std::exception& e) {
        r = err(cdp::CdpError::io(e.what()));
      } catch (...) {
        // An exception leaving the thread function would terminate the process.
        r = err(cdp::CdpError::io("unknown panic"));
      }
      {
        std::lock_guard lk(channel->mu);
        channel->message = std::move(r);
      }
      channel->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return err(cdp::CdpError::io(
        std::string("cannot start a worker thread for the page evaluation: ") + e.what()));
  }
  std::unique_lock lk(channel->mu);
  const auto now = std::chrono::steady_clock::now();
  // A limit of `milliseconds::max()` would overflow `now + limit`, so anything reaching this room
  // waits until the clock's maximum.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  const auto deadline = limit >= room ? std::chrono::steady_clock::time_point::max() : now + limit;
  // The predicate catches an answer stored before the wait began and ignores spurious wakeups.
  if (!channel->cv.wait_until(lk, deadline, [&] { return channel->message.has_value(); })) {
    // Released first, so a late worker can store its answer while the tab is asked.
    lk.unlock();
    return err(tab.unanswered(limit));
  }
  return std::move(*channel->message);
}

}  // namespace vs::web
