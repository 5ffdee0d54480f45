// Draft fuzz target (not built): the HTTP MCP stand-in in record mode reads
// whatever a real server answers (status line, headers, a JSON body or an
// event stream, cut into pieces at any byte) without crashing, always
// answers the agent, and never buffers a line past its cap.
//
// The input's first byte says where the answer is cut into two writes; the
// rest is written to the stand-in as the real server's answer, as it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/http.h"
#include "harness/mcp_http.h"

namespace {

// A loopback listener that answers one connection with `answer`, written in
// two pieces with a pause between them.
struct OneShotServer {
  int fd = -1;
  uint16_t port = 0;
  OneShotServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    (void)::listen(fd, 4);
    socklen_t len = sizeof sa;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  void answer_once(std::string_view first, std::string_view second) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);  // the forwarded POST (small)
    (void)::send(c, first.data(), first.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)::send(c, second.data(), second.size(), MSG_NOSIGNAL);
    ::close(c);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vs::harness::mcp;
  if (size == 0) return 0;
  static OneShotServer real;
  static auto stand_in = [] {
    McpHttpLimits limits;
    limits.read_idle = std::chrono::milliseconds(500);
    limits.forward_total = std::chrono::milliseconds(2000);
    return std::move(
               McpHttpServer::spawn(McpHttpRecord{"http://127.0.0.1:" + std::to_string(real.port) + "/mcp"}, {}, 0,
                                    limits))
        .value();
  }();
  std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = answer.empty() ? 0 : data[0] % (answer.size() + 1);
  std::thread server([&] { real.answer_once(answer.substr(0, cut), answer.substr(cut)); });

  vs::http::Request post;
  post.method = "POST";
  post.url = "http://" + stand_in->addr() + "/mcp";
  post.headers = {{"content-type", "application/json"}};
  post.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";
  post.total_timeout = std::chrono::seconds(5);
  auto reply = vs::http::send(post);
  server.join();
  // Every forwarded request is answered with a JSON-RPC message.
  if (!reply.ok() || reply->status != 200) __builtin_trap();
  return 0;
}
