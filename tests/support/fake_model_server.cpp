#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "codec/json.h"

namespace vs::test {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 32 * 1024 * 1024;
constexpr size_t kMaxConnections = 1000;
constexpr auto kIdleLimit = std::chrono::seconds(5);
constexpr int kPollSliceMs = 50;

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
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// The connection's reading side: bytes read so far, read in slices so that
// a stopping server and a silent client both end the wait.
class Reader {
 public:
  Reader(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // Reads more bytes; false on end of input, error, silence or stop.
  bool more() {
    auto idle_until = std::chrono::steady_clock::now() + kIdleLimit;
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      int rc = ::poll(&pfd, 1, kPollSliceMs);
      if (rc < 0 && errno != EINTR) return false;
      if (rc > 0) {
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (std::chrono::steady_clock::now() > idle_until) return false;
    }
    return false;
  }

  // Bytes up to and including `delim`, or none.
  std::optional<std::string> until(std::string_view delim, size_t cap) {
    for (;;) {
      size_t at = buf.find(delim);
      if (at != std::string::npos) {
        std::string out = buf.substr(0, at + delim.size());
        buf.erase(0, at + delim.size());
        return out;
      }
      if (buf.size() > cap || !more()) return std::nullopt;
    }
  }

  std::optional<std::string> exactly(size_t n) {
    while (buf.size() < n)
      if (!more()) return std::nullopt;
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }

  std::string buf;

 private:
  int fd_;
  const std::atomic<bool>& stop_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<size_t> parse_size(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base || n > kMaxBody) return std::nullopt;
    n = n * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  return n;
}

// Reads one request; none when the connection ends or the request is bad.
std::optional<ModelRequest> read_request(Reader& in) {
  auto head_text = in.until("\r\n\r\n", kMaxHead);
  if (!head_text) return std::nullopt;
  std::string_view head(head_text->data(), head_text->size() - 4);

  ModelRequest req;
  req.head = std::string(head);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));

  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos)
      req.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
    pos = end + 2;
  }

  auto te = req.header("transfer-encoding");
  if (te && lower(*te) == "chunked") {
    req.chunked = true;
    for (;;) {
      auto size_line = in.until("\r\n", 1024);
      if (!size_line) return std::nullopt;
      std::string_view digits(size_line->data(), size_line->size() - 2);
      digits = trim(digits.substr(0, digits.find(';')));
      auto n = parse_size(digits, 16);
      if (!n || req.body.size() + *n > kMaxBody) return std::nullopt;
      if (*n == 0) {
        // Trailer fields up to the empty line.
        for (;;) {
          auto trailer = in.until("\r\n", kMaxHead);
          if (!trailer) return std::nullopt;
          if (*trailer == "\r\n") break;
        }
        break;
      }
      auto data = in.exactly(*n + 2);
      if (!data) return std::nullopt;
      req.body.append(*data, 0, *n);
    }
  } else {
    size_t length = 0;
    if (auto cl = req.header("content-length")) {
      std::string_view digits = *cl;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      auto n = parse_size(digits, 10);
      if (!n || *n > kMaxBody) return std::nullopt;
      length = *n;
    }
    auto body = in.exactly(length);
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

enum class Wire { Anthropic, OpenAi, Unknown };

Wire wire_of(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path.ends_with("/v1/messages")) return Wire::Anthropic;
  if (path.ends_with("/chat/completions")) return Wire::OpenAi;
  return Wire::Unknown;
}

std::string answer_body(Wire wire, std::string_view text) {
  if (wire == Wire::Anthropic)
    return R"({"content":[{"text":)" + quoted(text) +
           R"(,"type":"text"}],"id":"msg_fake","role":"assistant","stop_reason":"end_turn","type":"message"})";
  return R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":)" + quoted(text) +
         R"(,"role":"assistant"}}],"id":"chatcmpl-fake","object":"chat.completion"})";
}

std::string tool_use_body(Wire wire, const ModelReply& r) {
  if (wire == Wire::Anthropic)
    return R"({"content":[{"id":"toolu_1","input":)" + r.arguments + R"(,"name":)" + quoted(r.tool) +
           R"(,"type":"tool_use"}],"id":"msg_fake","role":"assistant","stop_reason":"tool_use","type":"message"})";
  return R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant",)"
         R"("tool_calls":[{"function":{"arguments":)" + quoted(r.arguments) + R"(,"name":)" + quoted(r.tool) +
         R"(},"id":"call_1","type":"function"}]}}],"id":"chatcmpl-fake","object":"chat.completion"})";
}

std::string stream_body(Wire wire, std::string_view text) {
  if (wire == Wire::Anthropic)
    return "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_fake\",\"role\":\"assistant\","
           "\"type\":\"message\"},\"type\":\"message_start\"}\n\n"
           "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,"
           "\"type\":\"content_block_start\"}\n\n"
           "event: content_block_delta\ndata: {\"delta\":{\"text\":" + quoted(text) +
           ",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
           "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
           "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"},\"type\":\"message_delta\"}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":" + quoted(text) +
         "},\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n"
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n"
         "data: [DONE]\n\n";
}

std::string render(const ModelReply& reply, int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + phrase(status) + "\r\n";
  out += "content-type: " + reply.content_type + "\r\n";
  if (!reply.chunked) out += "content-length: " + std::to_string(body.size()) + "\r\n";
  else out += "transfer-encoding: chunked\r\n";
  for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
  if (reply.close) out += "connection: close\r\n";
  out += "\r\n";
  if (!reply.chunked) return out + body;
  // A short first chunk, then chunks of growing size.
  size_t pos = 0, size = 5;
  while (pos < body.size()) {
    size_t n = std::min(size, body.size() - pos);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex;
    out.append(body, pos, n);
    out += "\r\n";
    pos += n;
    size = size * 4;
  }
  return out + "0\r\n\r\n";
}

}  // namespace

std::optional<std::string> ModelRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

size_t ModelRequest::header_count(std::string_view name) const {
  std::string want = lower(name);
  size_t count = 0;
  for (const auto& [n, v] : headers)
    if (lower(n) == want) ++count;
  return count;
}

ModelReply ModelReply::answer(std::string text) {
  ModelReply r;
  r.kind = Kind::Answer;
  r.body = std::move(text);
  return r;
}

ModelReply ModelReply::tool_use(std::string tool, std::string arguments_json) {
  ModelReply r;
  r.kind = Kind::ToolUse;
  r.tool = std::move(tool);
  r.arguments = std::move(arguments_json);
  return r;
}

ModelReply ModelReply::stream(std::string text) {
  ModelReply r;
  r.kind = Kind::Stream;
  r.body = std::move(text);
  r.content_type = "text/event-stream";
  return r;
}

ModelReply ModelReply::raw(int status, std::string body) {
  ModelReply r;
  r.kind = Kind::Raw;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ModelReply ModelReply::drop() {
  ModelReply r;
  r.kind = Kind::Drop;
  return r;
}

FakeModelServer::FakeModelServer() {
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
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeModelServer::~FakeModelServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
}

void FakeModelServer::push(ModelReply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

std::string FakeModelServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ModelRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeModelServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t FakeModelServer::connection_count() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void FakeModelServer::accept_loop() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, kPollSliceMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t number;
    {
      std::lock_guard lock(mu_);
      if (connections_ >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      number = ++connections_;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    workers_.emplace_back([this, fd, number] {
      serve(fd, number);
      ::close(fd);
    });
  }
}

void FakeModelServer::serve(int fd, size_t connection) {
  Reader in(fd, stop_);
  while (!stop_) {
    auto req = read_request(in);
    if (!req) return;
    req->connection = connection;
    bool client_closes = false;
    if (auto c = req->header("connection"); c && lower(*c) == "close") client_closes = true;

    ModelReply reply;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else {
        reply = ModelReply::raw(500, R"({"error":"no scripted reply"})");
      }
      requests_.push_back(*req);
    }
    if (reply.delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + reply.delay;
      while (!stop_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reply.kind == ModelReply::Kind::Drop) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    Wire wire = wire_of(req->path);
    std::string bytes;
    if (reply.kind == ModelReply::Kind::Answer || reply.kind == ModelReply::Kind::ToolUse ||
        reply.kind == ModelReply::Kind::Stream) {
      if (wire == Wire::Unknown) bytes = render(reply, 404, R"({"error":"unknown path"})");
      else if (reply.kind == ModelReply::Kind::ToolUse) bytes = render(reply, 200, tool_use_body(wire, reply));
      else if (reply.kind == ModelReply::Kind::Stream) bytes = render(reply, 200, stream_body(wire, reply.body));
      else bytes = render(reply, 200, answer_body(wire, reply.body));
    } else {
      bytes = render(reply, reply.status, reply.body);
    }
    if (!write_all(fd, bytes) || reply.close || client_closes) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

}  // namespace vs::test
