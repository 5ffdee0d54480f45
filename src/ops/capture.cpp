#include "ops/capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/os_error.h"
#include "base/time.h"
#include "base/unicode.h"
#include "commands/console.h"

namespace vs::ops {

namespace {

using commands::Outcome;

// Set by SIGINT, SIGTERM and SIGHUP while the server runs.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) { g_stop.store(true, std::memory_order_relaxed); }

bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

size_t word_run(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && word_char(static_cast<unsigned char>(s[i]))) ++i;
  return i - from;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads a connection through an 8,192-byte buffer. Each wait for data
// polls in 100 ms slices and gives up after kReadIdle of silence or once
// the stop flag is set.
class ConnReader {
 public:
  explicit ConnReader(int fd) : fd_(fd) {}

  enum class Line : uint8_t { Ok, End, Fail };
  // One line with its line feed (the last one may lack it at the end of
  // input). End: nothing was left.
  Line read_line(std::string& out, size_t cap) {
    out.clear();
    for (;;) {
      if (pos_ == len_) {
        const Fill f = fill();
        if (f == Fill::Fail) return Line::Fail;
        if (f == Fill::End) return out.empty() ? Line::End : Line::Ok;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      out.append(start, take);
      pos_ += take;
      if (out.size() > cap) return Line::Fail;
      if (nl) return Line::Ok;
    }
  }

  bool read_exact(uint64_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (pos_ == len_ && fill() != Fill::Data) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n - out.size(), len_ - pos_));
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return true;
  }

 private:
  enum class Fill : uint8_t { Data, End, Fail };
  Fill fill() {
    auto waited = std::chrono::milliseconds(0);
    while (waited < kReadIdle) {
      if (g_stop.load(std::memory_order_relaxed)) return Fill::Fail;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return Fill::Fail;
      if (ready <= 0) {
        waited += std::chrono::milliseconds(100);
        continue;
      }
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fill::Fail;
      }
      if (n == 0) return Fill::End;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return Fill::Data;
    }
    return Fill::Fail;
  }

  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

// Sends the whole response, closes the sending side and drains what the
// client still sends (at most 16 x 4,096 bytes, 200 ms each), so that it
// sees an orderly close rather than a reset; then closes the connection.
void respond(int fd, std::string_view text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char drain[4096];
  for (int i = 0; i < 16; ++i)
    if (::recv(fd, drain, sizeof drain, 0) <= 0) break;
  ::close(fd);
}

constexpr std::string_view kMalformed =
    "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 17\r\n"
    "connection: close\r\n\r\nmalformed request";

std::optional<Captured> read_request(ConnReader& in) {
  std::string line;
  if (in.read_line(line, kCaptureLineCap) != ConnReader::Line::Ok || !is_valid_utf8(line)) return std::nullopt;
  std::vector<std::string_view> tokens;
  {
    std::string_view rest = line;
    for (;;) {
      while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      size_t end = 0;
      while (end < rest.size() && !ascii_space(rest[end])) ++end;
      tokens.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  if (tokens.size() < 2) return std::nullopt;
  Captured c;
  c.method = std::string(tokens[0]);
  c.path = std::string(tokens[1]);
  c.http_version = tokens.size() > 2 ? std::string(tokens[2]) : std::string("HTTP/1.1");
  uint64_t length = 0;
  size_t head = 0;
  for (;;) {
    if (in.read_line(line, kCaptureLineCap) != ConnReader::Line::Ok || !is_valid_utf8(line)) return std::nullopt;
    head += line.size();
    if (head > kCaptureHeadCap) return std::nullopt;
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) break;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = text.substr(0, colon);
    std::string_view value = trim_ascii(text.substr(colon + 1));
    if (equals_ignore_case(name, "content-length")) {
      auto n = parse_u64(value);
      if (!n) return std::nullopt;
      length = *n;
    }
    c.headers.emplace_back(std::string(name), std::string(value));
  }
  if (length > kCaptureBodyCap) return std::nullopt;
  if (!in.read_exact(length, c.body)) return std::nullopt;
  return c;
}

std::string request_file_name(uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "req-" + digits + ".txt";
}

}  // namespace

std::vector<std::string> namespace_fields(std::string_view body) {
  std::set<std::string> names;
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '/' && i + 1 < body.size()) {
      const size_t ns = word_run(body, i + 1);
      const size_t second = i + 1 + ns;
      if (ns > 0 && second < body.size() && body[second] == '/') {
        const size_t field = word_run(body, second + 1);
        if (field > 0) {
          const size_t end = second + 1 + field;
          names.emplace(body.substr(i, end - i));
          i = end;
          continue;
        }
      }
    }
    ++i;
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> hexdump(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> lines;
  for (size_t off = 0; off < body.size(); off += 16) {
    const std::string_view chunk = body.substr(off, 16);
    std::string offset(8, '0');
    for (size_t k = 0, v = off; k < 8; ++k, v >>= 4) offset[7 - k] = kHex[v & 15];
    std::string hex;
    std::string ascii;
    for (size_t k = 0; k < chunk.size(); ++k) {
      const auto b = static_cast<unsigned char>(chunk[k]);
      if (k) hex.push_back(' ');
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
      ascii.push_back(b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.');
    }
    hex.resize(std::max<size_t>(hex.size(), 48), ' ');
    lines.push_back(offset + "  " + hex + "  " + ascii);
  }
  return lines;
}

std::string human_report(const Captured& c, uint64_t number, std::string_view when) {
  std::string out = fmt("=== request #{}  {} ===\n", {std::to_string(number), when});
  out += fmt("{} {} {}\n\n", {c.method, c.path, c.http_version});
  out += "-- headers --\n";
  for (const auto& [name, value] : c.headers) out += name + ": " + value + "\n";
  out += "\n";
  out += fmt("-- body ({} bytes) --\n", {std::to_string(c.body.size())});
  if (is_valid_utf8(c.body)) {
    out += c.body;
  } else {
    for (unsigned char b : c.body) append_utf8(out, b);
    out += "\n[non-utf8: see hexdump]";
  }
  out += "\n\n-- namespace-style field names found (/X/Y) --\n";
  const std::vector<std::string> names = namespace_fields(c.body);
  out += names.empty() ? std::string("(none - already stripped?)") : join(names, "\n");
  out += "\n\n-- body hexdump --\n";
  out += join(hexdump(c.body), "\n");
  return out;
}

json::Value json_report(const Captured& c, uint64_t number, std::string_view saved) {
  json::Array headers;
  for (const auto& [name, value] : c.headers) {
    json::Array pair;
    pair.reserve(2);
    pair.emplace_back(name);
    pair.emplace_back(value);
    headers.emplace_back(std::move(pair));
  }
  json::Array names;
  for (std::string& n : namespace_fields(c.body)) names.emplace_back(std::move(n));
  json::Object o;
  o["body_len"] = json::Value(static_cast<uint64_t>(c.body.size()));
  o["headers"] = json::Value(std::move(headers));
  o["http_version"] = json::Value(c.http_version);
  o["method"] = json::Value(c.method);
  o["namespace_fields"] = json::Value(std::move(names));
  o["path"] = json::Value(c.path);
  o["request"] = json::Value(number);
  o["saved"] = json::Value(saved);
  return json::Value(std::move(o));
}

std::optional<Captured> serve_one(int fd, uint64_t number, const Path& out_dir, bool json) {
  ConnReader in(fd);
  std::optional<Captured> c = read_request(in);
  if (!c) {
    respond(fd, kMalformed);
    return std::nullopt;
  }
  const std::string report = human_report(*c, number, format_local_millis(std::chrono::system_clock::now()));
  const Path file = out_dir.join(Path(request_file_name(number)));
  if (auto written = atomic_write_os(file.str(), report, 0600); !written)
    commands::write_err(fmt("warning: could not write {}: {}\n", {file.display(), os_error_text(written.error())}));
  if (json)
    commands::write_out(json::write(json_report(*c, number, file.display())) + "\n");
  else
    commands::write_out("\n" + report + "\n" + "\n[saved -> " + file.display() + "]\n" + std::string(70, '-') +
                        "\n");
  const std::string body = "captured request #" + std::to_string(number);
  respond(fd, fmt("HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\n"
                  "connection: close\r\n\r\n{}",
                  {std::to_string(body.size()), body}));
  return c;
}

Outcome cmd_capture(uint16_t port, const std::optional<Path>& out, bool json) {
  const Path dir = out.value_or(Path("./captured"));
  const std::string dir_text = dir.empty() ? std::string(".") : dir.str();
  auto create_failed = [&](const std::string& why) {
    return Outcome::error(fmt("could not create out dir {}: {}", {dir.display(), why}));
  };
  // Request bodies may hold credentials: the folder is private. Missing
  // parents are made first; any other failure is the folder's own (a
  // parent that is a file gives "Not a directory").
  int made = ::mkdir(dir_text.c_str(), 0700);
  if (made != 0 && errno == ENOENT) {
    if (auto parent = dir.parent(); parent && !parent->empty())
      if (auto parents = create_dir_all(parent->str()); !parents) return create_failed(parents.error());
    made = ::mkdir(dir_text.c_str(), 0700);
  }
  if (made != 0) {
    const int e = errno;
    struct stat st {};
    if (e != EEXIST || ::stat(dir_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return create_failed(os_error_text(e));
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto bind_failed = [&](int e) {
    if (listener >= 0) ::close(listener);
    return Outcome::error(fmt("could not bind 0.0.0.0:{}: {}", {std::to_string(port), os_error_text(e)}));
  };
  if (listener < 0) return bind_failed(errno);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0)
    return bind_failed(errno);
  std::string local = fmt("0.0.0.0:{}", {std::to_string(port)});
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    char host[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host))
      local = fmt("{}:{}", {host, std::to_string(ntohs(bound.sin_port))});
  }

  commands::write_err(fmt(
      "WARNING: vornstead capture listens on 0.0.0.0:{} (ALL network interfaces), is UNAUTHENTICATED, and saves "
      "raw request bodies to {}. Anyone who can reach this port can make it write to disk - run it deliberately "
      "and stop it (Ctrl-C) when done.\n",
      {std::to_string(port), dir.display()}));
  commands::write_err(fmt("vornstead capture listening on http://{}/  (saving to {})\n", {local, dir.display()}));
  commands::write_err("Point the tool-under-test's endpoint URL here, run it, watch below. Ctrl-C to stop.\n");

  g_stop.store(false, std::memory_order_relaxed);
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous[3];
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  bool installed = true;
  for (size_t i = 0; i < 3; ++i) {
    if (::sigaction(kSignals[i], &sa, &previous[i]) != 0) {
      const int e = errno;
      for (size_t k = 0; k < i; ++k) ::sigaction(kSignals[k], &previous[k], nullptr);
      commands::write_err(fmt("warning: could not install Ctrl-C handler ({}); will exit on kill\n", {os_error_text(e)}));
      installed = false;
      break;
    }
  }

  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  uint64_t number = 0;
  while (!g_stop.load(std::memory_order_relaxed)) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        pollfd p{listener, POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      break;
    }
    ::fcntl(conn, F_SETFL, ::fcntl(conn, F_GETFL) & ~O_NONBLOCK);
    ++number;
    (void)serve_one(conn, number, dir, json);
  }
  ::close(listener);
  if (installed)
    for (size_t i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  commands::write_err("\nstopped.\n");
  std::fflush(stdout);
  return Outcome::code(0);
}

}  // namespace vs::ops
