#include "web/web_errors.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/unicode.h"

namespace vs::web {

namespace {

std::chrono::milliseconds saturating_add(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  if (a > std::chrono::milliseconds::max() - b) return std::chrono::milliseconds::max();
  return a + b;
}

}  // namespace

bool is_transport_fault(std::string_view text) {
  const std::string lower = to_lower(text);
  return lower.find("connection is closed") != std::string::npos ||
         lower.find("the event waited for never came") != std::string::npos ||
         lower.find("unable to make method calls") != std::string::npos;
}

driver::DriverError web_err(std::string_view context, std::string_view cause) {
  std::string text = std::string(context) + ": " + std::string(cause);
  if (is_transport_fault(text)) return driver::DriverError::transport_fault(std::move(text));
  return driver::DriverError::browser(std::move(text));
}

Result<cdp::RemoteObject, std::string> with_cdp_timeout_after(const cdp::Tab& tab,
                                                              std::string_view expression,
                                                              std::chrono::milliseconds limit) {
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<cdp::RemoteObject, std::string>> message;
  };
  auto channel = std::make_shared<Channel>();
  try {
    std::thread([channel, tab, expr = std::string(expression), limit] {
      Result<cdp::RemoteObject, std::string> r = err(std::string(cdp::kEventNeverCame));
      try {
        cdp::EvalOptions opts;
        // The client's own deadline, a little past the caller's, so the
        // worker always ends.
        opts.timeout =
            std::max(tab.browser().call_timeout(), saturating_add(limit, std::chrono::seconds(5)));
        r = tab.evaluate(expr, opts);
      } catch (const std::exception& e) {
        r = err(std::string(e.what()));
      } catch (...) {
        r = err(std::string("unknown panic"));
      }
      {
        std::lock_guard lk(channel->mu);
        channel->message = std::move(r);
      }
      channel->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return err(std::string("cannot start a worker thread for the page evaluation: ") + e.what());
  }
  std::unique_lock lk(channel->mu);
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  const auto deadline = limit >= room ? std::chrono::steady_clock::time_point::max() : now + limit;
  if (!channel->cv.wait_until(lk, deadline, [&] { return channel->message.has_value(); }))
    return err(std::string("the event waited for never came"));
  return std::move(*channel->message);
}

}  // namespace vs::web
