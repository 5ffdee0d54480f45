// A fake model server for tests: a loopback HTTP/1.1 server that speaks
// the Anthropic messages protocol (POST …/v1/messages) and the OpenAI
// chat-completions protocol (POST …/chat/completions) from a script of
// replies, and logs every request it reads.
//
// - Listens on 127.0.0.1 on a free port; never on another address (the
//   engine's loopback server, base/http_server.h).
// - Connections are kept alive between requests (unless a reply or the
//   request asks to close) and each is served on its own thread, joined by
//   the destructor; request bodies may come with a content-length or
//   chunked; replies can be sent chunked.
// - Replies are taken from the script in order, one per request; an empty
//   script answers 500 {"error":"no scripted reply"}, a path of neither
//   protocol 404.
// - Bounded: request heads 64 KiB, bodies 32 MiB, 5 s of silence ends a
//   connection, at most 1000 connections; the destructor stops everything
//   within a fraction of a second.
// Thread-safe: the test thread may push and read the log while the server
// answers; the script, the log and the connection count sit behind one
// mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"

namespace vs::test {

struct ModelRequest {
  // 1-based number of the connection the request came on.
  size_t connection = 0;
  std::string method;
  std::string path;
  std::string version;
  // The request head as received, without the empty line that ends it.
  std::string head;
  // Name as sent (text before the first ":"), value trimmed, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as decoded (chunks joined).
  std::string body;
  bool chunked = false;

  // The first value of a header (ASCII case-insensitive name).
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

struct ModelReply {
  enum class Kind : uint8_t {
    Answer,  // a well-formed success reply of the request's protocol carrying `body` as the answer
    ToolUse, // a success reply of the request's protocol asking for one call of `tool` with `arguments`
    Stream,  // the answer `body` as an event stream of the request's protocol
    Raw,     // `status` with `body` as it is
    Drop,    // the connection is closed without an answer
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Extra header lines, after content-type and the length.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body goes out with transfer-encoding: chunked, in several chunks.
  bool chunked = false;
  // "connection: close" is sent and the connection closed after the reply.
  bool close = false;
  std::chrono::milliseconds delay{0};
  // ToolUse: the tool's name and its arguments as JSON text.
  std::string tool;
  std::string arguments;

  static ModelReply answer(std::string text);
  static ModelReply tool_use(std::string tool, std::string arguments_json);
  static ModelReply stream(std::string text);
  static ModelReply raw(int status, std::string body);
  static ModelReply drop();
  ModelReply&& in_chunks() && {
    chunked = true;
    return std::move(*this);
  }
  ModelReply&& closing() && {
    close = true;
    return std::move(*this);
  }
  ModelReply&& after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  void push(ModelReply reply);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

  std::vector<ModelRequest> requests() const;
  size_t request_count() const;
  size_t connection_count() const;

 private:
  void serve(http::Connection& conn);

  uint16_t port_ = 0;
  mutable Mutex mu_;
  std::deque<ModelReply> script_ GUARDED_BY(mu_);
  std::vector<ModelRequest> requests_ GUARDED_BY(mu_);
  size_t connections_ GUARDED_BY(mu_) = 0;
  // Last: destroyed (its threads joined) before what they use.
  std::unique_ptr<http::Server> server_;
};

}  // namespace vs::test
