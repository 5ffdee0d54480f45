// A Streamable-HTTP MCP server for tests, on the scripted test HTTP server
// (127.0.0.1, free port). Every request is recorded.
//
//   POST initialize          -> JSON result, header mcp-session-id: sess-42
//   POST tools/call echo     -> an event stream: two progress notifications,
//                               a response to another id, then the answer
//   POST tools/call ask      -> an event stream holding a server-initiated
//                               request
//   POST tools/call fail     -> status 500 with a JSON-RPC error object
//   POST without an id       -> 202, empty body
//   POST anything else       -> JSON {"ok":true} as the result
//   GET                      -> an event stream: a comment, an "event:" line
//                               and one notification frame
//
// With `linger` every event stream, once written, stays open (as a real
// server's may) until the client closes it or the fake stops, for at most
// that long.
//
// Threads: requests are served on the test server's background thread, one
// connection at a time.
#pragma once

#include <chrono>
#include <string>

#include "support/http_server.h"

namespace vs::test {

class FakeMcpHttp {
 public:
  explicit FakeMcpHttp(std::chrono::milliseconds linger = std::chrono::milliseconds(0));
  std::string url() const { return server_.url("/mcp"); }
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
};

}  // namespace vs::test
