// The HTTP MCP stand-in in record mode reading what a real server answers:
// the status line, headers, a JSON body or an event stream, arriving in two
// pieces cut at any byte.
//
// Input: the first byte says where the answer is cut; the rest is what the
// real server writes back to the forwarded request, as it is, before it
// closes the connection. One stand-in and one real server serve every
// input of the process.
//
// Checked for each input:
// - the agent's tools/call is answered within the stand-in's exchange limit
//   with status 200 and a JSON body: the real server's reply written again,
//   or a JSON-RPC error for the request's own id;
// - a reply relayed from the real server is recorded as a call, and every
//   captured event stands after no more calls than were recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/http.h"
#include "base/number.h"
#include "codec/json.h"
#include "fuzz_target.h"
#include "harness/mcp_http.h"

using namespace vs;
using namespace vs::harness::mcp;

namespace {

constexpr std::string_view kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";

// The real server: a loopback listener that answers one connection per
// input with the input's bytes, written in two pieces with a pause between
// them, after reading the forwarded request whole. Every wait is bounded.
class RealServer {
 public:
  RealServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd_ >= 0, "socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0 &&
                   ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0,
               "listen");
    port_ = ntohs(sa.sin_port);
  }
  uint16_t port() const { return port_; }

  void answer_once(std::string_view first, std::string_view second) const {
    pollfd p{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
    }
    if (ready != 1) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    read_request(c);
    send_all(c, first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    send_all(c, second);
    ::shutdown(c, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR);) {
    }
    ::close(c);
  }

 private:
  static void send_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The head and the content-length's bytes of body, so the connection is
  // closed with nothing unread.
  static void read_request(int c) {
    std::string got;
    char buf[4096];
    for (;;) {
      const size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = got.substr(0, head_end);
        size_t want = 0;
        for (std::string_view name : {"Content-Length: ", "content-length: "})
          if (size_t at = head.find(name); at != std::string::npos)
            want = parse_u64(std::string_view(head).substr(at + name.size(), head.find("\r\n", at) - at - name.size()))
                       .value_or(0);
        if (got.size() >= head_end + 4 + want) return;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer; a read with a time-out is not restarted
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const RealServer real;
  static const std::unique_ptr<McpHttpServer> stand_in = [] {
    McpHttpLimits limits;
    limits.read_idle = std::chrono::milliseconds(2000);
    limits.forward_total = std::chrono::milliseconds(2000);
    auto spawned =
        McpHttpServer::spawn(McpHttpRecord{"http://127.0.0.1:" + std::to_string(real.port()) + "/mcp"}, {}, 0, limits);
    if (!spawned.ok()) fuzz::fail(__FILE__, __LINE__, "spawn", "the stand-in did not start");
    return std::move(spawned).value();
  }();
  const std::string_view answer = fuzz::as_text(data + 1, size - 1);
  const size_t cut = data[0] % (answer.size() + 1);
  const size_t calls_before = stand_in->captured().size();
  std::thread server([&] { real.answer_once(answer.substr(0, cut), answer.substr(cut)); });

  http::Request post;
  post.method = "POST";
  post.url = "http://" + stand_in->addr() + "/mcp";
  post.headers = {{"content-type", "application/json"}};
  post.body = std::string(kCall);
  post.total_timeout = std::chrono::seconds(10);
  auto reply = http::send(post);
  server.join();

  FUZZ_CHECK(reply.ok(), reply.error().message);
  FUZZ_CHECK(reply->status == 200, reply->body);
  // A call the real server sent notifications about is answered as an
  // event stream whose last frame is the answer; any other as JSON.
  std::string answer_text = reply->body;
  if (answer_text.rfind("event:", 0) == 0) {
    const size_t at = answer_text.rfind("\ndata: ");
    FUZZ_CHECK(at != std::string::npos, reply->body);
    answer_text = answer_text.substr(at + 7);
    answer_text = answer_text.substr(0, answer_text.find('\n'));
  }
  auto body = json::parse(answer_text);
  FUZZ_CHECK(body.ok(), reply->body);
  const size_t calls = stand_in->captured().size();
  FUZZ_CHECK(calls == calls_before || calls == calls_before + 1, reply->body);
  if (calls == calls_before) {
    // Not relayed: a JSON-RPC error for the request's own id.
    FUZZ_CHECK(body->is_object() && body->get("error") && body->get("id") && json::equal(*body->get("id"), json::Value(1)),
               reply->body);
  }
  for (const McpServerEvent& e : stand_in->events()) FUZZ_CHECK(e.after <= calls, reply->body);
  return 0;
}
