// The HTTP MCP stand-in's reading of a client's bytes (request line,
// headers, body, the JSON-RPC message) in replay over a small recorded
// lane, and the classing of an event-stream frame of a real server.
//
// Input: the bytes a client sends on one loopback connection before it
// closes its sending side, every "@PORT@" in them replaced by the
// stand-in's port (so a Host field can name it); the same bytes, as given,
// are also one event-stream frame.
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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
    lane.calls = {McpCall{"initialize", *params, json::Value::object(), std::nullopt},
                  McpCall{"tools/list", json::Value(), *json::parse(R"({"tools":[]})"), std::nullopt}};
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
//
// Every wait is a poll against the one deadline, and a call a signal
// interrupted is tried again: libFuzzer's timer sends SIGALRM now and then,
// and a blocking socket call with a time-out is never restarted, so an
// interrupted read taken for the end of the answer once showed up here as
// an empty answer from the stand-in.
std::string exchange(std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  // Whether `events` came on the socket before the deadline.
  auto ready = [&](short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EINTR) && ready(POLLOUT)) {
    int error = 0;
    socklen_t len = sizeof error;
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  std::string answer;
  if (connected) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && ready(POLLOUT)))) {
        continue;
      } else {
        break;
      }
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && ready(POLLIN)))) {
        continue;
      } else {
        break;
      }
    }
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
  std::string sent(bytes);
  const std::string port = std::to_string(server().port());
  for (size_t at = 0; (at = sent.find("@PORT@", at)) != std::string::npos; at += port.size())
    sent.replace(at, 6, port);
  check_answer(exchange(sent));
  return 0;
}
