// The capture server: a debugging endpoint that shows, byte for byte, what
// a tool sends on the wire. Every HTTP request is parsed, printed (a human
// report, or one JSON line with --json), saved as `req-NNN.txt` in the
// output folder and answered with a short plain-text 200; a malformed one
// gets 400 and is neither saved nor printed.
//
// The listener binds 0.0.0.0 as documented and warns that it does. The
// output folder is created 0700 and every request file 0600 (written to a
// temporary file and renamed), since bodies may carry credentials.
//
// Threads: two. The loopback server's thread (base/http_server.h) serves
// the connections one at a time to the end; the command's own thread waits.
// SIGINT, SIGTERM and SIGHUP set a stop flag (they never end the process)
// that the waiting thread reads every 50 ms; it then destroys the server,
// which wakes the connection being served and joins its thread. Every read
// has a deadline: a client that stays silent for kReadIdle is answered as
// malformed, so it cannot hold the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "codec/json.h"
#include "commands/outcome.h"

namespace vs::ops {

// The largest body read: 64 MiB.
inline constexpr uint64_t kCaptureBodyCap = 67'108'864;
// The longest request line or header line, and all header lines together.
inline constexpr size_t kCaptureLineCap = 65'536;
inline constexpr size_t kCaptureHeadCap = 1'048'576;
// How long a connection may stay silent while its request is read.
inline constexpr std::chrono::milliseconds kReadIdle{10'000};

// One parsed request; `path` is the request target as sent.
struct Captured {
  std::string method, path, http_version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The distinct names of the form /X/Y (word characters: ASCII letters,
// digits, "_") in the body, in ascending byte order.
std::vector<std::string> namespace_fields(std::string_view body);
// One line per 16 bytes: offset, hex column padded to 48, ASCII column.
std::vector<std::string> hexdump(std::string_view body);
// The text of a request file; `when` is the local time as
// "2026-01-15T09:00:00.067".
std::string human_report(const Captured& c, uint64_t number, std::string_view when);
// The JSON-lines object (its keys in alphabetical order).
json::Value json_report(const Captured& c, uint64_t number, std::string_view saved);

// Serves one accepted connection completely and closes it. Returns the
// request when it was well formed.
std::optional<Captured> serve_one(int fd, uint64_t number, const Path& out_dir, bool json);

// The `capture` command: 0 when the loop ends, or the error text
// ("could not create out dir {}: {}", "could not bind 0.0.0.0:{}: {}").
commands::Outcome cmd_capture(uint16_t port, const std::optional<Path>& out, bool json);

}  // namespace vs::ops
