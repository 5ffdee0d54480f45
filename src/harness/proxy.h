// The model-API proxy: a small HTTP/1.1 server on 127.0.0.1 that an agent
// under test sends its model calls to (OpenAI chat completions at any
// target containing "/chat/completions", Anthropic messages at any target
// containing "/v1/messages"; JSON or event-stream answers).
//
// Modes:
// - Record: every call is normalised, forwarded to the real upstream
//   (redirects are not followed), stored as a Turn and answered with the
//   upstream's body (or a synthesised event stream when the agent asked to
//   stream). The agent's own credentials are never read or passed on; the
//   proxy sends its own authorization. Wherever an upstream answer quotes
//   that key, 2xx answers included, it is masked before the answer is
//   stored, shown or handed to the agent; failure texts also have the run's
//   secrets masked.
// - Replay: no model is called; each call is matched against the cassette
//   and answered from the matched turn, or refused with 409 and the
//   divergence text. The live call has the run's secrets masked before it
//   is compared, as the recording stored it (mask_request).
// - Probe: every call, whatever model or protocol it names, is answered
//   with one canned reply (the agent doctor's wiring check).
//
// Only generations are served: a target whose path (query dropped) ends in
// "/chat/completions" or "/v1/messages". Any other call (token counting,
// model lists, the Responses API) is answered 404 and neither forwarded nor
// recorded; the log keeps its method and path (ProxyLog::unserved) so a
// recording that captured nothing can say what came instead.
// Every reply the proxy writes itself (a replayed or probe answer, a
// recorded one streamed to the agent or masked) carries an id of its own in
// the run: "vornstead-replay", then "vornstead-replay-2", and so on; an
// upstream's plain answer passed through keeps the upstream's id.
// A streamed chat completion whose request asked for usage
// (stream_options.include_usage) ends with a usage chunk: the upstream's
// figures in record mode, zero counts in replay and probe; the option is
// neither forwarded nor stored. The
// proxy's own refusals (400, 404, 409) carry "x-should-retry: false", so a
// client library fails at once instead of sending the call again.
//
// Only the agent's own calls are served: a request whose Host is not this
// proxy's loopback address and port, one that carries an Origin header
// (a web page sent it) and a POST whose body is not declared JSON are
// answered 403 with "x-should-retry: false", neither forwarded nor
// recorded (http::check_own_caller).
//
// Threads: the loopback server (base/http_server.h) reads each connection's
// request on a thread of its own (at most 32 open at once; more are
// answered 503 at once), each within a whole-request deadline, so a client
// that is slow to send holds only itself. The requests read are then
// answered strictly one at a time, in the order their reading ended, under
// the serving mutex; the mode, the mocks and the replay's marks are used
// only under it. The recorded turns and the ProxyLog sit behind their own
// mutexes, never held together (neither is taken while the other is held);
// `activity` (one on accept, one when a connection ends) and `in_flight`
// (requests being answered) are atomics.
//
// Ownership: the caller owns the AgentProxy; destroying it stops the
// server, which wakes every connection (an upstream exchange in flight ends
// within about a second, unrecorded; requests waiting to be answered are
// dropped) and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"
#include "base/result.h"
#include "harness/cassette.h"
#include "harness/wire.h"
#include "trace/leak_scan.h"

namespace vs::harness {

// One request as the proxy read it (proxy.cpp).
struct ProxyRequest;

// What the proxy has answered so far.
struct ProxyLog {
  std::optional<Divergence> first_divergence;
  std::optional<std::string> first_upstream_error;
  uint64_t answered = 0;
  bool last_had_tool_calls = false;
  // The requests that reached the proxy and were not served (a path that is
  // no generation it records), as "METHOD /path" without the query, each
  // once, in arrival order, at most eight.
  std::vector<std::string> unserved;
};

// The calls the proxy serves, as a sentence for the messages that name an
// unserved request.
inline constexpr std::string_view kServedCalls =
    "vornstead's model proxy serves OpenAI chat completions (POST /v1/chat/completions) and Anthropic messages "
    "(POST /v1/messages), nothing else (not the OpenAI Responses API)";

// Why a proxy could not start.
struct ProxyError {
  enum class Kind : uint8_t { PortTaken, Io };
  Kind kind = Kind::Io;
  uint16_t port = 0;
  std::string os_error;
  // "port {} is taken - another vornstead run, or the service itself?", or
  // the operating system's text.
  std::string text() const;
};

struct ReplayMode {
  Cassette cassette;
  // The run's secrets, masked in every live call before it is matched;
  // none: nothing is masked. Not owned: it outlives the proxy.
  const trace::SecretSet* secrets = nullptr;
};
struct ProbeMode {
  TurnResponse reply;
};
struct RecordMode {
  std::string upstream;  // base URL, trailing "/" removed
  std::optional<std::string> authorization;  // "Bearer <key>"
  // The run's secrets, masked in every failure text; none: the key alone.
  // Not owned: it outlives the proxy.
  const trace::SecretSet* secrets = nullptr;
};
using ProxyMode = std::variant<ReplayMode, RecordMode, ProbeMode>;

// The run's secrets masked ("<masked>") in every text of a model call:
// each message's content, tool-call id and tool calls (names, and
// arguments as JSON values so they stay JSON), the model and the offered
// tools' names. True when anything was masked.
bool mask_request(const trace::SecretSet& secrets, TurnRequest& request);
// mask_request over every turn of a cassette: what the trace stores of the
// agent's calls.
void mask_requests(const trace::SecretSet& secrets, Cassette& cassette);

// Limits of one proxy. Not settings: the defaults hold for every user;
// tests shorten them.
struct ProxyLimits {
  // Silence after which a connection that has not delivered its request is
  // closed without an answer.
  std::chrono::milliseconds read_idle{30'000};
  // The whole request, head and body: a client that trickles it in for
  // longer is closed without an answer.
  std::chrono::milliseconds read_total{30'000};
  // The whole upstream exchange of one forwarded call.
  std::chrono::milliseconds upstream_total{300'000};
};

class AgentProxy {
 public:
  // Binds 127.0.0.1:port (0: any free port) and starts serving.
  static Result<std::unique_ptr<AgentProxy>, ProxyError> spawn(ProxyMode mode, ToolMocks mocks, uint16_t port,
                                                              ProxyLimits limits = {});
  // spawn in record mode; trailing "/" of `upstream` removed. A credential
  // for a plain-http upstream that is not loopback prints one warning.
  // `secrets` (not owned; it must outlive the proxy) are masked in the
  // failure texts of upstream answers.
  static Result<std::unique_ptr<AgentProxy>, ProxyError> record(std::string upstream,
                                                               std::optional<std::string> authorization,
                                                               ToolMocks mocks, uint16_t port,
                                                               ProxyLimits limits = {},
                                                               const trace::SecretSet* secrets = nullptr);
  ~AgentProxy();
  AgentProxy(const AgentProxy&) = delete;
  AgentProxy& operator=(const AgentProxy&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:{port}".
  std::string addr() const;

  // Returns once the proxy was quiet for one `poll` (no connection began or
  // ended and none is being handled), or once `limit` has passed.
  void quiesce(std::chrono::milliseconds poll, std::chrono::milliseconds limit) const;
  // The turns recorded so far, no deliveries (empty in replay mode). The
  // requests are as the agent sent them: a caller masks them
  // (mask_requests) before it stores them.
  Cassette captured() const;
  // A copy of the log, taken under its mutex.
  ProxyLog log() const;
  uint64_t activity() const { return activity_.load(); }
  uint64_t in_flight() const { return in_flight_.load(); }

 private:
  AgentProxy(ProxyMode mode, ToolMocks mocks, ProxyLimits limits)
      : limits_(limits), mode_(std::move(mode)), mocks_(std::move(mocks)) {}
  void serve(http::Connection& conn);
  void serve_one(http::Connection& conn, const ProxyRequest& req) REQUIRES(serve_mu_);
  // The id of the next reply the proxy writes itself (reply_id).
  std::string next_reply_id() REQUIRES(serve_mu_);

  uint16_t port_ = 0;
  ProxyLimits limits_;
  // Held while a request is answered: requests are read side by side but
  // answered one at a time.
  Mutex serve_mu_ ACQUIRED_BEFORE(log_mu_, turns_mu_);
  // Used only while serve_mu_ is held.
  ProxyMode mode_;
  ToolMocks mocks_;
  std::vector<bool> marks_ GUARDED_BY(serve_mu_);
  // The replies the proxy wrote itself so far.
  uint64_t replies_ GUARDED_BY(serve_mu_) = 0;
  mutable Mutex log_mu_;
  ProxyLog log_ GUARDED_BY(log_mu_);
  mutable Mutex turns_mu_;
  std::vector<Turn> turns_ GUARDED_BY(turns_mu_);
  std::atomic<uint64_t> activity_{0};
  std::atomic<uint64_t> in_flight_{0};
  // Last: destroyed (and its thread joined) before what the thread uses.
  std::unique_ptr<http::Server> server_;
};

}  // namespace vs::harness
