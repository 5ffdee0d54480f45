#include "harness/proxy.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/http.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace vs::harness {

struct ProxyRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> anthropic_version;
  // Set when the request is not the agent's own (another page or program
  // reached the loopback port): it is answered 403 and nothing else.
  std::optional<http::CallerRefusal> refusal;
};

namespace {

constexpr size_t kMaxBody = 33'554'432;
constexpr size_t kMaxUpstreamBody = 10'485'760;
constexpr std::string_view kMalformed = R"({"error":"malformed request"})";
constexpr std::string_view kUnsupportedType = "vornstead_unsupported";
// The distinct unserved requests the log keeps.
constexpr size_t kMaxUnserved = 8;

// At most this many connections are open at once; more are answered 503
// at once (client libraries retry that).
constexpr size_t kMaxOpen = 32;

// Reads the request line, headers and body; none on any malformation.
std::optional<ProxyRequest> read_request(http::Connection& in, uint16_t port, std::chrono::milliseconds total) {
  http::RequestLimits limits;
  limits.line = kMaxBody;
  limits.head = kMaxBody;
  limits.body = kMaxBody;
  limits.total = total;
  auto req = http::read_request(in, limits);
  if (!req) return std::nullopt;
  ProxyRequest out;
  out.refusal = http::check_own_caller(*req, port);
  out.method = std::move(req->method);
  out.path = std::move(req->target);
  out.body = std::move(req->body);
  if (const std::string* v = req->last("anthropic-version")) out.anthropic_version = *v;
  return out;
}

// Writes a whole answer; the connection is ended (`finish`) by the caller
// once it no longer holds the serving mutex, since that waits on the
// client.
void respond(http::Connection& conn, std::string_view answer) { (void)conn.write(answer); }

// The upstream body shown in a failure: trimmed, "(empty body)" when
// nothing is left, cut to 400 characters plus "...".
std::string body_detail(std::string_view body) {
  std::string t(trim(lossy_utf8(body)));
  if (t.empty()) return "(empty body)";
  if (char_count(t) > 400) return truncate_chars(t, 400) + "...";
  return t;
}

struct UpstreamFailure {
  std::string message;
  std::optional<uint16_t> status;
  // The proxy is being destroyed: the exchange was cut off, not failed.
  bool stopped = false;
  std::string text() const {
    if (status) return fmt("upstream returned {}: {}", {std::to_string(*status), message});
    return message;
  }
};

// The upstream key of an authorization ("Bearer " dropped), when it is long
// enough to be looked for.
std::optional<std::string> upstream_key(const std::optional<std::string>& authorization) {
  if (!authorization) return std::nullopt;
  std::string key = *authorization;
  if (key.rfind("Bearer ", 0) == 0) key = key.substr(7);
  if (key.size() < trace::kMinSecretChars) return std::nullopt;
  return key;
}

// The credential itself, wherever an upstream echoes it, in every spelling
// the secret set finds (a JSON string escape among them), is masked.
std::string mask_key(std::string text, const std::optional<std::string>& authorization) {
  auto key = upstream_key(authorization);
  if (!key) return text;
  trace::SecretSet keys;
  keys.add(*key);
  return keys.scrub(text);
}

// Masks the run's secrets in an answer's texts: its content, and each tool
// call's name and arguments (as JSON values, so the arguments stay JSON).
// True when anything was masked.
bool mask_secrets(const trace::SecretSet& secrets, Message& m) {
  bool changed = false;
  if (m.content) changed |= secrets.scrub_in_place(*m.content);
  if (m.tool_call_id) changed |= secrets.scrub_in_place(*m.tool_call_id);
  for (ToolCall& call : m.tool_calls) {
    changed |= secrets.scrub_in_place(call.id);
    changed |= secrets.scrub_in_place(call.name);
    if (!secrets.occurs_in(call.arguments)) continue;
    auto parsed = call.arguments_json();
    call.arguments = parsed ? json::write(secrets.scrub_value(*parsed)) : secrets.scrub(call.arguments);
    changed = true;
  }
  return changed;
}

// What a forwarded call produced: the turn to store and the upstream's
// answer with the key masked. `masked`: the answer quoted one of the run's
// secrets, which the turn has masked, so the agent gets an answer written
// from the turn instead of the upstream's body.
struct Forwarded {
  TurnResponse turn;
  std::string body;
  bool masked = false;
};

// The upstream's answer has the key masked before anything reads it: the
// turn stored of it, the body the agent gets (which it would echo into its
// next call, and so into the recording), and every failure text. The answer
// is read as it comes, so that `stop` (the proxy's end) cuts the exchange
// off within about a second.
Result<Forwarded, UpstreamFailure> forward(const RecordMode& rec, bool anthropic, const ProxyRequest& req,
                                           const json::Value& body, std::chrono::milliseconds total,
                                           const http::StopFn& stop) {
  http::Request out;
  out.method = "POST";
  out.url = rec.upstream + (anthropic ? "/v1/messages" : "/chat/completions");
  out.body = json::write(body);
  out.max_redirects = 0;
  out.total_timeout = total;
  out.headers.push_back({"content-type", "application/json"});
  if (anthropic) {
    out.headers.push_back({"anthropic-version", req.anthropic_version.value_or("2023-06-01")});
    if (rec.authorization) {
      std::string key = *rec.authorization;
      if (key.rfind("Bearer ", 0) == 0) key = key.substr(7);
      out.headers.push_back({"x-api-key", key});
    }
  } else if (rec.authorization) {
    out.headers.push_back({"authorization", *rec.authorization});
  }
  std::string answer;
  bool over_cap = false;
  auto on_chunk = [&](const http::Response&, std::string_view chunk) {
    if (answer.size() + chunk.size() > kMaxUpstreamBody) {
      over_cap = true;
      return false;
    }
    answer += chunk;
    return true;
  };
  auto sent = http::send_streaming(out, on_chunk, stop);
  if (stop()) return err(UpstreamFailure{"", std::nullopt, true});
  if (!sent.ok()) return err(UpstreamFailure{mask_key(sent.error().message, rec.authorization), std::nullopt});
  if (over_cap)
    return err(UpstreamFailure{fmt("the upstream answer is larger than {} bytes", {std::to_string(kMaxUpstreamBody)}),
                               std::nullopt});
  if (!is_valid_utf8(answer)) return err(UpstreamFailure{"stream did not contain valid UTF-8", std::nullopt});
  answer = mask_key(std::move(answer), rec.authorization);
  if (sent->status < 200 || sent->status > 299) return err(UpstreamFailure{body_detail(answer), sent->status});
  auto turn = response_from_upstream(anthropic ? kAnthropic : kOpenAi, answer);
  if (!turn.ok()) return err(UpstreamFailure{mask_key(turn.error(), rec.authorization), std::nullopt});
  // An answer quoting one of the run's secrets is stored with it masked, and
  // the agent gets the answer written from that stored turn: the bytes its
  // replay hands it, so what it echoes into its next call matches then too.
  const bool masked = rec.secrets && mask_secrets(*rec.secrets, turn->message);
  return Forwarded{std::move(turn).value(), std::move(answer), masked};
}

// The reply written from a turn under the reply id `id`. `usage`: the
// chunk stream ends with this usage (the agent asked for it).
std::string reply_for(bool anthropic, bool stream, const TurnResponse& r, const std::optional<json::Value>& usage,
                      std::string_view id) {
  if (anthropic)
    return stream ? stream_response(messages_stream_body(r.message, r.stop_reason, id))
                  : response(200, messages_body(r.message, r.stop_reason, id));
  return stream ? stream_response(completion_stream_body(r.message, r.stop_reason, usage, id))
                : response(200, completion_body(r.message, r.stop_reason, id));
}

// The usage an upstream's plain answer reports, when it is an object; else
// zero counts (what a replay, whose recording keeps none, reports too).
json::Value upstream_usage(std::string_view body) {
  auto parsed = json::parse(body);
  if (parsed.ok())
    if (const json::Value* usage = parsed->get("usage"); usage && usage->is_object()) return *usage;
  return zero_completion_usage();
}

// How a request that was not served is named: its method and its path,
// the query left out (it may carry a key), control characters escaped,
// at most 200 characters.
std::string unserved_name(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::string shown;
  for (char c : lossy_utf8(std::string(method) + " " + std::string(path))) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[u >> 4];
      shown += kHex[u & 15];
    } else {
      shown += c;
    }
  }
  if (char_count(shown) > 200) shown = truncate_chars(shown, 200) + "...";
  return shown;
}

// The protocol a target asks for: its path, query and fragment dropped,
// ends in "/v1/messages" (Anthropic) or "/chat/completions" (OpenAI); none
// for anything else, "/v1/messages/count_tokens" among them.
std::optional<bool> anthropic_target(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.ends_with("/v1/messages")) return true;
  if (path.ends_with("/chat/completions")) return false;
  return std::nullopt;
}

}  // namespace

bool mask_request(const trace::SecretSet& secrets, TurnRequest& request) {
  bool changed = secrets.scrub_in_place(request.model);
  for (Message& m : request.messages) changed |= mask_secrets(secrets, m);
  for (std::string& tool : request.tools) changed |= secrets.scrub_in_place(tool);
  return changed;
}

void mask_requests(const trace::SecretSet& secrets, Cassette& cassette) {
  for (Turn& t : cassette.turns) mask_request(secrets, t.request);
}

std::string ProxyError::text() const {
  if (kind == Kind::PortTaken)
    return fmt("port {} is taken - another vornstead run, or the service itself?", {std::to_string(port)});
  return os_error;
}

Result<std::unique_ptr<AgentProxy>, ProxyError> AgentProxy::spawn(ProxyMode mode, ToolMocks mocks, uint16_t port,
                                                                 ProxyLimits limits) {
  auto failed = [port](const http::ListenError& e) {
    const auto kind = e.kind == http::ListenError::Kind::PortTaken ? ProxyError::Kind::PortTaken : ProxyError::Kind::Io;
    return ProxyError{kind, port, os_error_text(e.os_error)};
  };
  http::ServeOptions options;
  options.port = port;
  options.idle = limits.read_idle;
  // Requests are read side by side, so a client that is slow to send its
  // request holds only its own connection; they are answered one at a time.
  options.thread_per_connection = true;
  options.max_open = kMaxOpen;
  options.busy_answer =
      response(503, error_body("vornstead's model proxy has too many open connections; try again"));
  auto server = http::Server::listen(options);
  if (!server.ok()) return err(failed(server.error()));
  std::unique_ptr<AgentProxy> proxy(new AgentProxy(std::move(mode), std::move(mocks), limits));
  proxy->port_ = (*server)->port();
  AgentProxy* self = proxy.get();
  if (auto started = (*server)->serve([self](http::Connection& conn) { self->serve(conn); }); !started.ok())
    return err(failed(started.error()));
  proxy->server_ = std::move(server).value();
  return proxy;
}

Result<std::unique_ptr<AgentProxy>, ProxyError> AgentProxy::record(std::string upstream,
                                                                  std::optional<std::string> authorization,
                                                                  ToolMocks mocks, uint16_t port,
                                                                  ProxyLimits limits,
                                                                  const trace::SecretSet* secrets) {
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
  if (authorization && ascii_lower(upstream.substr(0, 7)) == "http://") {
    auto host = http::url_host(upstream);
    if (host && !http::is_loopback_host(*host))
      std::fprintf(stderr, "warning: the upstream model key is sent over plain http to %s; use https\n", host->c_str());
  }
  return spawn(RecordMode{std::move(upstream), std::move(authorization), secrets}, std::move(mocks), port, limits);
}

AgentProxy::~AgentProxy() { server_.reset(); }

std::string AgentProxy::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void AgentProxy::quiesce(std::chrono::milliseconds poll_interval, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const uint64_t before = activity_.load();
    if (poll_interval.count() > 0) std::this_thread::sleep_for(poll_interval);
    if (activity_.load() == before && in_flight_.load() == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

Cassette AgentProxy::captured() const {
  Cassette c;
  MutexLock lock(turns_mu_);
  c.turns = turns_;
  return c;
}

std::string AgentProxy::next_reply_id() { return reply_id(++replies_); }

ProxyLog AgentProxy::log() const {
  MutexLock lock(log_mu_);
  return log_;
}

void AgentProxy::serve(http::Connection& conn) {
  activity_.fetch_add(1);
  auto req = read_request(conn, port_, limits_.read_total);
  if (!req) {
    respond(conn, response(400, kMalformed, Retry::Never));
  } else if (req->refusal) {
    respond(conn, response(403, error_body(http::caller_refusal_text(*req->refusal, port_), kUnsupportedType),
                           Retry::Never));
  } else {
    MutexLock lock(serve_mu_);
    if (!conn.stopping()) {
      in_flight_.fetch_add(1);
      serve_one(conn, *req);
      in_flight_.fetch_sub(1);
    }
  }
  conn.finish();
  activity_.fetch_add(1);
}

void AgentProxy::serve_one(http::Connection& conn, const ProxyRequest& req) {
  const std::optional<bool> routed = anthropic_target(req.path);
  if (!routed) {
    {
      MutexLock lock(log_mu_);
      std::string name = unserved_name(req.method, req.path);
      auto& seen = log_.unserved;
      if (seen.size() < kMaxUnserved && std::find(seen.begin(), seen.end(), name) == seen.end())
        seen.push_back(std::move(name));
    }
    const std::string text =
        fmt("vornstead's model proxy serves only model generations (/v1/chat/completions and /v1/messages); {} is "
            "not one, so it was neither forwarded nor recorded",
            {lossy_utf8(req.path)});
    respond(conn, response(404, error_body(text, kUnsupportedType), Retry::Never));
    return;
  }
  const bool anthropic = *routed;
  auto parsed = json::parse(req.body);
  if (!parsed.ok()) {
    respond(conn, response(400, error_body(fmt("request is not JSON: {}", {parsed.error()})), Retry::Never));
    return;
  }
  json::Value body = std::move(parsed).value();
  if (anthropic)
    apply_anthropic_mocks(body, mocks_);
  else
    apply_mocks(body, mocks_);
  const StreamAsk ask = take_stream_options(body);
  const bool stream = ask.stream;
  // A streamed chat completion ends with a usage chunk when it was asked
  // for (the option itself is neither forwarded nor stored).
  std::optional<json::Value> usage;
  if (!anthropic && ask.include_usage) usage = zero_completion_usage();
  auto turn_request = anthropic ? request_from_anthropic_json(body) : request_from_json(body);
  if (!turn_request.ok()) {
    respond(conn, response(400, error_body(fmt("could not read the request: {}", {turn_request.error()})),
                           Retry::Never));
    return;
  }
  const std::string_view protocol = anthropic ? kAnthropic : kOpenAi;

  if (auto* probe = std::get_if<ProbeMode>(&mode_)) {
    {
      MutexLock lock(log_mu_);
      ++log_.answered;
      log_.last_had_tool_calls = !probe->reply.message.tool_calls.empty();
    }
    respond(conn, reply_for(anthropic, stream, probe->reply, usage, next_reply_id()));
    return;
  }

  if (auto* replay = std::get_if<ReplayMode>(&mode_)) {
    if (replay->secrets) mask_request(*replay->secrets, *turn_request);
    auto matched = replay->cassette.match_turn(marks_, *turn_request, protocol);
    if (!matched.ok()) {
      {
        MutexLock lock(log_mu_);
        if (!log_.first_divergence) log_.first_divergence = matched.error();
      }
      respond(conn, response(409, error_body(matched.error().text()), Retry::Never));
      return;
    }
    {
      MutexLock lock(log_mu_);
      ++log_.answered;
      log_.last_had_tool_calls = !matched->response->message.tool_calls.empty();
    }
    respond(conn, reply_for(anthropic, stream, *matched->response, usage, next_reply_id()));
    return;
  }

  const auto& rec = std::get<RecordMode>(mode_);
  auto forwarded = forward(rec, anthropic, req, body, limits_.upstream_total, [&conn] { return conn.stopping(); });
  if (!forwarded.ok()) {
    const UpstreamFailure& f = forwarded.error();
    if (f.stopped) return;
    // The run's secrets go too: a provider's error may quote the request.
    const std::string text = rec.secrets ? rec.secrets->scrub(f.text()) : f.text();
    {
      MutexLock lock(log_mu_);
      if (!log_.first_upstream_error) {
        log_.first_upstream_error = text;
        std::fprintf(stderr, "vornstead: upstream model call failed: %s\n", terminal_safe(text).c_str());
      }
    }
    const uint16_t status = f.status && *f.status >= 400 && *f.status <= 499 ? *f.status : 502;
    respond(conn, response(status, error_body(fmt("upstream model call failed: {}", {text}))));
    return;
  }
  auto& [turn_response, upstream_body, masked] = forwarded.value();
  const bool had_calls = !turn_response.message.tool_calls.empty();
  // The usage the upstream reported, unless its answer had to be masked.
  if (usage && !masked) usage = upstream_usage(upstream_body);
  // The upstream's own body when the agent asked for a plain answer and it
  // holds no secret; otherwise an answer written from the turn, with a
  // reply id of its own.
  std::string answer = stream || masked ? reply_for(anthropic, stream, turn_response, usage, next_reply_id())
                                        : response(200, upstream_body);
  {
    MutexLock lock(turns_mu_);
    turns_.push_back(Turn{std::string(protocol), std::move(turn_request).value(), std::move(turn_response), 0});
  }
  {
    MutexLock lock(log_mu_);
    ++log_.answered;
    log_.last_had_tool_calls = had_calls;
  }
  respond(conn, answer);
}

}  // namespace vs::harness
