/*
 * Answers model API requests over loopback HTTP from a queue of scripted replies. The test pushes
 * replies; serve, on each connection's thread, reads a request, takes the front reply and logs the
 * request under one lock, waits out the delay, and then drops the connection or writes an answer.
 * The request's path selects the protocol whose body is built, and render adds the head and the
 * framing. A connection is reused until a side asks to close, a read or write fails, or the server
 * stops.
 */
#include "support/fake_model_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/unicode.h"
#include "codec/json.h"

namespace vs::test {

namespace {

constexpr size_t kModelMaxHead = 64 * 1024;
constexpr size_t kModelMaxBody = 32 * 1024 * 1024;
constexpr size_t kModelMaxConnections = 1000;
constexpr auto kIdleLimit = std::chrono::seconds(5);

// A status not listed gets an empty phrase, which leaves the status line ending in a space after
// the code.
const char* model_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// The result includes the surrounding quotes, so the templates below insert it without adding
// their own.
std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

enum class Wire { Anthropic, OpenAi, Unknown };

// The query is cut off first and only the end of the path counts, so "/proxy/v1/messages?x=1"
// still selects Anthropic.
Wire wire_of(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path.ends_with("/v1/messages")) return Wire::Anthropic;
  if (path.ends_with("/chat/completions")) return Wire::OpenAi;
  return Wire::Unknown;
}

std::string answer_body(Wire wire, std::string_view text) {
  if (wire == Wire::Anthropic)
    return R"({"content":[{"text":)" + quoted(text) +
           R"(,"type":"text"}],"id":"msg_fake","role":"assistant","stop_reason":"end_turn","type":"message"})";
  return R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":)" + quoted(text) +
         R"(,"role":"assistant"}}],"id":"chatcmpl-fake","object":"chat.completion"})";
}

// The two protocols carry the arguments differently. Anthropic takes them as a JSON value, so
// r.arguments goes in unquoted and must itself be valid JSON; OpenAI takes them as a string
// holding JSON, so {"a":1} goes out as "{\"a\":1}".
std::string tool_use_body(Wire wire, const ModelReply& r) {
  if (wire == Wire::Anthropic)
    return R"({"content":[{"id":"toolu_1","input":)" + r.arguments + R"(,"name":)" + quoted(r.tool) +
           R"(,"type":"tool_use"}],"id":"msg_fake","role":"assistant","stop_reason":"tool_use","type":"message"})";
  return R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant",)"
         R"("tool_calls":[{"function":{"arguments":)" + quoted(r.arguments) + R"(,"name":)" + quoted(r.tool) +
         R"(},"id":"call_1","type":"function"}]}}],"id":"chatcmpl-fake","object":"chat.completion"})";
}

// The whole text travels in a single delta event, between the opening and closing events that each
// protocol's readers expect.
std::string stream_body(Wire wire, std::string_view text) {
  if (wire == Wire::Anthropic)
    return "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_fake\",\"role\":\"assistant\","
           "\"type\":\"message\"},\"type\":\"message_start\"}\n\n"
           "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,"
           "\"type\":\"content_block_start\"}\n\n"
           "event: content_block_delta\ndata: {\"delta\":{\"text\":" + quoted(text) +
           ",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
           "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
           "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"},\"type\":\"message_delta\"}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":" + quoted(text) +
         "},\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n"
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n"
         "data: [DONE]\n\n";
}

// The status and body are passed in because reply.status and reply.body hold the final values only
// for Raw; for the other kinds serve works them out from the path.
std::string render(const ModelReply& reply, int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + model_phrase(status) + "\r\n";
  out += "content-type: " + reply.content_type + "\r\n";
  // Exactly one of the two framings is sent. On a connection that stays open, the client has no
  // other way to tell where the body ends.
  if (!reply.chunked) out += "content-length: " + std::to_string(body.size()) + "\r\n";
  else out += "transfer-encoding: chunked\r\n";
  for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
  if (reply.close) out += "connection: close\r\n";
  out += "\r\n";
  if (!reply.chunked) return out + body;
  // A short first chunk, then chunks of growing size.
  size_t pos = 0, size = 5;
  // Sizes grow fourfold and the last chunk takes what is left: 100 bytes go out as 5, 20 and 75.
  // The cuts ignore line and event borders, so a reader has to reassemble the text. An empty body
  // skips the loop.
  while (pos < body.size()) {
    size_t n = std::min(size, body.size() - pos);
    char hex[32];
    // Chunk sizes are written in hexadecimal, so 75 bytes are announced as "4b".
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex;
    out.append(body, pos, n);
    out += "\r\n";
    pos += n;
    size = size * 4;
  }
  // The zero-sized chunk and the empty line end the body; without them the client would keep
  // waiting.
  return out + "0\r\n\r\n";
}

}  // namespace

std::optional<std::string> ModelRequest::header(std::string_view name) const {
  std::string want = ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == want) return v;
  return std::nullopt;
}

// Counts fields whatever their case, so "X-A" and "x-a" together give 2, which shows a duplicate
// that header() would hide.
size_t ModelRequest::header_count(std::string_view name) const {
  std::string want = ascii_lower(name);
  size_t count = 0;
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == want) ++count;
  return count;
}

ModelReply ModelReply::answer(std::string text) {
  ModelReply r;
  r.kind = Kind::Answer;
  r.body = std::move(text);
  return r;
}

ModelReply ModelReply::tool_use(std::string tool, std::string arguments_json) {
  ModelReply r;
  r.kind = Kind::ToolUse;
  r.tool = std::move(tool);
  r.arguments = std::move(arguments_json);
  return r;
}

ModelReply ModelReply::stream(std::string text) {
  ModelReply r;
  r.kind = Kind::Stream;
  r.body = std::move(text);
  r.content_type = "text/event-stream";
  return r;
}

ModelReply ModelReply::raw(int status, std::string body) {
  ModelReply r;
  r.kind = Kind::Raw;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ModelReply ModelReply::drop() {
  ModelReply r;
  r.kind = Kind::Drop;
  return r;
}

// Throws when the server can't start. A connection may be served before server_ and port_ are
// assigned, so serve must not use either; what it does use is already constructed by then.
FakeModelServer::FakeModelServer() {
  http::ServeOptions options;
  options.backlog = 64;
  options.idle = kIdleLimit;
  options.thread_per_connection = true;
  options.max_connections = kModelMaxConnections;
  auto server = http::Server::start(options, [this](http::Connection& conn) { serve(conn); });
  if (!server.ok()) throw std::runtime_error(std::string("bind/listen: ") + std::strerror(server.error().os_error));
  server_ = std::move(server).value();
  port_ = server_->port();
}

// Stops the server while the mutex, script and log still exist, as serve may be using them until
// its threads are joined.
FakeModelServer::~FakeModelServer() { server_.reset(); }

void FakeModelServer::push(ModelReply reply) {
  MutexLock lock(mu_);
  script_.push_back(std::move(reply));
}

std::string FakeModelServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy, so the test can go through it while connection threads add to the log.
std::vector<ModelRequest> FakeModelServer::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

size_t FakeModelServer::request_count() const {
  MutexLock lock(mu_);
  return requests_.size();
}

size_t FakeModelServer::connection_count() const {
  MutexLock lock(mu_);
  return connections_;
}

// Runs once per connection, on that connection's thread, and loops over its requests.
void FakeModelServer::serve(http::Connection& conn) {
  {
    // Counted before anything is read, so a connection that never sends a request is included.
    MutexLock lock(mu_);
    ++connections_;
  }
  http::RequestLimits limits;
  limits.line = kModelMaxHead;
  limits.head = kModelMaxHead;
  limits.body = kModelMaxBody;
  limits.chunked = true;
  while (!conn.stopping()) {
    auto parsed = http::read_request(conn, limits);
    // No complete request was read: nothing is logged and no scripted reply is used up.
    if (!parsed) return;
    ModelRequest req;
    req.connection = conn.number();
    req.method = std::move(parsed->method);
    req.path = std::move(parsed->target);
    req.version = std::move(parsed->version);
    req.head = std::move(parsed->head);
    req.headers = std::move(parsed->headers);
    req.body = std::move(parsed->body);
    req.chunked = parsed->chunked;
    bool client_closes = false;
    if (auto c = req.header("connection"); c && ascii_lower(*c) == "close") client_closes = true;

    ModelReply reply;
    {
      // Taking the reply and logging the request under one lock keeps both orders in step across
      // connections: with the script filled beforehand, the third request logged got the third
      // reply. Logging before the write also means that a client holding its answer finds its
      // request in the log.
      MutexLock lock(mu_);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else {
        reply = ModelReply::raw(500, R"({"error":"no scripted reply"})");
      }
      requests_.push_back(req);
    }
    // The wait runs without the lock, so other connections go on meanwhile, and in 10 ms slices,
    // so a stop cuts it short.
    if (reply.delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + reply.delay;
      while (!conn.stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The request is already logged and the delay has passed, so a dropped request still counts
    // and has used its script entry.
    if (reply.kind == ModelReply::Kind::Drop) {
      conn.drop();
      return;
    }
    Wire wire = wire_of(req.path);
    std::string bytes;
    // These kinds need a known protocol to build a body. Raw skips the path check and so works on
    // any path. A 404 here has still used up the scripted reply.
    if (reply.kind == ModelReply::Kind::Answer || reply.kind == ModelReply::Kind::ToolUse ||
        reply.kind == ModelReply::Kind::Stream) {
      if (wire == Wire::Unknown) bytes = render(reply, 404, R"({"error":"unknown path"})");
      else if (reply.kind == ModelReply::Kind::ToolUse) bytes = render(reply, 200, tool_use_body(wire, reply));
      else if (reply.kind == ModelReply::Kind::Stream) bytes = render(reply, 200, stream_body(wire, reply.body));
      else bytes = render(reply, 200, answer_body(wire, reply.body));
    } else {
      bytes = render(reply, reply.status, reply.body);
    }
    if (!conn.write(bytes) || reply.close || client_closes) {
      conn.close_write();
      return;
    }
  }
}

}  // namespace vs::test
