#include "harness/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/http.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "harness/accept.h"

namespace vs::harness {

namespace {

constexpr size_t kMaxBody = 33'554'432;
constexpr size_t kMaxUpstreamBody = 10'485'760;
// Slices of a blocking read, so the stop flag is seen while a client is
// silent.
constexpr int kReadSliceMs = 50;

constexpr std::string_view kMalformed = R"({"error":"malformed request"})";
constexpr std::string_view kNotServed = R"({"error":"only /v1/chat/completions and /v1/messages are served"})";

// Buffered reads of one connection with an idle time-out and the stop flag.
class ConnReader {
 public:
  ConnReader(int fd, std::chrono::milliseconds idle, const std::atomic<bool>& stop)
      : fd_(fd), idle_(idle), stop_(stop) {}

  // One line up to and including "\n" (the "\n" removed). False at the end
  // of input, on a time-out, a read error or a stop.
  bool line(std::string& out) {
    out.clear();
    while (true) {
      auto nl = std::find(buf_.begin() + static_cast<long>(pos_), buf_.end(), '\n');
      if (nl != buf_.end()) {
        const size_t end = static_cast<size_t>(nl - buf_.begin());
        out.assign(buf_, pos_, end - pos_);
        pos_ = end + 1;
        return true;
      }
      // A line may not grow past the body limit.
      if (buf_.size() - pos_ > kMaxBody) return false;
      if (!fill()) return false;
    }
  }

  bool exact(size_t n, std::string& out) {
    out.clear();
    while (buf_.size() - pos_ < n)
      if (!fill()) return false;
    out.assign(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  // Reads and drops what the client still sends: at most 16 reads of up to
  // 4 KiB, each waited for briefly.
  void drain() {
    char tmp[4096];
    for (int i = 0; i < 16; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) return;
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return;
    }
  }

 private:
  bool fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    auto deadline = std::chrono::steady_clock::now() + idle_;
    char tmp[8192];
    while (true) {
      if (stop_.load()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, kReadSliceMs)));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::chrono::milliseconds idle_;
  const std::atomic<bool>& stop_;
  std::string buf_;
  size_t pos_ = 0;
};

struct HttpRequest {
  std::string path;
  std::string body;
  std::optional<std::string> anthropic_version;
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<uint64_t> content_length(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Reads the request line, headers and body; none on any malformation.
std::optional<HttpRequest> read_request(ConnReader& in) {
  std::string line;
  if (!in.line(line) || !is_valid_utf8(line)) return std::nullopt;
  auto tokens = split_whitespace(line);
  if (tokens.size() < 2) return std::nullopt;
  HttpRequest req;
  req.path = std::string(tokens[1]);
  uint64_t length = 0;
  while (true) {
    if (!in.line(line) || !is_valid_utf8(line)) return std::nullopt;
    if (trim_end(line).empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name(line.data(), colon);
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (ascii_iequal(name, "content-length")) {
      auto n = content_length(value);
      if (!n) return std::nullopt;
      length = *n;
    } else if (ascii_iequal(name, "anthropic-version")) {
      req.anthropic_version = std::string(value);
    }
  }
  if (length > kMaxBody) return std::nullopt;
  if (!in.exact(static_cast<size_t>(length), req.body)) return std::nullopt;
  return req;
}

// Writes all of `data` (MSG_NOSIGNAL: a closed peer is an error, not a
// signal); stops quietly on an error.
void write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void respond(int fd, ConnReader& in, std::string_view answer) {
  write_all(fd, answer);
  shutdown(fd, SHUT_WR);
  in.drain();
}

// The upstream body shown in a failure: trimmed, "(empty body)" when
// nothing is left, cut to 400 characters plus "...".
std::string body_detail(std::string_view body) {
  std::string t(trim(lossy_utf8(body)));
  if (t.empty()) return "(empty body)";
  if (char_count(t) > 400) return truncate_chars(t, 400) + "...";
  return t;
}

struct UpstreamFailure {
  std::string message;
  std::optional<uint16_t> status;
  std::string text() const {
    if (status) return fmt("upstream returned {}: {}", {std::to_string(*status), message});
    return message;
  }
};

// The upstream key of an authorization ("Bearer " dropped), when it is long
// enough to be looked for.
std::optional<std::string> upstream_key(const std::optional<std::string>& authorization) {
  if (!authorization) return std::nullopt;
  std::string key = *authorization;
  if (key.rfind("Bearer ", 0) == 0) key = key.substr(7);
  if (key.size() < trace::kMinSecretChars) return std::nullopt;
  return key;
}

void mask_all(std::string& text, std::string_view value) {
  constexpr std::string_view kMask = trace::SecretSet::kMask;
  for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + kMask.size()))
    text.replace(at, value.size(), kMask);
}

// The credential itself, wherever an upstream echoes it (also as a JSON
// string escape would write it), is masked.
std::string mask_key(std::string text, const std::optional<std::string>& authorization) {
  auto key = upstream_key(authorization);
  if (!key) return text;
  mask_all(text, *key);
  std::string escaped;
  json::write_string(escaped, *key);
  escaped = escaped.substr(1, escaped.size() - 2);
  if (escaped != *key) mask_all(text, escaped);
  return text;
}

// The upstream's answer has the key masked before anything reads it: the
// turn stored of it, the body the agent gets (which it would echo into its
// next call, and so into the recording), and every failure text.
Result<std::pair<TurnResponse, std::string>, UpstreamFailure> forward(const RecordMode& rec, bool anthropic,
                                                                      const HttpRequest& req,
                                                                      const json::Value& body,
                                                                      std::chrono::milliseconds total) {
  http::Request out;
  out.method = "POST";
  out.url = rec.upstream + (anthropic ? "/v1/messages" : "/chat/completions");
  out.body = json::write(body);
  out.max_redirects = 0;
  out.total_timeout = total;
  out.body_cap = kMaxUpstreamBody;
  out.headers.push_back({"content-type", "application/json"});
  if (anthropic) {
    out.headers.push_back({"anthropic-version", req.anthropic_version.value_or("2023-06-01")});
    if (rec.authorization) {
      std::string key = *rec.authorization;
      if (key.rfind("Bearer ", 0) == 0) key = key.substr(7);
      out.headers.push_back({"x-api-key", key});
    }
  } else if (rec.authorization) {
    out.headers.push_back({"authorization", *rec.authorization});
  }
  auto sent = http::send(out);
  if (!sent.ok()) return err(UpstreamFailure{mask_key(sent.error().message, rec.authorization), std::nullopt});
  if (sent->body_over_cap)
    return err(UpstreamFailure{fmt("the upstream answer is larger than {} bytes", {std::to_string(kMaxUpstreamBody)}),
                               std::nullopt});
  if (!is_valid_utf8(sent->body)) return err(UpstreamFailure{"stream did not contain valid UTF-8", std::nullopt});
  std::string answer = mask_key(std::move(sent->body), rec.authorization);
  if (sent->status < 200 || sent->status > 299) return err(UpstreamFailure{body_detail(answer), sent->status});
  auto turn = response_from_upstream(anthropic ? kAnthropic : kOpenAi, answer);
  if (!turn.ok()) return err(UpstreamFailure{mask_key(turn.error(), rec.authorization), std::nullopt});
  return std::pair<TurnResponse, std::string>(std::move(turn).value(), std::move(answer));
}

std::string reply_for(bool anthropic, bool stream, const TurnResponse& r) {
  if (anthropic)
    return stream ? stream_response(messages_stream_body(r.message, r.stop_reason))
                  : response(200, messages_body(r.message, r.stop_reason));
  return stream ? stream_response(completion_stream_body(r.message)) : response(200, completion_body(r.message));
}

}  // namespace

std::string ProxyError::text() const {
  if (kind == Kind::PortTaken)
    return fmt("port {} is taken - another vornstead run, or the service itself?", {std::to_string(port)});
  return os_error;
}

Result<std::unique_ptr<AgentProxy>, ProxyError> AgentProxy::spawn(ProxyMode mode, ToolMocks mocks, uint16_t port,
                                                                 ProxyLimits limits) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(ProxyError{ProxyError::Kind::Io, port, os_error_text(errno)});
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
    const int e = errno;
    close(fd);
    if (port != 0 && e == EADDRINUSE) return err(ProxyError{ProxyError::Kind::PortTaken, port, os_error_text(e)});
    return err(ProxyError{ProxyError::Kind::Io, port, os_error_text(e)});
  }
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    close(fd);
    return err(ProxyError{ProxyError::Kind::Io, port, os_error_text(e)});
  }
  std::unique_ptr<AgentProxy> proxy(new AgentProxy());
  proxy->port_ = ntohs(sa.sin_port);
  proxy->limits_ = limits;
  AgentProxy* self = proxy.get();
  try {
    proxy->accept_thread_ = std::thread([self, fd, m = std::move(mode), mk = std::move(mocks)]() mutable {
      self->accept_loop(fd, std::move(m), std::move(mk));
    });
  } catch (const std::system_error& e) {
    close(fd);
    return err(ProxyError{ProxyError::Kind::Io, port, os_error_text(e.code().value())});
  }
  return proxy;
}

Result<std::unique_ptr<AgentProxy>, ProxyError> AgentProxy::record(std::string upstream,
                                                                  std::optional<std::string> authorization,
                                                                  ToolMocks mocks, uint16_t port,
                                                                  ProxyLimits limits,
                                                                  const trace::SecretSet* secrets) {
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
  if (authorization && ascii_lower(upstream.substr(0, 7)) == "http://") {
    auto host = http::url_host(upstream);
    if (host && !http::is_loopback_host(*host))
      std::fprintf(stderr, "warning: the upstream model key is sent over plain http to %s; use https\n", host->c_str());
  }
  return spawn(RecordMode{std::move(upstream), std::move(authorization), secrets}, std::move(mocks), port, limits);
}

AgentProxy::~AgentProxy() {
  stop_.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
}

std::string AgentProxy::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void AgentProxy::quiesce(std::chrono::milliseconds poll_interval, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const uint64_t before = activity_.load();
    if (poll_interval.count() > 0) std::this_thread::sleep_for(poll_interval);
    if (activity_.load() == before && in_flight_.load() == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

Cassette AgentProxy::captured() const {
  Cassette c;
  std::lock_guard<std::mutex> lock(turns_mu_);
  c.turns = turns_;
  return c;
}

ProxyLog AgentProxy::log() const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return log_;
}

void AgentProxy::accept_loop(int listener, ProxyMode mode, ToolMocks mocks) {
  std::vector<bool> marks;
  while (!stop_.load()) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const AcceptFailure failure = classify_accept_failure(errno);
      if (failure == AcceptFailure::Broken) break;
      if (failure == AcceptFailure::Idle) std::this_thread::sleep_for(kAcceptPoll);
      if (failure == AcceptFailure::Exhausted) std::this_thread::sleep_for(kExhaustedBackOff);
      continue;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    in_flight_.fetch_add(1);
    activity_.fetch_add(1);
    serve_one(fd, mode, mocks, marks);
    close(fd);
    in_flight_.fetch_sub(1);
    activity_.fetch_add(1);
  }
  close(listener);
}

void AgentProxy::serve_one(int fd, ProxyMode& mode, const ToolMocks& mocks, std::vector<bool>& marks) {
  ConnReader in(fd, limits_.read_idle, stop_);
  auto req = read_request(in);
  if (!req) {
    respond(fd, in, response(400, kMalformed));
    return;
  }
  bool anthropic;
  if (req->path.find("/v1/messages") != std::string::npos)
    anthropic = true;
  else if (req->path.find("/chat/completions") != std::string::npos)
    anthropic = false;
  else {
    respond(fd, in, response(404, kNotServed));
    return;
  }
  auto parsed = json::parse(req->body);
  if (!parsed.ok()) {
    respond(fd, in, response(400, error_body(fmt("request is not JSON: {}", {parsed.error()}))));
    return;
  }
  json::Value body = std::move(parsed).value();
  if (anthropic)
    apply_anthropic_mocks(body, mocks);
  else
    apply_mocks(body, mocks);
  const bool stream = take_stream_flag(body);
  auto turn_request = anthropic ? request_from_anthropic_json(body) : request_from_json(body);
  if (!turn_request.ok()) {
    respond(fd, in, response(400, error_body(fmt("could not read the request: {}", {turn_request.error()}))));
    return;
  }
  const std::string_view protocol = anthropic ? kAnthropic : kOpenAi;

  if (auto* replay = std::get_if<ReplayMode>(&mode)) {
    auto matched = replay->cassette.match_turn(marks, *turn_request, protocol);
    if (!matched.ok()) {
      {
        std::lock_guard<std::mutex> lock(log_mu_);
        if (!log_.first_divergence) log_.first_divergence = matched.error();
      }
      respond(fd, in, response(409, error_body(matched.error().text())));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      ++log_.answered;
      log_.last_had_tool_calls = !matched->response->message.tool_calls.empty();
    }
    respond(fd, in, reply_for(anthropic, stream, *matched->response));
    return;
  }

  const auto& rec = std::get<RecordMode>(mode);
  auto forwarded = forward(rec, anthropic, *req, body, limits_.upstream_total);
  if (!forwarded.ok()) {
    const UpstreamFailure& f = forwarded.error();
    // The run's secrets go too: a provider's error may quote the request.
    const std::string text = rec.secrets ? rec.secrets->scrub(f.text()) : f.text();
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      if (!log_.first_upstream_error) {
        log_.first_upstream_error = text;
        std::fprintf(stderr, "vornstead: upstream model call failed: %s\n", text.c_str());
      }
    }
    const uint16_t status = f.status && *f.status >= 400 && *f.status <= 499 ? *f.status : 502;
    respond(fd, in, response(status, error_body(fmt("upstream model call failed: {}", {text}))));
    return;
  }
  auto& [turn_response, upstream_body] = forwarded.value();
  const bool had_calls = !turn_response.message.tool_calls.empty();
  std::string answer = stream ? reply_for(anthropic, true, turn_response) : response(200, upstream_body);
  {
    std::lock_guard<std::mutex> lock(turns_mu_);
    turns_.push_back(Turn{std::string(protocol), std::move(turn_request).value(), std::move(turn_response), 0});
  }
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    ++log_.answered;
    log_.last_had_tool_calls = had_calls;
  }
  respond(fd, in, answer);
}

}  // namespace vs::harness
