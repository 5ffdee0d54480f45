/*
 * Serves one request per connection with a reply from the script, else from the handler, else a
 * 404. handle reads the request, picks the reply, records the request, wakes waiting tests, waits
 * out the delay, writes the bytes and keeps the connection open for the hold. The test thread and
 * the server's thread share the script, handler and log under mu_, and cv_ tells the test that the
 * log has grown.
 */
#include "support/http_server.h"

#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/unicode.h"

namespace vs::test {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 32 * 1024 * 1024;
constexpr size_t kMaxConnections = 10'000;
constexpr auto kReadTimeout = std::chrono::seconds(5);
// How often a waiting reply looks at the client and the server's stop.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

const char* phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 418: return "I'm a teapot";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string want = ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == want) return v;
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  std::string want = ascii_lower(name);
  size_t count = 0;
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == want) ++count;
  return count;
}

// The length counts the body's bytes, and extra headers are added without a check, so one named
// content-length would appear twice.
Reply Reply::make(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                  std::string content_type) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + phrase(status) + "\r\n";
  out += "content-type: " + content_type + "\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "connection: close\r\n\r\n";
  out += body;
  return Reply{std::move(out), {}};
}

HttpServer::HttpServer() : HttpServer(Handler()) {}

// The handler is stored before the server starts, since a request can arrive as soon as it
// listens. Throws when the start fails.
HttpServer::HttpServer(Handler handler) {
  {
    MutexLock lock(mu_);
    handler_ = std::move(handler);
  }
  http::ServeOptions options;
  options.backlog = 64;
  options.idle = kReadTimeout;
  options.max_connections = kMaxConnections;
  auto server = http::Server::start(options, [this](http::Connection& conn) { handle(conn); });
  if (!server.ok()) throw std::runtime_error(std::string("bind/listen: ") + std::strerror(server.error().os_error));
  server_ = std::move(server).value();
  port_ = server_->port();
}

// Stops the server while the mutex, script and log that handle uses still exist.
HttpServer::~HttpServer() { server_.reset(); }

void HttpServer::push(Reply reply) {
  MutexLock lock(mu_);
  script_.push_back(std::move(reply));
}

// A request whose handler is already running keeps its own copy; the new handler serves later
// ones.
void HttpServer::set_handler(Handler handler) {
  MutexLock lock(mu_);
  handler_ = std::move(handler);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

size_t HttpServer::request_count() const {
  MutexLock lock(mu_);
  return requests_.size();
}

// The deadline is fixed once, so wakeups for earlier requests don't lengthen the wait. On timeout
// the count is checked once more, in case the last request came just then.
bool HttpServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (requests_.size() < n)
    if (!cv_.wait_until(mu_, deadline)) return requests_.size() >= n;
  return true;
}

void HttpServer::handle(http::Connection& conn) {
  http::RequestLimits limits;
  limits.line = kMaxHead;
  limits.head = kMaxHead;
  limits.body = kMaxBody;
  auto parsed = http::read_request(conn, limits);
  // An unreadable request is not recorded and leaves the script untouched.
  if (!parsed) return;
  RecordedRequest req{std::move(parsed->method), std::move(parsed->target), std::move(parsed->version),
                      std::move(parsed->headers), std::move(parsed->body)};

  Reply reply;
  Handler h;
  {
    MutexLock lock(mu_);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    } else if (handler_) {
      // Copied so that it can run after the lock is released; a handler may then call push or
      // requests on this server without deadlock.
      h = handler_;
    } else {
      reply = Reply::make(404, R"({"error":"no scripted reply"})");
    }
    // With a handler, recording waits until it has returned, so its own request is not yet in the
    // log while it runs.
    if (!h) requests_.push_back(req);
  }
  if (h) {
    reply = h(req);
    MutexLock lock(mu_);
    requests_.push_back(req);
  }
  // Waiters are woken before the delay and the write, so wait_for_requests can return while the
  // client still waits for its reply.
  cv_.notify_all();
  const auto write_at = std::chrono::steady_clock::now() + reply.delay;
  while (!conn.stopping() && std::chrono::steady_clock::now() < write_at) std::this_thread::sleep_for(kWaitSlice);
  (void)conn.write(reply.bytes);
  // The hold is timed from the end of the write; with the default of 0 the loop ends at once.
  const auto hold_until = std::chrono::steady_clock::now() + reply.hold;
  while (!conn.stopping() && std::chrono::steady_clock::now() < hold_until && !conn.client_gone())
    std::this_thread::sleep_for(kWaitSlice);
  conn.close_write();
}

}  // namespace vs::test
