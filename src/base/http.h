// A small blocking HTTP/1.1 client (libcurl underneath) for the engine's own
// requests: out-of-band API checks, model calls, reachability probes.
//
// Every call builds its own connection and releases it before returning,
// unless the caller lends it a ConnectionPool to keep connections in.
// Rules that hold for every request:
// - The proxy is chosen from the process environment by us (ALL_PROXY,
//   HTTPS_PROXY / HTTP_PROXY and NO_PROXY, each also in lower case; the
//   scheme's own variable beats ALL_PROXY, upper case beats lower case, an
//   empty value counts as unset), never by libcurl's own lookup.
// - TLS is verified against the system's CA store; there is no switch to
//   turn that off.
// - Header names and values are validated before anything is sent, so a
//   CR or LF can never split a request.
// - Every status is a response; only transport faults are errors, each with
//   a code callers branch on (a time-out among them) beside its text.
// - Error texts never contain the URL (it may carry credentials).
// - A transfer that waits when the process is being ended by a signal
//   (base/end_signal.h) ends within about a second with the transport fault
//   "interrupted by SIGINT" (or the signal that came).
//
// Threads: a call runs on the calling thread, callbacks included; calls on
// different threads are independent (a shared pool serialises itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vs::http {

// The largest response body read by default: 10 MiB.
inline constexpr size_t kDefaultBodyCap = 10'485'760;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  // Sent as written; callers upper-case it. "HEAD" reads no body.
  std::string method = "GET";
  std::string url;
  // Sent in this order, after nothing of the client's own except Host,
  // Accept and Content-Length.
  std::vector<Header> headers;
  // Present: sent as the request body with a Content-Length (an empty text
  // sends "Content-Length: 0"). Absent: no body at all. No Content-Type is
  // added here: callers add their own header.
  std::optional<std::string> body;

  // Redirects (301, 302, 303, 307, 308 with a Location) followed at most
  // this many times; 0 returns the redirect response itself. 301/302/303
  // turn any method but HEAD into a GET without a body; 307/308 keep both.
  int max_redirects = 10;
  // Header names (compared without regard to ASCII case) that are dropped
  // when a redirect leads to another origin (scheme, host or port), on top
  // of Authorization, Cookie and Proxy-Authorization, which always are.
  std::set<std::string> sensitive_headers;

  // Zero: no limit of that kind. `total_timeout` bounds the whole call:
  // connecting, sending, every redirect and reading the last body byte.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};

  // Response bodies longer than this are not kept (see Response).
  size_t body_cap = kDefaultBodyCap;
};

struct Response {
  uint16_t status = 0;
  // The final response's header fields in arrival order, values with
  // surrounding blanks trimmed, bytes kept as received.
  std::vector<Header> headers;
  // The body bytes as received (not decoded). Empty when over the cap.
  std::string body;
  // The body was longer than the cap and was not read to the end.
  bool body_over_cap = false;
  // The URL of the last request made (after redirects).
  std::string final_url;
  // All values of the header `name` (ASCII case-insensitive) in arrival
  // order; a name that is not a valid header name matches nothing.
  std::vector<std::string> header_values(std::string_view name) const;
};

// Why a call gave no response. `message` is a complete text for "request
// failed: {}" and never contains the URL.
struct Error {
  enum class Code : uint8_t {
    // The request could not be made as written: an invalid URL, scheme or
    // header, or a streamed call without a time limit.
    Invalid,
    // The call's limit passed (`total_timeout`, or `connect_timeout` while
    // connecting) before the response was read to its end.
    TimedOut,
    // More redirects than `max_redirects`.
    TooManyRedirects,
    // Everything else: a refused connection, a name not found, TLS, a
    // transfer broken off, no memory.
    Transport,
  };
  Code code = Code::Transport;
  std::string message;
  bool operator==(const Error&) const = default;
};

// Open connections kept between requests, so that a client making many
// calls to one server reuses its connection (and TLS session) instead of
// opening a new one each time. A pool is safe to share between threads
// (access is serialised); it must outlive every send that uses it, and
// closes its connections when destroyed.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Impl;

 private:
  friend struct PoolAccess;
  Impl* impl_;
};

// Sends one request (and its redirects). Errors: an invalid URL or header,
// a refused connection, a TLS or transport fault, a time-out, a transport
// fault while reading the body, or too many redirects. With a pool, an open
// connection to the same server is reused and the connection is left open
// for the next request; without one, the connection is closed before
// returning.
Result<Response, Error> send(const Request& request, ConnectionPool* pool = nullptr);

// Hands on the body of a streamed response piece by piece, as it arrives.
// `head` holds the final response's status and header fields (its body
// stays empty). Returning false stops reading: the call then ends at once,
// successfully, with the response read so far. Must not throw.
using ChunkFn = std::function<bool(const Response& head, std::string_view chunk)>;
// Asked about once a second while a streamed call waits on a silent server,
// and before each piece: true ends the call at once, successfully, as if
// the chunk callback had returned false. Must not throw.
using StopFn = std::function<bool()>;

// As send, but the final response's body goes to `on_chunk` as it arrives
// and is not kept (Response::body stays empty, `body_cap` does not apply);
// the bodies of redirects that are followed are dropped. A stream has no
// end of its own, so the request must carry a `total_timeout`: without one
// the call is refused with Invalid before anything is sent. `stop` may be
// empty.
Result<Response, Error> send_streaming(const Request& request, const ChunkFn& on_chunk, const StopFn& stop = {},
                                       ConnectionPool* pool = nullptr);

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), ASCII
// lower-cased, the brackets of an IPv6 literal removed; none when the text
// has no "scheme://".
std::optional<std::string> url_host(std::string_view url);
// localhost (and names under .localhost), 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// HTTP token characters: the only bytes allowed in a header name (which
// must not be empty).
bool valid_header_name(std::string_view name);
// No byte below 0x20 except horizontal tab, and no 0x7F.
bool valid_header_value(std::string_view value);

// The proxy chosen for `url` from the environment: the proxy URL (empty for
// none) and the no-proxy list (empty for none).
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice proxy_from_env(std::string_view url);

}  // namespace vs::http
