// The capture server's reading of one connection.
//
// Input: the bytes a client sends on one connection before it closes its
// sending side. The connection is one end of a socket pair; the request
// file goes to the process's own temporary folder.
//
// Checked for each input:
// - a request that reads has a method and a path, its body is exactly as
//   long as its last Content-Length header says (0 without one), and at
//   most 64 MiB;
// - its JSON line reads back as JSON with `body_len` the body's length;
// - its /X/Y names are sorted, distinct and each found in the body;
// - the answer on the socket is the 200 or the 400 response, nothing else.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/number.h"
#include "codec/json.h"
#include "fuzz_target.h"
#include "ops/capture.h"

using namespace vs;

namespace {

// ASCII letters compared without regard to case; every other byte as it
// is ("Content\rLength" is another header).
bool equals_ignore_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The report the server prints for every request goes nowhere: the
// fuzzer's own output is on standard error.
void silence_stdout() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Request number 1 is always saved as req-001.txt, removed at the end.
  static fuzz::ScratchFile saved("req-001.txt");
  static const bool silenced = (silence_stdout(), true);
  (void)silenced;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  // An input larger than the socket's buffer is cut there: the server reads
  // what fits and then the end of the stream.
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto captured = ops::serve_one(fds[0], 1, Path(saved.dir()), true);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[1]);
  if (!captured) {
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 400 Bad Request\r\n"), answer);
    return 0;
  }
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 200 OK\r\n"), answer);
  FUZZ_CHECK(!captured->method.empty() && !captured->path.empty(), "a request without method or path");
  uint64_t length = 0;
  for (const auto& [name, value] : captured->headers)
    if (equals_ignore_case(name, "content-length")) length = parse_u64(value).value_or(UINT64_MAX);
  FUZZ_CHECK(captured->body.size() == length && length <= ops::kCaptureBodyCap, std::to_string(length));
  const std::string line = json::write(ops::json_report(*captured, 1, "saved"));
  auto back = json::parse(line);
  FUZZ_CHECK(back.ok() && back->is_object(), line);
  const json::Value* body_len = back->get("body_len");
  FUZZ_CHECK(body_len && body_len->is_u64() && body_len->as_u64() == captured->body.size(), line);
  const auto names = ops::namespace_fields(captured->body);
  for (size_t i = 0; i < names.size(); ++i) {
    FUZZ_CHECK(i == 0 || names[i - 1] < names[i], names[i]);
    FUZZ_CHECK(captured->body.find(names[i]) != std::string::npos, names[i]);
  }
  return 0;
}
