#include "harness/mcp_http.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/unicode.h"
#include "harness/mcp_flight.h"

namespace vs::harness::mcp {

namespace {

constexpr size_t kMaxBody = 8'388'608;
constexpr size_t kMaxJsonAnswer = 10'485'760;
// The longest line of the real server's event stream held while waiting for
// its line feed.
constexpr size_t kMaxSseLine = 10'485'760;
constexpr std::string_view kBadRequest = R"({"error":"malformed request"})";
constexpr std::string_view kNotFound = R"({"error":"only the /mcp endpoint is served"})";
constexpr std::string_view kNotAllowed = R"({"error":"method not allowed"})";
constexpr std::string_view kBusy = R"({"error":"too many open connections"})";
// At most this many connections are open at once (each has its thread);
// more are answered 503 at once.
constexpr size_t kMaxOpen = 64;
constexpr std::string_view kStreamOpen = R"({"error":"a server-push SSE stream is already open"})";

std::string http_os_text(int e) { return std::strerror(e); }

}  // namespace

// What the connection threads share. The mode, mocks and limits never
// change once the server runs.
//
// Lock order: cursor_mu first (held across a whole POST, forwarded round
// trip included); log_mu, calls_mu, events_mu and flight_mu may each be
// taken while it is held, and never two of them at once (the flight log's
// own lock is taken under flight_mu and takes nothing).
struct McpHttpCtx {
  McpHttpMode mode;
  std::map<std::string, json::Value> mocks;
  McpHttpLimits limits;
  uint16_t port = 0;  // the loopback port served

  Mutex cursor_mu ACQUIRED_BEFORE(log_mu, calls_mu, events_mu, flight_mu);
  // Replay: which recorded call each request is.
  std::optional<CallMatcher> matcher GUARDED_BY(cursor_mu);
  // Replay: told when a request took a recorded call or the replay
  // diverged, so a request that waits for the calls before it looks again.
  CondVar moved;
  std::atomic<size_t> waiting{0};  // requests waiting for the calls before theirs
  mutable Mutex log_mu;
  McpHttpLog log GUARDED_BY(log_mu);
  mutable Mutex calls_mu;
  std::vector<McpCall> calls GUARDED_BY(calls_mu);
  mutable Mutex events_mu;
  std::vector<McpServerEvent> events GUARDED_BY(events_mu);
  std::atomic<bool> push_open{false};

  // Record: which POSTs were in flight together (mcp_flight.h). Each POST
  // takes a ticket once its request has been read, before it waits for its
  // turn, and lands it just before its answer is written; a recorded call
  // lists the recorded calls whose POSTs were in flight beside its own.
  FlightLog flight;
  Mutex flight_mu;
  uint64_t next_ticket GUARDED_BY(flight_mu) = 0;
  std::map<uint64_t, std::vector<uint64_t>> beside GUARDED_BY(flight_mu);  // ticket -> tickets
  std::map<uint64_t, uint64_t> call_of GUARDED_BY(flight_mu);              // ticket -> position in calls

  uint64_t arrive() EXCLUDES(flight_mu) {
    MutexLock lock(flight_mu);
    const uint64_t t = next_ticket++;
    for (uint64_t other : flight.take_off(t)) {
      beside[other].push_back(t);
      beside[t].push_back(other);
    }
    return t;
  }

  size_t call_count() const EXCLUDES(calls_mu) {
    MutexLock lock(calls_mu);
    return calls.size();
  }
  // Appends the call of the POST holding `ticket`, with the recorded calls
  // it was in flight beside. Only under cursor_mu, so the position read
  // first is the one the call gets.
  void add_call(McpCall c, uint64_t ticket) EXCLUDES(calls_mu, flight_mu) {
    const uint64_t position = call_count();
    {
      MutexLock lock(flight_mu);
      call_of[ticket] = position;
      if (auto it = beside.find(ticket); it != beside.end()) {
        for (uint64_t other : it->second)
          if (auto at = call_of.find(other); at != call_of.end()) c.overlaps.push_back(at->second);
        std::sort(c.overlaps.begin(), c.overlaps.end());
      }
    }
    MutexLock lock(calls_mu);
    calls.push_back(std::move(c));
  }
  // `during`: the call in progress when the real server sent it, if any.
  void capture(uint64_t after, std::string method, json::Value params, std::optional<uint64_t> during)
      EXCLUDES(events_mu) {
    MutexLock lock(events_mu);
    events.push_back(McpServerEvent{after, std::move(method), std::move(params), std::nullopt, std::nullopt, during});
  }
  void set_error(const std::string& text) EXCLUDES(log_mu) {
    MutexLock lock(log_mu);
    if (!log.error) log.error = text;
  }
  void set_divergence(uint64_t index, const std::string& detail) EXCLUDES(log_mu) {
    {
      MutexLock lock(log_mu);
      if (!log.divergence) log.divergence = McpDivergence{index, detail};
    }
    moved.notify_all();
  }
};

namespace {

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> authorization;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  // Set when the request is not the agent's own (a web page or another
  // program reached the loopback port): answered 403, nothing else done.
  std::optional<http::CallerRefusal> refusal;
};

std::optional<HttpRequest> read_request(http::Connection& in, uint16_t port, std::chrono::milliseconds total) {
  http::RequestLimits limits;
  limits.line = kMaxBody;
  limits.head = kMaxBody;
  limits.body = kMaxBody;
  limits.total = total;
  auto req = http::read_request(in, limits);
  if (!req) return std::nullopt;
  HttpRequest r;
  r.refusal = http::check_own_caller(*req, port);
  r.method = std::move(req->method);
  r.path = std::move(req->target);
  r.body = std::move(req->body);
  if (const std::string* v = req->last("authorization")) r.authorization = *v;
  if (const std::string* v = req->last("mcp-session-id")) r.session_id = *v;
  if (const std::string* v = req->last("mcp-protocol-version")) r.protocol_version = *v;
  return r;
}

std::string_view reason(int status) {
  switch (status) {
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}

std::string json_response(int status, std::string_view body, const std::optional<std::string>& session) {
  std::string session_line = session ? fmt("mcp-session-id: {}\r\n", {*session}) : std::string();
  return fmt("HTTP/1.1 {} {}\r\ncontent-type: application/json\r\n{}content-length: {}\r\nconnection: close\r\n\r\n{}",
             {std::to_string(status), reason(status), session_line, std::to_string(body.size()), body});
}

void respond(http::Connection& conn, std::string_view answer) {
  (void)conn.write(answer);
  conn.finish();
}

std::string error_body(std::string_view message) {
  json::Object inner;
  inner["message"] = message;
  inner["type"] = "vornstead_mcp";
  json::Object o;
  o["error"] = json::Value(std::move(inner));
  return json::write(json::Value(std::move(o)));
}

// A refusal of a request that is not the agent's own: a client library
// that sees it does not send the request again.
std::string refusal_response(std::string_view text) {
  const std::string body = error_body(text);
  return fmt("HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\nx-should-retry: false\r\ncontent-length: "
             "{}\r\nconnection: close\r\n\r\n{}",
             {std::to_string(body.size()), body});
}

bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return false;
  return true;
}

std::optional<std::string> header(const http::Response& r, std::string_view name) {
  auto values = r.header_values(name);
  if (values.empty() || !visible(values.front())) return std::nullopt;
  return values.front();
}

// Assembles frames from event-stream lines: the text after "data:" (one
// leading space dropped) of each data line, joined with a line feed; an
// empty line ends a frame.
struct FrameBuilder {
  std::string data;
  bool pending = false;
  // Returns true when the line completed a frame (left in `data`).
  bool add(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return pending;
    if (line.starts_with("data:")) {
      std::string_view d = line.substr(5);
      if (!d.empty() && d.front() == ' ') d.remove_prefix(1);
      if (pending) data += '\n';
      data += d;
      pending = true;
    }
    return false;
  }
  void clear() {
    data.clear();
    pending = false;
  }
};

// Splits a streamed body into lines, each with its line feed; the last line
// of a stream may lack one. A line is held whole until its line feed comes,
// so one longer than kMaxSseLine is refused rather than buffered without
// end.
class LineSplitter {
 public:
  // Hands every line `chunk` completes to `each`; false when `each` says
  // stop or a line grows too long (over_cap() tells which).
  template <class F>
  bool feed(std::string_view chunk, F&& each) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      if (partial_.size() + piece.size() > kMaxSseLine) {
        over_cap_ = true;
        return false;
      }
      if (nl == std::string_view::npos) {
        partial_ += piece;
        return true;
      }
      if (partial_.empty()) {
        if (!each(piece)) return false;
        continue;
      }
      partial_ += piece;
      const std::string line = std::move(partial_);
      partial_.clear();
      if (!each(std::string_view(line))) return false;
    }
    return true;
  }
  // What is left without a line feed at the end of the stream.
  std::optional<std::string> rest() {
    if (partial_.empty()) return std::nullopt;
    return std::exchange(partial_, std::string());
  }
  bool over_cap() const { return over_cap_; }

 private:
  std::string partial_;
  bool over_cap_ = false;
};

// The agent's headers the real server is told: its credentials, its
// session and the protocol version it speaks (without one a server assumes
// an older protocol).
void pass_agent_headers(const HttpRequest& req, http::Request& out) {
  if (req.authorization) out.headers.push_back({"authorization", *req.authorization});
  if (req.session_id) out.headers.push_back({"mcp-session-id", *req.session_id});
  if (req.protocol_version) out.headers.push_back({"mcp-protocol-version", *req.protocol_version});
}

// One frame of an event stream as the stand-in writes it, in record and
// replay alike.
std::string push_frame(const json::Value& message) { return "event: message\ndata: " + json::write(message) + "\n\n"; }

std::string stream_head(const std::optional<std::string>& session) {
  std::string session_line = session ? fmt("mcp-session-id: {}\r\n", {*session}) : std::string();
  return fmt("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n{}connection: "
             "close\r\n\r\n",
             {session_line});
}

// The answer to one POST. A call the server sent notifications about while
// answering it is answered as an event stream: each notification in a frame
// of its own, written as it comes, and the answer last, as a replay of the
// recording writes it; any other answer is one JSON body. `completing`, when
// given, runs once, just before the bytes that complete the answer are
// written. The caller ends the connection once it no longer holds the
// cursor.
class PostAnswer {
 public:
  explicit PostAnswer(http::Connection& conn, std::function<void()> completing = {})
      : conn_(conn), completing_(std::move(completing)) {}

  void notification(const json::Value& message, const std::optional<std::string>& session) {
    if (!streaming_) {
      streaming_ = true;
      ok_ = conn_.write(stream_head(session));
    }
    if (ok_) ok_ = conn_.write(push_frame(message));
  }
  // The answer: the last frame of a stream begun, else a JSON body.
  void answer(const json::Value& message, const std::optional<std::string>& session) {
    if (!streaming_) return plain(json_response(200, json::write(message), session));
    complete();
    if (ok_) (void)conn_.write(push_frame(message));
  }
  // A whole HTTP answer; only before any notification.
  void plain(std::string_view bytes) {
    complete();
    (void)conn_.write(bytes);
  }

 private:
  void complete() {
    if (completing_) std::exchange(completing_, {})();
  }

  http::Connection& conn_;
  std::function<void()> completing_;
  bool streaming_ = false;
  bool ok_ = true;
};

struct Forwarded {
  enum class Kind : uint8_t { Reply, Refusal, Failure };
  Kind kind = Kind::Failure;
  json::Value reply;
  std::optional<std::string> session;
  std::string message;
};

Forwarded failure(std::string m) { return Forwarded{Forwarded::Kind::Failure, {}, std::nullopt, std::move(m)}; }

// One POST of the agent relayed to the real server. The answer is read as
// it arrives: an event stream up to the frame that answers the request
// (notifications before it captured, the rest of the stream left unread,
// so a server that keeps the stream open answers at once), a JSON body
// whole up to its cap.
//
// The notifications of a request's stream belong to the call in progress
// (`answer` given): they are captured as that call's and passed on to the
// agent as they come, ahead of the answer. Those of a notification's stream
// are captured as placed after `position` calls.
Forwarded forward(McpHttpCtx& ctx, const std::string& url, const HttpRequest& req, uint64_t position,
                  PostAnswer* answer_to, const http::StopFn& stop) {
  std::optional<json::Value> request_id;
  if (auto parsed = json::parse(req.body); parsed.ok() && parsed->is_object())
    if (const json::Value* id = parsed->get("id")) request_id = *id;
  http::Request out;
  out.method = "POST";
  out.url = url;
  out.headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  pass_agent_headers(req, out);
  out.body = req.body;
  out.max_redirects = 0;
  out.total_timeout = ctx.limits.forward_total;

  enum class Body : uint8_t { Undecided, Stream, Json };
  Body body = Body::Undecided;
  std::optional<std::string> session;
  auto decide = [&](const http::Response& head) {
    if (body != Body::Undecided) return;
    session = header(head, "mcp-session-id");
    auto type = header(head, "content-type");
    body = type && type->find("text/event-stream") != std::string::npos ? Body::Stream : Body::Json;
  };

  std::string json_text;
  bool json_over_cap = false;
  LineSplitter lines;
  FrameBuilder frames;
  std::optional<Forwarded> done;
  auto settle = [&]() -> std::optional<Forwarded> {
    SseFrame f = classify_sse_frame(frames.data, request_id);
    frames.clear();
    switch (f.kind) {
      case SseFrame::Kind::Response: return Forwarded{Forwarded::Kind::Reply, std::move(f.message), session, ""};
      case SseFrame::Kind::Notification:
        if (answer_to != nullptr) answer_to->notification(notification_envelope(f.method, f.params), session);
        ctx.capture(position, std::move(f.method), std::move(f.params),
                    answer_to != nullptr ? std::optional<uint64_t>(position) : std::nullopt);
        break;
      case SseFrame::Kind::ServerRequest: return Forwarded{Forwarded::Kind::Refusal, {}, std::nullopt, f.refusal};
      case SseFrame::Kind::Ignored: break;
    }
    return std::nullopt;
  };
  auto on_line = [&](std::string_view line) -> bool {
    if (!is_valid_utf8(line)) {
      done = failure("reading the SSE stream: stream did not contain valid UTF-8");
      return false;
    }
    if (frames.add(line)) done = settle();
    return !done;
  };
  auto on_chunk = [&](const http::Response& head, std::string_view chunk) -> bool {
    decide(head);
    if (body == Body::Json) {
      if (json_text.size() + chunk.size() > kMaxJsonAnswer) {
        json_over_cap = true;
        return false;
      }
      json_text += chunk;
      return true;
    }
    if (lines.feed(chunk, on_line)) return true;
    if (lines.over_cap())
      done = failure(fmt("reading the SSE stream: a line is longer than {} bytes", {std::to_string(kMaxSseLine)}));
    return false;
  };
  auto answer = http::send_streaming(out, on_chunk, stop);
  if (!answer.ok()) return failure(answer.error().message);
  if (done) return *done;
  decide(*answer);  // an answer without a body
  if (body == Body::Stream) {
    if (auto last = lines.rest()) (void)on_line(*last);
    if (!done && frames.pending) done = settle();
    if (done) return *done;
    return failure("the real MCP server's SSE stream ended before answering the request");
  }
  if (json_over_cap)
    return failure(fmt("the real MCP server's answer is larger than {} bytes", {std::to_string(kMaxJsonAnswer)}));
  auto parsed = json::parse(json_text);
  if (!parsed.ok()) return failure(fmt("real server returned non-JSON: {}", {parsed.error()}));
  return Forwarded{Forwarded::Kind::Reply, std::move(parsed).value(), session, ""};
}

// `ticket`: the POST's place among those in flight (record). Replay: with
// `may_wait`, a request that may not take the recorded call it matches yet
// is left unanswered and false returned, for the caller to try it again
// once another request took a call; every other request is answered and
// true returned.
bool serve_post(McpHttpCtx& ctx, const HttpRequest& req, uint64_t ticket, PostAnswer& reply,
                const http::StopFn& stop, bool may_wait) REQUIRES(ctx.cursor_mu) {
  size_t consumed = 0;
  auto content = json::parse_content_prefix(req.body, &consumed);
  if (!content.ok()) {
    reply.plain(json_response(400, error_body(fmt("request is not JSON: {}", {content.error()})), {}));
    return true;
  }
  if (auto trailing = json::trailing_error(req.body, consumed)) {
    reply.plain(json_response(400, error_body(fmt("request is not JSON: {}", {*trailing})), {}));
    return true;
  }
  json::Value msg = json::from_content(*content);
  if (msg.is_array()) {
    reply.plain(json_response(400, error_body(fmt(kBatchRefusal, {"POST"})), {}));
    return true;
  }
  std::string method;
  json::Value params;
  std::optional<json::Value> id;
  if (msg.is_object()) {
    if (const json::Value* m = msg.get("method"); m && m->is_string()) method = m->as_string();
    if (const json::Value* p = msg.get("params")) params = *p;
    if (const json::Value* i = msg.get("id")) id = *i;
  }
  const auto* record = std::get_if<McpHttpRecord>(&ctx.mode);
  if (!id) {
    if (record) (void)forward(ctx, record->url, req, ctx.call_count(), nullptr, stop);
    reply.plain(json_response(202, "", {}));
    return true;
  }
  if (record) {
    if (method == "tools/call" && params.is_object()) {
      const json::Value* name = params.get("name");
      if (name && name->is_string()) {
        auto mock = ctx.mocks.find(name->as_string());
        if (mock != ctx.mocks.end()) {
          json::Value result = mock_tool_result(mock->second);
          ctx.add_call(McpCall{method, params, result, std::nullopt}, ticket);
          reply.answer(result_envelope(*id, result), std::nullopt);
          return true;
        }
      }
    }
    Forwarded f = forward(ctx, record->url, req, ctx.call_count(), &reply, stop);
    switch (f.kind) {
      case Forwarded::Kind::Reply: {
        // The agent gets the answer as a replay of this call will write it.
        McpCall call = call_answered(method, params, f.reply);
        json::Value answer = answer_envelope(*id, call);
        ctx.add_call(std::move(call), ticket);
        reply.answer(answer, f.session);
        return true;
      }
      case Forwarded::Kind::Refusal:
        ctx.set_error(f.message);
        reply.answer(error_envelope(*id, f.message), std::nullopt);
        return true;
      case Forwarded::Kind::Failure: {
        // A call without its answer leaves a lane that could never replay.
        const std::string text = fmt("the real MCP server call failed: {}", {f.message});
        ctx.set_error(text);
        reply.answer(error_envelope(*id, text), std::nullopt);
        return true;
      }
    }
  }
  const auto& replay = std::get<McpHttpReplay>(ctx.mode);
  // The recording holds the run's secrets masked: so is the request held
  // against it.
  if (replay.secrets) {
    params = replay.secrets->scrub_value(params);
    method = replay.secrets->scrub(method);
  }
  std::optional<std::string> session;
  if (method == "initialize") session = "vornstead-replay";
  {
    MutexLock lock(ctx.log_mu);
    if (ctx.log.divergence) {
      reply.answer(error_envelope(*id, "vornstead: MCP replay already diverged"), session);
      return true;
    }
  }
  auto taken = ctx.matcher->take(method, params);
  if (!taken.ok()) {
    if (may_wait && ctx.matcher->matches_untaken(method, params)) return false;
    ctx.set_divergence(taken.error().index, taken.error().detail);
    reply.answer(error_envelope(*id, taken.error().detail), session);
    return true;
  }
  const uint64_t i = *taken;
  // The notifications the real server sent while answering this call go
  // first, as they did while recording.
  for (const McpServerEvent& e : replay.events)
    if (e.during == i) reply.notification(notification_envelope(e.method, e.params), session);
  {
    MutexLock lock(ctx.log_mu);
    ++ctx.log.served;
  }
  ctx.moved.notify_all();
  reply.answer(answer_envelope(*id, replay.calls[i]), session);
  return true;
}

// The replayed server-push stream. It ends at `stop`, when a write fails,
// or when the client has left, so a client that reconnects finds the stream
// free rather than held by a connection nobody reads.
void serve_get_replay(McpHttpCtx& ctx, http::Connection& conn) {
  if (ctx.push_open.exchange(true)) {
    respond(conn, json_response(409, kStreamOpen, {}));
    return;
  }
  const auto& events = std::get<McpHttpReplay>(ctx.mode).events;
  std::vector<bool> sent(events.size(), false);
  if (conn.write(stream_head(std::nullopt))) {
    bool ok = true;
    while (ok && !conn.stopping()) {
      uint64_t served;
      {
        MutexLock lock(ctx.log_mu);
        served = ctx.log.served;
      }
      for (size_t k = 0; ok && k < events.size(); ++k) {
        // A call's own notifications went out with its answer.
        if (sent[k] || events[k].during || events[k].after > served) continue;
        ok = conn.write(push_frame(notification_envelope(events[k].method, events[k].params)));
        sent[k] = true;
      }
      if (ok && conn.client_gone()) ok = false;
      if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ctx.push_open.store(false);
}

// The record-mode server-push stream: the real server's notifications are
// captured at the calls recorded so far and passed on as they complete, each
// as the frame a replay of the recording writes for it; its comments,
// "event:" and "id:" lines and frames that are no notification stay out, as
// they do in replay. A server-initiated request is passed on in the same
// frame form and spoils the recording. The stream lasts at most the exchange limit; the
// stand-in's stop ends it within about a second, also while the real server
// is silent.
void serve_get_record(McpHttpCtx& ctx, const McpHttpRecord& record, const HttpRequest& req,
                      http::Connection& conn) {
  if (!conn.write(stream_head(std::nullopt))) return;
  http::Request out;
  out.method = "GET";
  out.url = record.url;
  out.headers = {{"accept", "text/event-stream"}};
  pass_agent_headers(req, out);
  out.max_redirects = 0;
  out.total_timeout = ctx.limits.forward_total;
  LineSplitter lines;
  FrameBuilder frames;
  bool ended = false;
  auto on_line = [&](std::string_view line) -> bool {
    if (!is_valid_utf8(line)) return false;
    if (!frames.add(line)) return true;
    SseFrame f = classify_sse_frame(frames.data, std::nullopt);
    frames.clear();
    if (f.kind == SseFrame::Kind::Notification) {
      const std::string frame = push_frame(notification_envelope(f.method, f.params));
      ctx.capture(ctx.call_count(), std::move(f.method), std::move(f.params), std::nullopt);
      return conn.write(frame);
    }
    if (f.kind == SseFrame::Kind::ServerRequest) {
      ctx.set_error(f.refusal);
      (void)conn.write(push_frame(f.message));
      return false;
    }
    return true;
  };
  auto on_chunk = [&](const http::Response&, std::string_view chunk) {
    if (lines.feed(chunk, on_line)) return true;
    ended = true;
    return false;
  };
  auto stopped = [&conn] { return conn.stopping(); };
  auto answer = http::send_streaming(out, on_chunk, stopped);
  if (!answer.ok() || ended || conn.stopping()) return;
  if (auto last = lines.rest()) (void)on_line(*last);
}

void serve_conn(McpHttpCtx& ctx, http::Connection& conn) {
  auto req = read_request(conn, ctx.port, ctx.limits.read_total);
  const bool post = req && !req->refusal && req->path.find("/mcp") != std::string::npos && req->method == "POST";
  // While recording, a POST is in flight from here, its request read
  // whole, until just before its answer is written (mcp_flight.h).
  const bool record = std::holds_alternative<McpHttpRecord>(ctx.mode);
  const bool flies = record && post;
  const uint64_t ticket = flies ? ctx.arrive() : 0;
  if (!req) {
    respond(conn, json_response(400, kBadRequest, {}));
  } else if (req->refusal) {
    respond(conn, refusal_response(http::caller_refusal_text(*req->refusal, ctx.port)));
  } else if (req->path.find("/mcp") == std::string::npos) {
    respond(conn, json_response(404, kNotFound, {}));
  } else if (post) {
    {
      std::function<void()> landing;
      if (flies) landing = [&ctx, ticket] { ctx.flight.land(ticket); };
      PostAnswer reply(conn, std::move(landing));
      // Replay: a request that matches a call further on waits, a moment at
      // most, for the requests sent beside it to take the calls before it.
      const auto wait_until = std::chrono::steady_clock::now() + ctx.limits.reorder_wait;
      MutexLock lock(ctx.cursor_mu);
      while (!serve_post(ctx, *req, ticket, reply, [&conn] { return conn.stopping(); },
                         !conn.stopping() && std::chrono::steady_clock::now() < wait_until)) {
        // Woken by a call taken or the divergence, and at least every
        // tenth of a second to see the stand-in stopping.
        ++ctx.waiting;
        (void)ctx.moved.wait_until(ctx.cursor_mu, std::min(wait_until, std::chrono::steady_clock::now() +
                                                                          std::chrono::milliseconds(100)));
        --ctx.waiting;
      }
    }
    if (flies) ctx.flight.land(ticket);
    conn.finish();
  } else if (req->method == "GET") {
    if (const auto* record_mode = std::get_if<McpHttpRecord>(&ctx.mode))
      serve_get_record(ctx, *record_mode, *req, conn);
    else
      serve_get_replay(ctx, conn);
  } else if (req->method == "DELETE") {
    respond(conn, json_response(200, "", {}));
  } else {
    respond(conn, json_response(405, kNotAllowed, {}));
  }
}

}  // namespace

SseFrame classify_sse_frame(std::string_view data, const std::optional<json::Value>& request_id) {
  SseFrame f;
  auto parsed = json::parse(data);
  if (!parsed.ok() || !parsed->is_object() || parsed->as_object().empty()) return f;
  const json::Value& msg = *parsed;
  const json::Value* method = msg.get("method");
  const json::Value* id = msg.get("id");
  if (method && method->is_string()) {
    if (id) {
      f.kind = SseFrame::Kind::ServerRequest;
      f.message = msg;
      f.refusal = fmt(kServerInitiatedRefusal, {method->as_string()});
    } else {
      f.kind = SseFrame::Kind::Notification;
      f.method = method->as_string();
      if (const json::Value* p = msg.get("params")) f.params = *p;
    }
    return f;
  }
  if (id && request_id && json::equal(*id, *request_id)) {
    f.kind = SseFrame::Kind::Response;
    f.message = msg;
  }
  return f;
}

Result<std::unique_ptr<McpHttpServer>, ProxyError> McpHttpServer::spawn(McpHttpMode mode,
                                                                        std::map<std::string, json::Value> mocks,
                                                                        uint16_t port, McpHttpLimits limits) {
  auto failed = [port](const http::ListenError& e) {
    const auto kind = e.kind == http::ListenError::Kind::PortTaken ? ProxyError::Kind::PortTaken : ProxyError::Kind::Io;
    return ProxyError{kind, port, http_os_text(e.os_error)};
  };
  http::ServeOptions options;
  options.port = port;
  options.idle = limits.read_idle;
  options.thread_per_connection = true;
  options.max_open = kMaxOpen;
  options.busy_answer = json_response(503, kBusy, {});
  auto listening = http::Server::listen(options);
  if (!listening.ok()) return err(failed(listening.error()));
  std::unique_ptr<McpHttpServer> server(new McpHttpServer());
  server->port_ = (*listening)->port();
  server->ctx_ = std::make_unique<McpHttpCtx>();
  server->ctx_->mode = std::move(mode);
  server->ctx_->mocks = std::move(mocks);
  server->ctx_->limits = limits;
  server->ctx_->port = server->port_;
  McpHttpCtx* ctx = server->ctx_.get();
  if (const auto* replay = std::get_if<McpHttpReplay>(&ctx->mode)) {
    MutexLock lock(ctx->cursor_mu);
    ctx->matcher.emplace(replay->calls);
  }
  if (auto started = (*listening)->serve([ctx](http::Connection& conn) { serve_conn(*ctx, conn); }); !started.ok())
    return err(failed(started.error()));
  server->server_ = std::move(listening).value();
  return server;
}

Result<std::unique_ptr<McpHttpServer>, ProxyError> McpHttpServer::record(std::string url,
                                                                         std::map<std::string, json::Value> mocks,
                                                                         uint16_t port, McpHttpLimits limits) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return spawn(McpHttpRecord{std::move(url)}, std::move(mocks), port, limits);
}

McpHttpServer::~McpHttpServer() { server_.reset(); }

std::string McpHttpServer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<McpCall> McpHttpServer::captured() const {
  MutexLock lock(ctx_->calls_mu);
  return ctx_->calls;
}

std::vector<McpServerEvent> McpHttpServer::events() const {
  MutexLock lock(ctx_->events_mu);
  return ctx_->events;
}

size_t McpHttpServer::in_flight() const { return ctx_->flight.flying(); }

size_t McpHttpServer::waiting() const { return ctx_->waiting.load(); }

McpHttpLog McpHttpServer::log() const {
  MutexLock lock(ctx_->log_mu);
  return ctx_->log;
}

}  // namespace vs::harness::mcp
