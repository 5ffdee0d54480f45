// A small HTTP/1.1 server for tests, on the engine's loopback server
// (base/http_server.h): listens on 127.0.0.1 on a free port, answers each
// connection with one scripted reply, records every request and closes the
// connection. Connections are served one at a time on the server's thread,
// reads time out after a few seconds, and request heads and bodies are
// bounded, so a test can never hang on it. The script, the handler and the
// log sit behind one mutex, not held while the handler runs.
//
// It also serves as a plain HTTP proxy: a request sent through a proxy
// arrives with the absolute URL as its target, and is recorded as such.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"

namespace vs::test {

struct RecordedRequest {
  std::string method;
  // As sent: "/path?q" or, through a proxy, "http://host:port/path".
  std::string target;
  std::string version;
  // Name as sent (text before the first ":"), value trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (ASCII case-insensitive name).
  std::optional<std::string> header(std::string_view name) const;
  // How many fields carry this name.
  size_t header_count(std::string_view name) const;
};

struct Reply {
  // Written as they are, then the connection is closed.
  std::string bytes;
  // Waited before writing (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // After writing, the connection stays open this long (a stream that has
  // not ended), or until the client closes it or the server stops.
  std::chrono::milliseconds hold{0};

  // "HTTP/1.1 {status} {phrase}\r\ncontent-type: {type}\r\ncontent-length:
  // {n}\r\n" + extra header lines + "connection: close\r\n\r\n" + body.
  static Reply make(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string content_type = "application/json");
  static Reply raw(std::string bytes) { return Reply{std::move(bytes), {}, {}}; }
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Without a script or handler every request gets 404 with the body
  // {"error":"no scripted reply"}.
  HttpServer();
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Replies used in order, one per request, before the handler.
  void push(Reply reply);
  void set_handler(Handler handler);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits (bounded) until at least `n` requests were recorded.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  void handle(http::Connection& conn);

  uint16_t port_ = 0;
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::deque<Reply> script_ GUARDED_BY(mu_);
  Handler handler_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  // Last: destroyed (its thread joined) before what the thread uses.
  std::unique_ptr<http::Server> server_;
};

}  // namespace vs::test
