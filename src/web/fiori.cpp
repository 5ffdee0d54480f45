#include "web/fiori.h"

#include <arpa/inet.h>

#include "base/http.h"
#include "base/unicode.h"

namespace vs::web {

FioriReachability fiori_reachability(std::string_view url, FioriLimits limits) {
  http::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.max_redirects = 10;
  req.total_timeout = limits.total;
  req.connect_timeout = limits.connect;
  // The body is not wanted: the transfer stops at its first byte, so a
  // large or slow body costs nothing.
  req.body_cap = 0;

  const auto started = std::chrono::steady_clock::now();
  auto response = http::send(req);
  FioriReachability out;
  // A steady clock never goes back; the floor keeps the promise anyway.
  out.elapsed = std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - started);
  if (response) {
    out.status = response->status;
    out.final_url = std::move(response->final_url);
  } else {
    out.error = std::move(response).error().message;
  }
  return out;
}

namespace {

// The host part of an absolute URL, lower-cased, brackets of an IPv6
// literal removed; none when the text has no "scheme://".
std::optional<std::string> url_host(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return ascii_lower(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
  }
  return ascii_lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

std::optional<std::string> cleartext_password_warning(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || ascii_lower(url.substr(0, sep)) != "http")
    return std::nullopt;
  auto host = url_host(url);
  if (!host || is_loopback_host(*host)) return std::nullopt;
  return "warning: the Fiori password is sent to " + *host +
         " over plain http, readable by anyone on the way; use an https launchpad URL";
}

}  // namespace vs::web
