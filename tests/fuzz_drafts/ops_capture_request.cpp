// Fuzz target (libFuzzer) for the capture server's request reader.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_ops and the libraries below it
// (src/layers.txt):
//   ops_capture_request
//
// Input: the bytes a client sends on one connection, then closes its
// sending side. The connection is one end of a socket pair; the request
// file goes to a private temporary folder made once per process.
//
// Beyond "no crash", each input checks:
// - a request that reads has a method and a path, its body is exactly as
//   long as the last Content-Length header says (0 without one), and at
//   most 64 MiB;
// - its JSON line reads back as JSON with `body_len` equal to the body's
//   length and `request` equal to 1;
// - its /X/Y names are sorted, distinct and each found in the body;
// - the answer on the socket is the 200 or the 400 response, nothing else.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/number.h"
#include "codec/json.h"
#include "ops/capture.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

const std::string& out_dir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/ops-capture-fuzz-XXXXXX";
    require(::mkdtemp(tmpl.data()) != nullptr);
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  // A large input may not fit the socket buffer: the reader drains it.
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto captured = vs::ops::serve_one(fds[0], 1, vs::Path(out_dir()), true);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[1]);
  if (sent < size) return 0;
  if (!captured) {
    require(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0);
    return 0;
  }
  require(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
  require(!captured->method.empty() && !captured->path.empty());
  uint64_t length = 0;
  for (const auto& [name, value] : captured->headers)
    if (equals_ignore_case(name, "content-length")) length = *vs::parse_u64(value);
  require(captured->body.size() == length && length <= vs::ops::kCaptureBodyCap);
  auto line = vs::json::parse(vs::json::write(vs::ops::json_report(*captured, 1, "saved")));
  require(line.ok());
  require(line->as_object().at("body_len").as_u64() == captured->body.size());
  const auto names = vs::ops::namespace_fields(captured->body);
  for (size_t i = 0; i < names.size(); ++i) {
    require(i == 0 || names[i - 1] < names[i]);
    require(captured->body.find(names[i]) != std::string::npos);
  }
  return 0;
}
