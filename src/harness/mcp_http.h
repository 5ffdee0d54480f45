// The HTTP MCP stand-in: a loopback server an agent under test reaches in
// place of an HTTP MCP server. Any path containing "/mcp" is the endpoint:
// POST carries one JSON-RPC message, GET opens the server-push event
// stream, DELETE is acknowledged. One request per connection, every answer
// with "connection: close".
//
// Record: requests are forwarded to the real server (no redirects followed,
// 30 s for each exchange) with the agent's authorization, session id and
// protocol version; a JSON or event-stream answer is recorded (a JSON-RPC
// error answer as that error) and becomes the agent's reply (the session id
// passed back), notifications in a request's stream are captured as events
// of that call and passed on to the agent as they come, ahead of the
// answer, and a server-initiated request is refused and stored as the log's
// error. A call the real server does not answer usably (a
// transport failure, a time-out, an answer that is no JSON) is answered
// with a JSON-RPC error and stored as the log's error too: the recording
// cannot pass with a call missing from its lane. Answers are read as they
// arrive: an event stream only up to the frame that answers, so a server
// that keeps it open answers at once, and the GET stream is relayed frame
// by frame while it lasts. Mocked tools are answered here.
// A recorded call lists the recorded calls whose POSTs were in flight
// beside its own (mcp_flight.h): a POST is in flight from the moment its
// request has been read whole until its answer is written, so only calls
// whose requests reached the stand-in before the other's answer was
// complete overlap; an agent that waits for each answer records none. The
// POSTs themselves still reach the real server one at a time.
// Replay: each request is held against the recorded calls by CallMatcher
// (mcp_core.h): in recorded order, but calls that were in flight together
// by their content, in whatever order they come (a recorded error is
// answered as that error). Requests an agent sends together on several
// connections may reach the stand-in in another order than they did while
// recording, so a request that matches a recorded call further on waits a
// moment (McpHttpLimits::reorder_wait) for the requests before it to come;
// then the first mismatch (or one call too many) is the divergence and
// every later request is refused; the events
// of a call go out in its answer's stream ahead of the answer, the others
// on the GET stream once as many calls were served as preceded them.
// In both modes the agent gets every JSON-RPC message in the stand-in's own
// compact form, the bytes a replay writes: a POST's answer as the envelope
// of its recorded call (an event stream when the call has notifications,
// else a JSON body), a notification as "event: message" with its envelope.
//
// Only the agent's own requests are served: one whose Host is not this
// stand-in's loopback address and port, one that carries an Origin header
// (a web page sent it) and a POST whose body is not declared JSON are
// answered 403 with "x-should-retry: false", neither forwarded nor
// recorded (http::check_own_caller).
//
// Threads: the loopback server (base/http_server.h) with one thread per
// connection, all joined; at most 64 connections are open at once, more
// are answered 503 at once. Each request must arrive whole within its
// deadline (McpHttpLimits::read_total). POSTs are serialised by the cursor mutex, held
// across a forwarded round trip; the log, calls and events each have their
// own mutex, taken alone, inside the cursor mutex or without it (the lock
// order is written at McpHttpCtx). Every connection has a read time-out, so
// a silent client cannot hold a thread for long. The server outlives
// transient failures: a connection that went away before it was taken is
// skipped, and running out of descriptors, memory or threads makes it pause
// and try again, the waiting connections kept; only a listening socket that
// is itself unusable ends it. A replayed GET stream ends when its client
// leaves, so a reconnecting agent is served.
//
// Ownership: the caller owns the server; destroying it stops the loopback
// server, which wakes every connection (a forwarded exchange in flight ends
// within about a second) and joins every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http_server.h"
#include "base/result.h"
#include "codec/json.h"
#include "harness/mcp_core.h"
#include "harness/proxy.h"
#include "trace/leak_scan.h"

namespace vs::harness::mcp {

// What the owner reads after the run.
struct McpHttpLog {
  std::optional<McpDivergence> divergence;  // the first one
  std::optional<std::string> error;         // the first failure that spoils the recording
  uint64_t served = 0;
};

struct McpHttpRecord {
  std::string url;  // the real endpoint, trailing "/" removed
};
struct McpHttpReplay {
  std::vector<McpCall> calls;
  std::vector<McpServerEvent> events;
  // The run's secrets, masked in every live request before it is matched
  // (the recording stored them masked); none: nothing is masked. Not owned:
  // it outlives the stand-in.
  const trace::SecretSet* secrets = nullptr;
};
using McpHttpMode = std::variant<McpHttpReplay, McpHttpRecord>;

// Limits of one stand-in. Not settings: the defaults hold for every user;
// tests shorten them.
struct McpHttpLimits {
  // Silence after which a connection that has not delivered its request is
  // closed without an answer.
  std::chrono::milliseconds read_idle{30'000};
  // The whole request, head and body: a client that trickles it in for
  // longer is closed without an answer.
  std::chrono::milliseconds read_total{30'000};
  // One exchange with the real server, connecting to the last byte.
  std::chrono::milliseconds forward_total{30'000};
  // Replay: how long a request that matches a recorded call further on,
  // but may not take it yet, waits for other requests to take the calls
  // before it, before the replay diverges on it.
  std::chrono::milliseconds reorder_wait{1'000};
};

// How one event-stream frame of the real server reads.
struct SseFrame {
  enum class Kind : uint8_t { Response, Notification, ServerRequest, Ignored };
  Kind kind = Kind::Ignored;
  json::Value message;  // Response, ServerRequest: the whole message
  std::string method;   // Notification
  json::Value params;   // Notification
  std::string refusal;  // ServerRequest
};
SseFrame classify_sse_frame(std::string_view data, const std::optional<json::Value>& request_id);

struct McpHttpCtx;

class McpHttpServer {
 public:
  // Binds 127.0.0.1:port (0: any free port) and starts serving.
  static Result<std::unique_ptr<McpHttpServer>, ProxyError> spawn(McpHttpMode mode,
                                                                  std::map<std::string, json::Value> mocks,
                                                                  uint16_t port, McpHttpLimits limits = {});
  // spawn in record mode; every trailing "/" of `url` removed.
  static Result<std::unique_ptr<McpHttpServer>, ProxyError> record(std::string url,
                                                                   std::map<std::string, json::Value> mocks,
                                                                   uint16_t port, McpHttpLimits limits = {});
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:{port}"
  std::vector<McpCall> captured() const;
  std::vector<McpServerEvent> events() const;
  McpHttpLog log() const;
  // Recording: how many POSTs are in flight now (read whole, answer not
  // yet written); 0 when replaying.
  size_t in_flight() const;
  // Replay: how many requests wait now for the recorded calls before the
  // one they match (McpHttpLimits::reorder_wait); 0 when recording.
  size_t waiting() const;

 private:
  McpHttpServer() = default;
  std::unique_ptr<McpHttpCtx> ctx_;
  // After the context its threads use: destroyed first.
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace vs::harness::mcp
