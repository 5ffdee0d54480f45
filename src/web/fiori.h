// The Fiori reachability probe: one timed HTTP GET of a launchpad's base
// URL, telling whether anything answers there before a tester drives it in
// the browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vs::web {

// What one probe found. Exactly one of (`status` with `final_url`) and
// `error` is present.
struct FioriReachability {
  // The address the final response came from, after redirects.
  std::optional<std::string> final_url;
  // Why no response came (the HTTP client's text; never the URL).
  std::optional<std::string> error;
  // From just before the request until the outcome was known; never
  // negative.
  std::chrono::nanoseconds elapsed{0};
  // The final response's status; 401 and 500 are statuses like any other.
  std::optional<uint16_t> status;
  bool operator==(const FioriReachability&) const = default;
};

// The probe's limits: the whole request, and the connection alone.
struct FioriLimits {
  std::chrono::milliseconds total{10000};
  std::chrono::milliseconds connect{5000};
};

// GETs `url` once, following at most 10 redirects, with TLS verified, and
// reports the outcome; the response body is not read. Never fails: every
// failure (no connection, time-out, invalid URL, too many redirects, TLS)
// is the `error` field.
FioriReachability fiori_reachability(std::string_view url, FioriLimits limits = {});

// A password sent to `url` travels in clear text when the URL is plain
// http to a host other than the loopback ones (localhost, 127.0.0.0/8,
// ::1): then the one "warning: …" line (no line break) to print on
// standard error before sending it; none otherwise.
std::optional<std::string> cleartext_password_warning(std::string_view url);

}  // namespace vs::web
