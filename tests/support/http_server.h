// A small HTTP/1.1 server for tests: listens on 127.0.0.1 on a free port,
// answers each connection with one scripted reply, records every request
// and closes the connection. Connections are served one at a time on a
// background thread, reads time out after a few seconds, and request heads
// and bodies are bounded, so a test can never hang on it.
//
// It also serves as a plain HTTP proxy: a request sent through a proxy
// arrives with the absolute URL as its target, and is recorded as such.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
  // Waited before writing.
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
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace vs::test
