#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vs::test {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 32 * 1024 * 1024;
constexpr size_t kMaxConnections = 10'000;
constexpr int kReadTimeoutSeconds = 5;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `pred` holds on the buffer or the peer stops; false on a read
// error, time-out, end of input or the cap.
template <class Pred>
bool read_until(int fd, std::string& buf, size_t cap, Pred pred) {
  char chunk[16384];
  while (!pred(buf)) {
    if (buf.size() >= cap) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  std::string want = lower(name);
  size_t count = 0;
  for (const auto& [n, v] : headers)
    if (lower(n) == want) ++count;
  return count;
}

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

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error(std::string("bind/listen: ") + std::strerror(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void HttpServer::push(Reply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool HttpServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void HttpServer::serve() {
  for (size_t served = 0; !stop_ && served < kMaxConnections;) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, 50);
    if (rc <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++served;
    timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void HttpServer::handle(int fd) {
  std::string buf;
  if (!read_until(fd, buf, kMaxHead, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }))
    return;
  size_t head_end = buf.find("\r\n\r\n");
  std::string_view head(buf.data(), head_end);

  RecordedRequest req;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));

  size_t content_length = 0;
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string name(field.substr(0, colon));
      std::string value(trim(field.substr(colon + 1)));
      if (lower(name) == "content-length") {
        std::string_view digits = value;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        size_t n = 0;
        for (char c : digits) n = (c >= '0' && c <= '9') ? n * 10 + static_cast<size_t>(c - '0') : n;
        content_length = n;
      }
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = end + 2;
  }
  if (content_length > kMaxBody) return;
  std::string body = buf.substr(head_end + 4);
  size_t want = content_length;
  if (!read_until(fd, body, kMaxBody, [want](const std::string& b) { return b.size() >= want; })) return;
  body.resize(content_length);
  req.body = std::move(body);

  Reply reply;
  {
    std::unique_lock lock(mu_);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    } else if (handler_) {
      Handler h = handler_;
      lock.unlock();
      reply = h(req);
      lock.lock();
    } else {
      reply = Reply::make(404, R"({"error":"no scripted reply"})");
    }
    requests_.push_back(req);
  }
  cv_.notify_all();
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  write_all(fd, reply.bytes);
  const auto hold_until = std::chrono::steady_clock::now() + reply.hold;
  while (!stop_.load() && std::chrono::steady_clock::now() < hold_until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char tmp[512];
      if (::recv(fd, tmp, sizeof tmp, 0) <= 0) break;  // the client is gone
    }
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace vs::test
