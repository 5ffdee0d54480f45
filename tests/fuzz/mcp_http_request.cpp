// The HTTP MCP stand-in's reading of a client's bytes (request line,
// headers, body, the JSON-RPC message) in replay over a small recorded
// lane, and the classing of an event-stream frame of a real server.
//
// Input: the bytes a client sends on one loopback connection before it
// closes its sending side; the same bytes are also one event-stream frame.
// One stand-in serves every input of the process (the first divergence
// then holds for the rest, as it does for an agent).
//
// Checked for each input:
// - the stand-in answers every connection with an HTTP/1.1 response within
//   five seconds (far more than it needs, but a loaded machine may leave its
//   thread waiting for a second or more); an answer other than the event stream carries exactly the body
//   its content-length announces, and that body is empty or JSON;
// - a frame classed as a response holds a JSON object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/number.h"
#include "codec/json.h"
#include "fuzz_target.h"
#include "harness/mcp_http.h"

using namespace vs;
using namespace vs::harness::mcp;

namespace {

McpHttpServer& server() {
  static const std::unique_ptr<McpHttpServer> s = [] {
    McpHttpLimits limits;
    limits.read_idle = std::chrono::milliseconds(200);
    limits.forward_total = std::chrono::milliseconds(200);
    McpHttpReplay lane;
    auto params = json::parse(R"({"protocolVersion":"v","capabilities":{}})");
    lane.calls = {McpCall{"initialize", *params, json::Value::object()},
                  McpCall{"tools/list", json::Value(), *json::parse(R"({"tools":[]})")}};
    lane.events = {McpServerEvent{1, "notifications/tools/list_changed", json::Value(), std::nullopt, std::nullopt}};
    auto spawned = McpHttpServer::spawn(lane, {}, 0, limits);
    if (!spawned.ok()) fuzz::fail(__FILE__, __LINE__, "spawn", "the stand-in did not start");
    return std::move(spawned).value();
  }();
  return *s;
}

// What the stand-in answers to `bytes`, read until it closes or five
// seconds pass. The client closes its sending side after its bytes, so an
// event stream ends as soon as the stand-in sees it has nothing more to
// hear from the client.
std::string exchange(std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

void check_answer(const std::string& answer) {
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 "), answer);
  if (answer.find("content-type: text/event-stream\r\n") != std::string::npos) return;
  const size_t head_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos, answer);
  const std::string_view head(answer.data(), head_end);
  const std::string_view body = std::string_view(answer).substr(head_end + 4);
  constexpr std::string_view kLength = "\r\ncontent-length: ";
  const size_t at = head.find(kLength);
  FUZZ_CHECK(at != std::string_view::npos, answer);
  std::string_view length = head.substr(at + kLength.size());
  length = length.substr(0, length.find("\r\n"));
  const auto n = parse_u64(length);
  FUZZ_CHECK(n && *n == body.size(), answer);
  if (!body.empty()) FUZZ_CHECK(json::parse(body).ok(), answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const SseFrame frame = classify_sse_frame(bytes, json::Value(1));
  if (frame.kind == SseFrame::Kind::Response) FUZZ_CHECK(frame.message.is_object(), std::string(bytes));
  check_answer(exchange(bytes));
  return 0;
}
