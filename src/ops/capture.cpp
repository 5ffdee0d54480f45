/*
 * Runs a small HTTP listener that records what clients send to it. cmd_capture prepares the output
 * folder, binds the port, installs the signal handlers and then sleeps in a poll loop while the
 * server calls serve_connection for its connections. serve_connection parses a request, renders it
 * with human_report, writes that text to a numbered file, prints it (or the json_report form) and
 * answers the client last. The signal handler and the poll loop meet only in g_stop. serve_one
 * takes the same path for a single descriptor that is already open.
 */
#include "ops/capture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/os_error.h"
#include "base/time.h"
#include "base/unicode.h"
#include "commands/console.h"

namespace vs::ops {

namespace {

using commands::Outcome;

// Set by SIGINT, SIGTERM and SIGHUP while the server runs.
std::atomic<bool> g_stop{false};
// A signal handler may touch only lock-free atomics: with a hidden lock, a signal that lands while
// the lock is held could deadlock. The build stops rather than allow that.
static_assert(std::atomic<bool>::is_always_lock_free);

// Relaxed order is enough because the flag publishes no other data; the poll loop only has to see
// it eventually.
void on_stop_signal(int) { g_stop.store(true, std::memory_order_relaxed); }

// How often the waiting thread looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{50};

// Written as plain ASCII ranges so that the locale has no say. Bytes from 0x80 up do not count, so
// a name ends where a multi-byte UTF-8 character begins.
bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns 0 when `from` is at or past the end, so a caller may pass an index equal to the size
// unchecked. For "/ab/c" and from = 1 the result is 2.
size_t word_run(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && word_char(static_cast<unsigned char>(s[i]))) ++i;
  return i - from;
}

// Sends the whole response, closes the sending side and drains what the
// client still sends, so that it sees an orderly close rather than a reset.
void respond(http::Connection& conn, std::string_view text) {
  (void)conn.write(text);
  conn.finish();
}

// The content-length is written by hand: "malformed request" is 9 + 1 + 7 = 17 bytes. Change the
// text and the number together.
constexpr std::string_view kMalformed =
    "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 17\r\n"
    "connection: close\r\n\r\nmalformed request";

// Applies this module's own size caps to the parser. The parser's reason for a failure is dropped
// here, so the caller has one answer for all of them.
std::optional<Captured> read_request(http::Connection& in) {
  http::RequestLimits limits;
  limits.line = kCaptureLineCap;
  limits.head = kCaptureHeadCap;
  limits.body = kCaptureBodyCap;
  auto req = http::read_request(in, limits);
  if (!req) return std::nullopt;
  // Moved, not copied, since the body can be as large as the body cap.
  return Captured{std::move(req->method), std::move(req->target), std::move(req->version), std::move(req->headers),
                  std::move(req->body)};
}

// Pads to at least three digits: 7 gives "req-007.txt" and 1234 gives "req-1234.txt", so names
// sort in numeric order only up to 999.
std::string request_file_name(uint64_t number) {
  std::string digits = std::to_string(number);
  // The size test also guards the subtraction: with four digits, 3 - 4 would wrap round to a huge
  // unsigned count.
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "req-" + digits + ".txt";
}

}  // namespace

// Scans once from left to right and consumes each match whole, so matches do not overlap:
// "/A/B/C/D" gives "/A/B" and "/C/D" but not "/B/C". The set removes duplicates and supplies the
// sorted order.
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
          // Resumes at the byte right after the name, because that byte may be the slash that
          // opens the next one.
          i = end;
          continue;
        }
      }
    }
    // A failed attempt moves on by a single byte, so in "//A/B" the first slash is given up and
    // the second still yields "/A/B".
    ++i;
  }
  return {names.begin(), names.end()};
}

// An empty body gives no lines. The last line may cover fewer than 16 bytes, since substr stops at
// the end of the body.
std::vector<std::string> hexdump(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> lines;
  for (size_t off = 0; off < body.size(); off += 16) {
    const std::string_view chunk = body.substr(off, 16);
    std::string offset(8, '0');
    // Fills the eight digits from the right, four bits at a time: offset 16 becomes "00000010".
    // Offsets below the 64 MiB body cap need at most seven digits.
    for (size_t k = 0, v = off; k < 8; ++k, v >>= 4) offset[7 - k] = kHex[v & 15];
    std::string hex;
    std::string ascii;
    for (size_t k = 0; k < chunk.size(); ++k) {
      // Without the unsigned type a byte from 0x80 up could be negative, and the shift below would
      // index outside kHex.
      const auto b = static_cast<unsigned char>(chunk[k]);
      if (k) hex.push_back(' ');
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
      ascii.push_back(b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.');
    }
    // Sixteen bytes take 16 * 3 - 1 = 47 characters, so padding to 48 starts the ASCII column at
    // the same place on full and short lines.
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
  // A body that is not UTF-8 is shown with each byte as the code point of the same value, so byte
  // 0xE9 appears as U+00E9. That keeps the section readable text; the exact bytes are in the
  // hexdump further down.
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

// Headers become an array of [name, value] pairs instead of an object, so repeated names and their
// order survive. The body is represented by its length and its field names, not by its content.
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

namespace {

// Serves one connection to the end; the request when it was well formed.
std::optional<Captured> serve_connection(http::Connection& conn, const Path& out_dir, bool json) {
  // The number belongs to the connection, not to the saved file, so a malformed request leaves its
  // number without a file.
  const uint64_t number = conn.number();
  std::optional<Captured> c = read_request(conn);
  if (!c) {
    respond(conn, kMalformed);
    return std::nullopt;
  }
  // Built in JSON mode as well, because the saved file holds the human report in both modes.
  const std::string report = human_report(*c, number, format_local_millis(std::chrono::system_clock::now()));
  const Path file = out_dir.join(Path(request_file_name(number)));
  // A failed write costs a warning and nothing more: the request is still printed and the client
  // still gets its 200.
  if (auto written = atomic_write_os(file.str(), report, 0600); !written)
    commands::write_err(fmt("warning: could not write {}: {}\n", {file.display(), os_error_text(written.error())}));
  if (json)
    commands::write_out(json::write(json_report(*c, number, file.display())) + "\n");
  else
    commands::write_out("\n" + report + "\n" + "\n[saved -> " + file.display() + "]\n" + std::string(70, '-') +
                        "\n");
  // The answer goes out last, so a client that has its 200 knows that saving and printing have
  // already been attempted.
  const std::string body = "captured request #" + std::to_string(number);
  respond(conn, fmt("HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\n"
                    "connection: close\r\n\r\n{}",
                    {std::to_string(body.size()), body}));
  return c;
}

}  // namespace

// Takes over `fd`: it is closed here after a good and after a malformed request alike, so the
// caller must not use or close it again.
std::optional<Captured> serve_one(int fd, uint64_t number, const Path& out_dir, bool json) {
  http::Connection conn(fd, kReadIdle, nullptr, number);
  std::optional<Captured> c = serve_connection(conn, out_dir, json);
  ::close(fd);
  return c;
}

Outcome cmd_capture(uint16_t port, const std::optional<Path>& out, bool json) {
  const Path dir = out.value_or(Path("./captured"));
  // mkdir rejects an empty path, so an empty folder name stands for the current directory.
  const std::string dir_text = dir.empty() ? std::string(".") : dir.str();
  auto create_failed = [&](const std::string& why) {
    return Outcome::error(fmt("could not create out dir {}: {}", {dir.display(), why}));
  };
  // Request bodies may hold credentials: the folder is private. Missing
  // parents are made first; any other failure is the folder's own (a
  // parent that is a file gives "Not a directory").
  int made = ::mkdir(dir_text.c_str(), 0700);
  // For "a/b/c" with no "a", the first mkdir fails with ENOENT, create_dir_all makes "a/b", and
  // the second mkdir makes "c" with mode 0700.
  if (made != 0 && errno == ENOENT) {
    if (auto parent = dir.parent(); parent && !parent->empty())
      if (auto parents = create_dir_all(parent->str()); !parents) return create_failed(parents.error());
    made = ::mkdir(dir_text.c_str(), 0700);
  }
  if (made != 0) {
    // Copied first, since the stat call below may overwrite errno.
    const int e = errno;
    struct stat st {};
    // An existing folder is accepted with the mode it has. stat follows symbolic links, so a link
    // to a directory passes too.
    if (e != EEXIST || ::stat(dir_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return create_failed(os_error_text(e));
  }

  http::ServeOptions options;
  options.all_interfaces = true;
  options.port = port;
  options.backlog = 16;
  options.idle = kReadIdle;
  auto server = http::Server::listen(options);
  if (!server.ok())
    return Outcome::error(
        fmt("could not bind 0.0.0.0:{}: {}", {std::to_string(port), os_error_text(server.error().os_error)}));
  const std::string local = fmt("0.0.0.0:{}", {std::to_string((*server)->port())});

  commands::write_err(fmt(
      "WARNING: vornstead capture listens on 0.0.0.0:{} (ALL network interfaces), is UNAUTHENTICATED, and saves "
      "raw request bodies to {}. Anyone who can reach this port can make it write to disk - run it deliberately "
      "and stop it (Ctrl-C) when done.\n",
      {std::to_string(port), dir.display()}));
  commands::write_err(fmt("vornstead capture listening on http://{}/  (saving to {})\n", {local, dir.display()}));
  commands::write_err("Point the tool-under-test's endpoint URL here, run it, watch below. Ctrl-C to stop.\n");

  // Cleared before the handlers go in: a stop left from an earlier run cannot end this one, and a
  // signal that arrives right after installation is not wiped out.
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
      // All three handlers or none: when the second installation fails, the first is undone, and
      // the server runs on with the former signal actions.
      for (size_t k = 0; k < i; ++k) ::sigaction(kSignals[k], &previous[k], nullptr);
      commands::write_err(fmt("warning: could not install Ctrl-C handler ({}); will exit on kill\n", {os_error_text(e)}));
      installed = false;
      break;
    }
  }

  // Does nothing after a failed installation, when `previous` is only partly filled and has
  // already been put back.
  auto restore = [&] {
    if (installed)
      for (size_t i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  };
  // The callback holds `dir` and `json` by reference, so the server must be gone before they are;
  // both are declared ahead of it.
  if (auto served = (*server)->serve([&](http::Connection& conn) { (void)serve_connection(conn, dir, json); });
      !served.ok()) {
    restore();
    return Outcome::error(fmt("could not start serving: {}", {os_error_text(served.error().os_error)}));
  }
  // The second condition ends the wait when the server stops by itself, without any signal.
  while (!g_stop.load(std::memory_order_relaxed) && (*server)->serving())
    std::this_thread::sleep_for(kStopPoll);
  // The server goes before the old signal actions return, so with the handlers installed a second
  // Ctrl-C cannot kill the process while a request is being finished.
  server->reset();
  restore();
  commands::write_err("\nstopped.\n");
  std::fflush(stdout);
  return Outcome::code(0);
}

}  // namespace vs::ops
