// Draft fuzz target (not built): the HTTP MCP stand-in reads any bytes a
// client sends (request line, headers, body, JSON-RPC message) without
// crashing and always answers or closes; event-stream frames from a real
// server are classified without crashing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/mcp_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vs::harness::mcp;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)classify_sse_frame(bytes, vs::json::Value(1));

  static auto server = [] {
    McpHttpLimits limits;
    limits.read_idle = std::chrono::milliseconds(50);
    McpHttpReplay lane;
    lane.calls = {McpCall{"initialize", vs::json::Value(), vs::json::Value()}};
    return std::move(McpHttpServer::spawn(lane, {}, 0, limits)).value();
  }();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
  return 0;
}
