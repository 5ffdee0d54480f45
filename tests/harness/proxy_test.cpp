// The model-API proxy over real loopback sockets: request reading, routing
// and refusals, replay answers and divergences, recording through a fake
// upstream (the key an answer quotes masked), the reply forms byte for byte,
// request reading (content parts) and normalisation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "harness/proxy.h"
#include "harness/wire.h"
#include "support/descriptors.h"
#include "support/fake_model_server.h"

namespace vs::harness {
namespace {

using namespace std::chrono_literals;

// Returns a blocking descriptor that the caller owns and closes. A failed connect is reported by
// EXPECT_EQ without ending the test, and the descriptor is returned even then. The kernel
// completes the handshake for a listening socket, so a return from here doesn't mean that the
// proxy has accepted the connection yet.
int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Sends `bytes` and reads the whole answer (bounded by 10 s).
std::string roundtrip(uint16_t port, const std::string& bytes) {
  // The answer's end is recognised by the proxy closing the connection, not by content-length. A
  // server that kept the connection open would make this helper run for its full 10 s and then
  // return what had come so far.
  int fd = connect_to(port);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // The proxy may answer and close before it has taken the whole request, as with a refusal made
    // from the head. Sending then stops without failing the test, and MSG_NOSIGNAL turns the
    // broken pipe into an error return instead of a signal that would kill the process. Whatever
    // answer arrived is still read below.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings control back to the loop condition, so a silent proxy
    // can't hold the test past the deadline, as a bare recv would.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The head fields every call of the agent's own carries: the proxy's
// address, and a body declared JSON.
std::string own_fields(uint16_t port) {
  // The port belongs in the host field: the same address without it is refused with 403, as
  // AnswersOnlyItsOwnCaller checks. The result ends after the last field's line break, so callers
  // add further fields and the blank line themselves.
  return "host: 127.0.0.1:" + std::to_string(port) + "\r\ncontent-type: application/json\r\n";
}

// `extra` holds complete header lines, each with its own CRLF, because it's pasted between the
// other fields unchanged. The length is counted in bytes from `body`, so a body with multi-byte
// characters is declared correctly too.
std::string post(uint16_t port, const std::string& target, const std::string& body, std::string extra = "") {
  return roundtrip(port, "POST " + target + " HTTP/1.1\r\n" + own_fields(port) + extra + "content-length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Cuts at the first blank line and skips its four bytes (CR LF CR LF). An answer without a
// complete head gives an empty string, so a connection closed early looks the same here as an
// answer with an empty body; status_line tells the two apart.
std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// With no CRLF in the answer, find gives npos and substr returns the whole text. An empty answer
// therefore yields an empty status line, which fails the comparison instead of throwing.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The request that one_turn() holds as recorded: model "m" and a single user message "hi". The two
// must change together, or the replays built on them would diverge at their first turn.
const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

// Builds a recording of a single exchange that answers kChat. A replay uses up one turn per
// answered call, so tests that expect two answers push a second copy of the turn.
Cassette one_turn(std::string content = "hello") {
  Cassette c;
  Turn t;
  t.request.model = "m";
  t.request.messages = {Message{"user", "hi", {}, {}}};
  t.response.message = Message{"assistant", content, {}, {}};
  c.turns.push_back(t);
  return c;
}

// The cassette has one turn and three calls are made: the first is answered from it, the second
// runs past its end and becomes the divergence, and the third checks that a later mismatch doesn't
// replace that first one.
TEST(ModelProxy, ReplayAnswersThenRefusesWithTheDivergence) {
  auto proxy = AgentProxy::spawn(ReplayMode{one_turn()}, {}, 0);
  ASSERT_TRUE(proxy.ok());
  const uint16_t port = (*proxy)->port();
  EXPECT_NE(port, 0);
  const std::string ok = post(port, "/v1/chat/completions?x=1", kChat);
  // Compared first with the proxy's own builders and then with literal text. The builders alone
  // would not notice a change in the reply format, since the expectation would change along with
  // the answer.
  EXPECT_EQ(ok, response(200, completion_body(Message{"assistant", "hello", {}, {}})));
  EXPECT_EQ(body_of(ok),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hello","role":"assistant"}}],)"
            R"("created":0,"id":"vornstead-replay","model":"vornstead-replay","object":"chat.completion",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");

  // A divergence tells client libraries not to send the call again.
  const std::string again = post(port, "/v1/chat/completions", kChat);
  // The 123 is the byte length of the body checked next: 21 bytes up to the message, 69 of
  // message, 10 up to the type, 20 of type and 3 to close, so 21 + 69 + 10 + 20 + 3 = 123.
  // Rewording the message changes this number as well.
  EXPECT_EQ(again.substr(0, again.find("\r\n\r\n")),
            "HTTP/1.1 409 Conflict\r\ncontent-type: application/json\r\ncontent-length: 123\r\n"
            "x-should-retry: false\r\nconnection: close");
  EXPECT_EQ(body_of(again),
            R"({"error":{"message":"turn 2: the system under test made 2 model calls, the recording has 1","type":"vornstead_divergence"}})");
  // This call differs in model and messages, a different kind of mismatch from the one before. The
  // log must still hold the earlier divergence, at turn_index 1: the index counts from zero, while
  // the message text calls the same turn "turn 2".
  post(port, "/v1/chat/completions", R"({"model":"other","messages":[]})");
  const ProxyLog log = (*proxy)->log();
  EXPECT_EQ(log.answered, 1u);
  EXPECT_EQ(log.first_divergence->turn_index, 1u);
  EXPECT_TRUE((*proxy)->captured().turns.empty());
}

// Covers the two ways a very first call can fail: there is no turn to hold it against, or the turn
// has other content. Turns are numbered from one in the text and messages from zero, hence "turn
// 1: message 0" for the first message of the first call.
TEST(ModelProxy, EmptyCassetteAndChangedPrompt) {
  auto empty = AgentProxy::spawn(ReplayMode{}, {}, 0);
  EXPECT_EQ(body_of(post((*empty)->port(), "/v1/chat/completions", kChat)),
            R"({"error":{"message":"turn 1: the system under test made 1 model calls, the recording has 0","type":"vornstead_divergence"}})");
  auto proxy = AgentProxy::spawn(ReplayMode{one_turn()}, {}, 0);
  const std::string changed = post((*proxy)->port(), "/v1/chat/completions",
                                   R"({"model":"m","messages":[{"role":"user","content":"bye"}]})");
  EXPECT_EQ(body_of(changed),
            "{\"error\":{\"message\":\"turn 1: message 0 (user) content changed\\n  recorded: hi\\n  replayed: "
            "bye\",\"type\":\"vornstead_divergence\"}}");
}

// The cases share one proxy, one connection per case. None of them may use up the recorded turn or
// count as an answer, which the checks of the log after the loop rely on.
TEST(ModelProxy, RefusalsOfMalformedAndUnservedRequests) {
  auto proxy = AgentProxy::spawn(ReplayMode{one_turn()}, {}, 0);
  const uint16_t port = (*proxy)->port();
  const std::string own = own_fields(port);
  struct Case {
    std::string bytes;
    std::string status;
    std::string body;
  };
  // 33554433 is 32 MiB plus one byte, refused although no body follows. A space before the colon
  // keeps the field from being taken as a length, so the body reads as empty and the JSON error is
  // at column 0. "+2 " does count as 2: `{}` is read and fails for want of a model. The GET with a
  // trailing slash and a query still reaches the messages route, since its complaint is about the
  // missing messages.
  const Case cases[] = {
      {"POST /v1/embeddings HTTP/1.1\r\n" + own + "content-length: 2\r\n\r\n{}", "HTTP/1.1 404 Not Found",
       R"({"error":{"message":"vornstead's model proxy serves only model generations (/v1/chat/completions and )"
       R"(/v1/messages); /v1/embeddings is not one, so it was neither forwarded nor recorded","type":"vornstead_unsupported"}})"},
      // Token counting is no generation, however much of its path it shares.
      {"POST /v1/messages/count_tokens?beta=true HTTP/1.1\r\n" + own + "content-length: " + std::to_string(kChat.size()) +
           "\r\n\r\n" + kChat,
       "HTTP/1.1 404 Not Found",
       R"({"error":{"message":"vornstead's model proxy serves only model generations (/v1/chat/completions and )"
       R"(/v1/messages); /v1/messages/count_tokens?beta=true is not one, so it was neither forwarded nor recorded",)"
       R"("type":"vornstead_unsupported"}})"},
      {"POST\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"malformed request"})"},
      {"POST /v1/messages HTTP/1.1\r\n" + own + "content-length: 33554433\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"error":"malformed request"})"},
      {"POST /v1/messages HTTP/1.1\r\n" + own + "content-length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"error":"malformed request"})"},
      {"POST /v1/messages HTTP/1.1\r\n" + own + "content-length : 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request",
       R"({"error":{"message":"request is not JSON: EOF while parsing a value at line 1 column 0","type":"vornstead_divergence"}})"},
      {"POST /v1/messages HTTP/1.1\r\n" + own + "content-length: +2 \r\n\r\n{}", "HTTP/1.1 400 Bad Request",
       R"({"error":{"message":"could not read the request: no model","type":"vornstead_divergence"}})"},
      {"GET /v1/messages/?beta=true HTTP/1.1\r\n" + own + "content-length: 13\r\n\r\n{\"model\":\"m\"}", "HTTP/1.1 400 Bad Request",
       R"({"error":{"message":"could not read the request: no messages","type":"vornstead_divergence"}})"},
  };
  for (const auto& c : cases) {
    const std::string answer = roundtrip(port, c.bytes);
    EXPECT_EQ(status_line(answer), c.status) << c.bytes;
    EXPECT_EQ(body_of(answer), c.body) << c.bytes;
    // Refusals carry the same retry header as divergences, so that a client library doesn't repeat
    // a call that would be refused again.
    EXPECT_NE(answer.find("\r\nx-should-retry: false\r\n"), std::string::npos) << c.bytes;
  }
  EXPECT_EQ((*proxy)->log().answered, 0u);
  // Several of the bodies above have the error type "vornstead_divergence", yet the log records
  // none: a request that couldn't be read was never compared with a turn. The type in the reply
  // and the log entry are separate facts.
  EXPECT_FALSE((*proxy)->log().first_divergence);
  // What reached the proxy and was not served is kept, query left out.
  EXPECT_EQ((*proxy)->log().unserved,
            (std::vector<std::string>{"POST /v1/embeddings", "POST /v1/messages/count_tokens"}));
}

// A replayed chat-completion stream ends with a usage chunk (zero counts:
// the recording keeps none) exactly when the agent asked for one.
TEST(ModelProxy, AReplayedStreamEndsWithUsageWhenAskedFor) {
  Cassette two = one_turn();
  // Both calls below send the same prompt, and each needs a turn of its own. The recorded request
  // holds nothing about streaming, so asking for a stream doesn't make a call diverge from it.
  two.turns.push_back(two.turns[0]);
  auto proxy = AgentProxy::spawn(ReplayMode{two}, {}, 0);
  const uint16_t port = (*proxy)->port();
  const Message hello{"assistant", "hello", {}, {}};
  EXPECT_EQ(post(port, "/v1/chat/completions",
                 R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})"),
            stream_response(completion_stream_body(hello, std::nullopt, zero_completion_usage())));
  // With include_usage false the stream must have no usage chunk, just as if the option were
  // absent. The id is the second of the run, so it has the suffix "-2"; the first call was
  // compared with the builder's default id.
  EXPECT_EQ(post(port, "/v1/chat/completions",
                 R"({"model":"m","stream":true,"stream_options":{"include_usage":false},"messages":[{"role":"user","content":"hi"}]})"),
            stream_response(completion_stream_body(hello, std::nullopt, std::nullopt, "vornstead-replay-2")));
  EXPECT_EQ((*proxy)->log().answered, 2u);
}

// A request that is not the agent's own (a page's no-cors POST, a host name
// rebound to 127.0.0.1, another program) is refused before anything is
// read of it: nothing forwarded upstream, nothing recorded. The agent's own
// spellings of the address and of a JSON body are served.
TEST(ModelProxy, AnswersOnlyItsOwnCaller) {
  test::FakeModelServer upstream;
  // Five replies are queued but four requests should arrive, one for each entry of `served`. Had a
  // refused request slipped through, it would have taken one of them and shown up in the request
  // count.
  for (int i = 0; i < 5; ++i) upstream.push(test::ModelReply::answer("ok"));
  auto proxy = AgentProxy::record(upstream.url("/v1/"), "Bearer sk-real", {}, 0);
  ASSERT_TRUE(proxy.ok());
  const uint16_t port = (*proxy)->port();
  const std::string p = std::to_string(port);
  const std::string length = "content-length: " + std::to_string(kChat.size()) + "\r\n\r\n" + kChat;
  // Puts the length and body last, so a case varies just the target and the fields that decide
  // whether the call is accepted. The length is correct in each case and can't be the cause of a
  // refusal.
  auto request = [&](const std::string& target, const std::string& fields) {
    return "POST " + target + " HTTP/1.1\r\n" + fields + length;
  };
  const std::string json = "content-type: application/json\r\n";
  const std::string host_text = "refused: this loopback server answers only requests addressed to it (Host 127.0.0.1:" +
                                p + ", localhost:" + p + " or [::1]:" + p + ")";
  const std::string origin_text =
      "refused: this loopback server does not answer requests a web page sends (they carry an Origin header)";
  const std::string type_text = "refused: the body of a POST must be declared JSON (content-type: application/json)";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The host cases are another name, another port, no port, no Host at all, a second Host beside a
  // correct one, and an absolute target naming another server while Host is right. An Origin is
  // refused whatever its value, even "null" or the proxy's own address. text/plain and
  // multipart/form-data are types a page may send without a CORS preflight; application/jsonp
  // shows that a matching prefix isn't enough, and the last case has no type at all.
  const Case refused[] = {
      {request("/v1/chat/completions", "host: attacker.example:" + p + "\r\n" + json), host_text},
      {request("/v1/chat/completions", "host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n" + json), host_text},
      {request("/v1/chat/completions", "host: 127.0.0.1\r\n" + json), host_text},
      {request("/v1/chat/completions", json), host_text},
      {request("/v1/chat/completions", "host: 127.0.0.1:" + p + "\r\nhost: attacker.example\r\n" + json), host_text},
      {request("http://attacker.example/v1/chat/completions", "host: 127.0.0.1:" + p + "\r\n" + json), host_text},
      {request("/v1/chat/completions", "host: 127.0.0.1:" + p + "\r\norigin: null\r\n" + json), origin_text},
      {request("/v1/chat/completions", "host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n" + json),
       origin_text},
      {request("/v1/chat/completions", "host: 127.0.0.1:" + p + "\r\ncontent-type: text/plain\r\n"), type_text},
      {request("/v1/chat/completions", "host: 127.0.0.1:" + p + "\r\ncontent-type: multipart/form-data\r\n"),
       type_text},
      {request("/v1/chat/completions", "host: 127.0.0.1:" + p + "\r\ncontent-type: application/jsonp\r\n"),
       type_text},
      {request("/v1/chat/completions", "host: 127.0.0.1:" + p + "\r\n"), type_text},
  };
  for (const Case& c : refused) {
    const std::string answer = roundtrip(port, c.bytes);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden") << c.bytes;
    EXPECT_NE(answer.find("\r\nx-should-retry: false\r\n"), std::string::npos) << c.bytes;
    EXPECT_EQ(body_of(answer), error_body(c.text, "vornstead_unsupported")) << c.bytes;
  }
  // The 403 alone wouldn't prove that nothing left the proxy. The upstream's own count does, and
  // the log must show neither an answer nor an upstream error.
  EXPECT_EQ(upstream.request_count(), 0u);
  EXPECT_TRUE((*proxy)->captured().turns.empty());
  EXPECT_EQ((*proxy)->log().answered, 0u);
  EXPECT_FALSE((*proxy)->log().first_upstream_error);

  const std::string served[] = {
      request("/v1/chat/completions", "host: localhost:" + p + "\r\n" + json),
      request("/v1/chat/completions", "Host: [::1]:" + p + "\r\n" + json),
      request("/v1/chat/completions", "HOST: LocalHost:" + p + "\r\ncontent-type: Application/JSON; charset=utf-8\r\n"),
      request("http://127.0.0.1:" + p + "/v1/chat/completions",
              "host: 127.0.0.1:" + p + "\r\ncontent-type: application/vnd.api+json\r\n"),
  };
  for (const std::string& bytes : served) EXPECT_EQ(status_line(roundtrip(port, bytes)), "HTTP/1.1 200 OK") << bytes;
  EXPECT_EQ(upstream.request_count(), 4u);
  EXPECT_EQ((*proxy)->captured().turns.size(), 4u);
}

// A client that sends its request one header line at a time holds only its
// own connection: the agent's calls beside it are answered at once, and the
// slow one is cut off when its whole-request deadline has passed, however
// steadily it keeps sending.
TEST(ModelProxy, ASlowClientDoesNotHoldTheAgentsCalls) {
  ProxyLimits limits;
  // Limits the time for the whole request, not the pause between bytes. The trickle sends a line
  // about every 100 ms, so a limit on idle time alone might never end it.
  limits.read_total = 1500ms;
  auto proxy = AgentProxy::spawn(ReplayMode{one_turn()}, {}, 0, limits);
  ASSERT_TRUE(proxy.ok());
  const uint16_t port = (*proxy)->port();
  const int slow = connect_to(port);
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\n";
  ASSERT_EQ(send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> cut{false};
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  // Written by the trickle thread and read after join, so it needs no atomic. `cut` tells the main
  // thread that the trickle has ended, and `done` tells the trickle to stop.
  std::chrono::steady_clock::duration cut_after{};
  std::thread trickle([&] {
    // One header line every 100 ms for up to 5 s, or until the proxy ends
    // the connection.
    for (int i = 0; i < 50 && !done.load(); ++i) {
      const std::string line = "x-slow-" + std::to_string(i) + ": 1\r\n";
      if (send(slow, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
      pollfd pf{slow, POLLIN, 0};
      // The poll both paces the loop and watches for the end: it waits up to 100 ms, and returns
      // early if the proxy writes or closes. Bytes of an answer are read and dropped; a recv of
      // zero or less means that the connection has ended.
      if (poll(&pf, 1, 100) > 0) {
        char buf[256];
        if (recv(slow, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
      }
    }
    cut_after = std::chrono::steady_clock::now() - started;
    cut.store(true);
  });
  // Gives the proxy time to be busy with the slow connection before the agent's call arrives.
  std::this_thread::sleep_for(200ms);
  const auto call = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(post(port, "/v1/chat/completions", kChat)), "HTTP/1.1 200 OK");
  // The bound has to stay below the slow client's deadline. The call starts about 200 ms in and
  // must end within 1 s, so by about 1.2 s, while the slow client is cut off no earlier than about
  // 1.5 s. A proxy that served one connection after the other would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - call, 1s);
  for (int i = 0; i < 400 && !cut.load(); ++i) std::this_thread::sleep_for(10ms);
  done.store(true);
  trickle.join();
  close(slow);
  // The lower bound leaves 100 ms of tolerance under the 1500 ms limit. The upper one is below the
  // 5 s that the trickle would need to run out by itself (50 lines at 100 ms), so passing means
  // that the proxy ended the connection.
  EXPECT_GE(cut_after, 1400ms);
  EXPECT_LT(cut_after, 4s);
  EXPECT_EQ((*proxy)->log().answered, 1u);
}

TEST(ModelProxy, ASilentClientNeitherHangsTheProxyNorItsShutdown) {
  ProxyLimits limits;
  // Here the client sends nothing at all, so the limit on idle time applies. It's set short to
  // keep the test quick.
  limits.read_idle = 300ms;
  auto proxy = AgentProxy::spawn(ReplayMode{one_turn()}, {}, 0, limits);
  int silent = connect_to((*proxy)->port());
  std::this_thread::sleep_for(50ms);
  // Served after the silent one times out.
  EXPECT_EQ(status_line(post((*proxy)->port(), "/v1/chat/completions", kChat)), "HTTP/1.1 200 OK");
  // A second silent connection, opened just before the proxy is destroyed, so that shutdown meets
  // a client that is still inside its idle time.
  int stuck = connect_to((*proxy)->port());
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  // The arrow goes through the Result to the smart pointer it holds, so this destroys the proxy
  // itself. Both client descriptors are closed only afterwards: closing them earlier would end the
  // connections from this side and hide a shutdown that waits for its clients.
  proxy->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  close(silent);
  close(stuck);
}

// In a child process, whose descriptor table it fills: a connection that
// waits while the proxy cannot accept it (EMFILE) is answered once
// descriptors are free again, and the proxy goes on serving.
TEST(ModelProxy, ServesAgainAfterRunningOutOfDescriptors) {
  // Each failing step returns a code of its own, so the child's exit status tells which one went
  // wrong; zero means that all steps passed.
  test::expect_child_exits_zero([] {
    auto proxy = AgentProxy::spawn(ReplayMode{one_turn()}, {}, 0);
    if (!proxy.ok()) return 10;
    const uint16_t port = (*proxy)->port();
    const int waiting = connect_to(port);  // queued by the kernel until accepted
    if (waiting < 0) return 11;
    // The waiting connection is made before this call because a new socket would itself need a
    // free descriptor.
    const std::vector<int> fillers = test::fill_descriptor_table(waiting);
    if (fillers.empty()) return 12;
    std::this_thread::sleep_for(300ms);  // several accepts fail meanwhile
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\n" + own_fields(port) + "content-length: " +
                                std::to_string(kChat.size()) + "\r\n\r\n" + kChat;
    // Sending on an open connection needs no new descriptor, so the request can be queued while
    // the table is still full. The fillers are closed only after it, which makes the recovery
    // happen with a request already waiting.
    if (::send(waiting, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 15;
    for (int fd : fillers) ::close(fd);
    std::string answer;
    char buf[4096];
    // If the proxy never recovered, recv would block for good. With the 5 s timeout it returns an
    // error instead, the answer stays empty and the child exits with 16.
    timeval tv{5, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = ::recv(waiting, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(waiting);
    if (status_line(answer) != "HTTP/1.1 200 OK") return 16;
    // A 409 is the success here: the single turn went to the waiting connection, so a proxy that
    // is still serving has to report one call too many.
    if (status_line(post(port, "/v1/chat/completions", kChat)) != "HTTP/1.1 409 Conflict") return 17;
    return 0;
  });
}

// Port 0 lets the system pick a free port, which the second proxy then asks for by number. The
// first is still alive and holds it, so the second spawn must fail with a text that names the
// port.
TEST(ModelProxy, PortTakenAndQuiesce) {
  auto first = AgentProxy::spawn(ReplayMode{}, {}, 0);
  auto second = AgentProxy::spawn(ReplayMode{}, {}, (*first)->port());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "port " + std::to_string((*first)->port()) +
                                       " is taken - another vornstead run, or the service itself?");
  // No call has been made, so quiesce has nothing to wait for and must return well before the 5 s
  // given as its second argument.
  const auto start = std::chrono::steady_clock::now();
  (*first)->quiesce(50ms, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ModelProxy, RecordsThroughTheUpstreamWithoutTheAgentsKeyOrStreamFlag) {
  test::FakeModelServer upstream;
  upstream.push(test::ModelReply::answer("one"));
  const std::string usage = R"({"completion_tokens":2,"prompt_tokens":7,"total_tokens":9})";
  upstream.push(test::ModelReply::raw(
      200, R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"two"}}],"usage":)" +
               usage + "}"));
  // The base address ends in a slash, and the path seen upstream is still "/v1/chat/completions",
  // without a doubled slash or a second "/v1". The mock for "weather" takes effect in the second
  // call, which carries a result of that tool.
  auto proxy = AgentProxy::record(upstream.url("/v1/"), "Bearer sk-real", {{"weather", json::Value("sunny")}}, 0);
  ASSERT_TRUE(proxy.ok());
  const uint16_t port = (*proxy)->port();
  // The agent sends a placeholder key. The check of seen[0] shows that the upstream gets the
  // configured key in its place.
  const std::string plain = post(port, "/v1/chat/completions", kChat, "authorization: Bearer placeholder\r\n");
  EXPECT_EQ(status_line(plain), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(plain).find("\"one\""), std::string::npos);

  // The tool message answers call c1, which the assistant message before it names as "weather".
  // That link by id is how the mock finds its target: "live report" is replaced by the mock's JSON
  // text, which for a string includes the quotes.
  const std::string streamed_request =
      R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"weather","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"live report"}]})";
  const std::string streamed = post(port, "/v1/chat/completions", streamed_request);
  // The agent asked for usage: the stream ends with the upstream's.
  EXPECT_EQ(streamed, stream_response(completion_stream_body(Message{"assistant", "two", {}, {}}, std::nullopt,
                                                             *json::parse(usage))));

  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-real");
  // A search for the bare word covers both `stream` and `stream_options`. The upstream is asked
  // for a plain answer, and the proxy builds the agent's stream from it.
  EXPECT_EQ(seen[1].body.find("stream"), std::string::npos);
  EXPECT_NE(seen[1].body.find(R"("content":"\"sunny\"")"), std::string::npos) << seen[1].body;

  Cassette c = (*proxy)->captured();
  ASSERT_EQ(c.turns.size(), 2u);
  // The recording keeps the mocked result and not what the agent sent, so it matches what the
  // upstream was given.
  EXPECT_EQ(c.turns[1].request.messages[2].content, "\"sunny\"");
  EXPECT_EQ(to_json(c).find("sk-real"), std::string::npos);
  EXPECT_EQ((*proxy)->log().answered, 2u);
}

TEST(ModelProxy, AnthropicRecordingAndUpstreamFailures) {
  // The replies are used in order: one success, two 401s with different bodies and a 503. The
  // agent sees 401 for the former two but 502 for the 503.
  test::FakeModelServer upstream;
  upstream.push(test::ModelReply::answer("fine"));
  upstream.push(test::ModelReply::raw(401, R"({"error":"bad key sk-real"})"));
  upstream.push(test::ModelReply::raw(401, "nope"));
  upstream.push(test::ModelReply::raw(503, ""));
  auto proxy = AgentProxy::record(upstream.url(), "Bearer sk-real", {}, 0);
  const uint16_t port = (*proxy)->port();
  const std::string req = R"({"model":"c","max_tokens":5,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string ok = post(port, "/v1/messages", req);
  EXPECT_EQ(ok, stream_response(messages_stream_body(Message{"assistant", "fine", {}, {}}, "end_turn")));

  const std::string denied = post(port, "/v1/messages", req, "anthropic-version: 2024-01-01\r\n");
  EXPECT_EQ(status_line(denied), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(body_of(denied),
            R"({"error":{"message":"upstream model call failed: upstream returned 401: {\"error\":\"bad key <masked>\"}","type":"vornstead_divergence"}})");
  EXPECT_EQ(status_line(post(port, "/v1/messages", req)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_line(post(port, "/v1/messages", req)), "HTTP/1.1 502 Bad Gateway");

  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  // The agent's first call named no version, so the proxy supplied this one; the second call's own
  // version is passed on unchanged. The configured "Bearer sk-real" goes out as x-api-key without
  // its "Bearer " prefix and without an authorization field.
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-real");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_EQ(seen[1].header("anthropic-version"), "2024-01-01");
  const ProxyLog log = (*proxy)->log();
  EXPECT_EQ(log.answered, 1u);
  // Three calls failed, and the log keeps the first failure, not the last. The key quoted in it is
  // masked, as in the reply to the agent.
  EXPECT_EQ(*log.first_upstream_error, "upstream returned 401: {\"error\":\"bad key <masked>\"}");
  // A failed exchange leaves no turn behind, so four calls give a recording of one.
  EXPECT_EQ((*proxy)->captured().turns.size(), 1u);
  EXPECT_EQ((*proxy)->captured().turns[0].protocol, "anthropic");

  // An upstream that streams although it was asked for a plain answer.
  test::FakeModelServer streaming;
  // An event stream isn't a JSON document, so it fails like any unreadable answer: the agent gets
  // 502 and no part of the stream.
  streaming.push(test::ModelReply::stream("x"));
  auto odd = AgentProxy::record(streaming.url(), std::nullopt, {}, 0);
  const std::string refused = post((*odd)->port(), "/v1/messages", req);
  EXPECT_EQ(status_line(refused), "HTTP/1.1 502 Bad Gateway");
  EXPECT_NE(body_of(refused).find("upstream model call failed: upstream returned non-JSON: "), std::string::npos);

  // A refused connection and no authorization at all.
  auto dead = AgentProxy::record("http://127.0.0.1:1", std::nullopt, {}, 0);
  EXPECT_EQ(status_line(post((*dead)->port(), "/v1/chat/completions", kChat)), "HTTP/1.1 502 Bad Gateway");
}

// An OpenAI answer cut off at its length limit is recorded with that stop
// reason and replayed with it, plain and streamed.
TEST(ModelProxy, TheRecordedStopReasonIsReplayed) {
  test::FakeModelServer upstream;
  upstream.push(test::ModelReply::raw(
      200, R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"finish_reason":"length",)"
           R"("message":{"role":"assistant","content":"cut"}}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"));
  auto recording = AgentProxy::record(upstream.url("/v1"), std::nullopt, {}, 0);
  EXPECT_EQ(status_line(post((*recording)->port(), "/v1/chat/completions", kChat)), "HTTP/1.1 200 OK");
  Cassette c = (*recording)->captured();
  ASSERT_EQ(c.turns.size(), 1u);
  EXPECT_EQ(c.turns[0].response.stop_reason, "length");
  // Replay takes one turn per call and two calls follow, one plain and one streamed, so the turn
  // is doubled.
  c.turns.push_back(c.turns[0]);

  auto replay = AgentProxy::spawn(ReplayMode{c}, {}, 0);
  EXPECT_NE(post((*replay)->port(), "/v1/chat/completions", kChat).find(R"("finish_reason":"length")"),
            std::string::npos);
  const std::string streamed = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // In a stream the reason comes in the closing chunk, the one with an empty delta, so the search
  // includes that delta.
  EXPECT_NE(post((*replay)->port(), "/v1/chat/completions", streamed).find(R"({"delta":{},"finish_reason":"length")"),
            std::string::npos);
}

// A replayed call has the run's secrets masked before it is compared, as
// the recording stored it: the trace holds no secret and still replays.
TEST(ModelProxy, ReplayMasksTheSecretsOfALiveCall) {
  trace::SecretSet secrets;
  secrets.add("tok-3141592");
  Cassette c = one_turn();
  // Goes in front of the user message, since messages are compared by position and the live
  // request below starts with the system message.
  c.turns[0].request.messages.insert(c.turns[0].request.messages.begin(),
                                     Message{"system", "token tok-3141592", {}, {}});
  // Changes the cassette in place, which leaves it as a masked recording would be stored: "token
  // <masked>" instead of the token.
  mask_requests(secrets, c);
  EXPECT_EQ(c.turns[0].request.messages[0].content, "token <masked>");
  const std::string live =
      R"({"model":"m","messages":[{"role":"system","content":"token tok-3141592"},{"role":"user","content":"hi"}]})";
  auto masked = AgentProxy::spawn(ReplayMode{c, &secrets}, {}, 0);
  EXPECT_EQ(status_line(post((*masked)->port(), "/v1/chat/completions", live)), "HTTP/1.1 200 OK");
  // The counterpart: the same recording and the same call without the secrets. The live text keeps
  // its token, no longer equals "token <masked>" and gets a 409, so the 200 above was due to the
  // masking.
  auto unmasked = AgentProxy::spawn(ReplayMode{c}, {}, 0);
  EXPECT_EQ(status_line(post((*unmasked)->port(), "/v1/chat/completions", live)), "HTTP/1.1 409 Conflict");
}

// Each reply the proxy writes itself carries its own id in the run,
// recording and replaying alike; an upstream's plain answer passed through
// keeps the upstream's id. The model stays "vornstead-replay".
TEST(ModelProxy, EachReplyHasItsOwnId) {
  test::FakeModelServer upstream;
  for (int i = 0; i < 3; ++i) upstream.push(test::ModelReply::answer("ok"));
  auto recording = AgentProxy::record(upstream.url("/v1"), std::nullopt, {}, 0);
  const uint16_t port = (*recording)->port();
  const std::string streamed = R"({"model":"m","stream":true,"max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  // The plain answer keeps the upstream's id and takes no number of the proxy's. The streamed call
  // after it is therefore the first reply that the proxy writes itself and has no suffix, and the
  // one after that has "-2".
  EXPECT_NE(post(port, "/v1/chat/completions", kChat).find(R"("id":"chatcmpl-fake")"), std::string::npos);
  const std::string first = post(port, "/v1/chat/completions", streamed);
  EXPECT_NE(first.find(R"("id":"vornstead-replay","model":"vornstead-replay")"), std::string::npos) << first;
  const std::string second = post(port, "/v1/messages", streamed);
  EXPECT_NE(second.find(R"("id":"vornstead-replay-2","model":"vornstead-replay")"), std::string::npos) << second;

  Cassette c = (*recording)->captured();
  ASSERT_EQ(c.turns.size(), 3u);
  auto replay = AgentProxy::spawn(ReplayMode{c}, {}, 0);
  const uint16_t again = (*replay)->port();
  // In a replay the proxy writes all three replies, so the plain one takes the first id and the
  // streams move up to "-2" and "-3". The same conversation thus has other ids for its streams
  // than while recording.
  EXPECT_EQ(body_of(post(again, "/v1/chat/completions", kChat)), completion_body(c.turns[0].response.message));
  EXPECT_EQ(post(again, "/v1/chat/completions", streamed),
            stream_response(completion_stream_body(c.turns[1].response.message, std::nullopt, std::nullopt,
                                                   "vornstead-replay-2")));
  EXPECT_EQ(post(again, "/v1/messages", streamed),
            stream_response(messages_stream_body(c.turns[2].response.message, c.turns[2].response.stop_reason,
                                                 "vornstead-replay-3")));
  EXPECT_EQ(reply_id(1), "vornstead-replay");
  EXPECT_EQ(reply_id(12), "vornstead-replay-12");
}

// The probe answers every generation, whatever model or protocol it names.
TEST(ModelProxy, TheProbeAnswersEveryCall) {
  TurnResponse canned;
  canned.message = Message{"assistant", "canned", {}, {}};
  auto probe = AgentProxy::spawn(ProbeMode{canned}, {}, 0);
  const uint16_t port = (*probe)->port();
  EXPECT_EQ(body_of(post(port, "/v1/chat/completions", kChat)), completion_body(canned.message));
  // Neither the model nor the empty message list is held against anything, yet the id still
  // advances with each reply: "-2" here and "-3" for the next one, across both protocols.
  EXPECT_EQ(body_of(post(port, "/v1/chat/completions", R"({"model":"gpt-x","messages":[]})")),
            completion_body(canned.message, std::nullopt, "vornstead-replay-2"));
  EXPECT_EQ(body_of(post(port, "/v1/messages", R"({"model":"claude-x","max_tokens":9,"messages":[]})")),
            messages_body(canned.message, std::nullopt, "vornstead-replay-3"));
  EXPECT_EQ(status_line(post(port, "/v1/messages/count_tokens", kChat)), "HTTP/1.1 404 Not Found");
  // The refused token count is not an answer, so three of the four calls are counted.
  EXPECT_EQ((*probe)->log().answered, 3u);
  EXPECT_FALSE((*probe)->log().first_divergence);
}

// The upstream key, wherever an answer quotes it (a successful one too), is
// masked in the stored turn and in what the agent gets, which it would echo
// into its next call; failure texts also have the run's secrets masked.
TEST(ModelProxy, KeyAndSecretsQuotedByTheUpstreamAreMasked) {
  test::FakeModelServer upstream;
  upstream.push(test::ModelReply::answer("your key is sk-real-7731"));
  // Quotes both the key and one of the run's secrets, so the masked failure text must have two
  // replacements, in the reply and in the log.
  upstream.push(test::ModelReply::raw(400, R"({"error":"bad value hunter2-pw for sk-real-7731"})"));
  upstream.push(test::ModelReply::answer("the password is hunter2-pw"));
  upstream.push(test::ModelReply::tool_use("login", R"({"password":"hunter2-pw","user":"ann"})"));
  trace::SecretSet secrets;
  secrets.add("hunter2-pw");
  auto proxy = AgentProxy::record(upstream.url(), "Bearer sk-real-7731", {}, 0, {}, &secrets);
  ASSERT_TRUE(proxy.ok());
  const uint16_t port = (*proxy)->port();
  const std::string answered = post(port, "/v1/chat/completions", kChat);
  EXPECT_EQ(status_line(answered), "HTTP/1.1 200 OK");
  EXPECT_EQ(answered.find("sk-real-7731"), std::string::npos) << answered;
  EXPECT_NE(answered.find("your key is <masked>"), std::string::npos) << answered;
  const std::string failed = post(port, "/v1/chat/completions", kChat);
  EXPECT_EQ(body_of(failed),
            R"({"error":{"message":"upstream model call failed: upstream returned 400: {\"error\":\"bad value <masked> for <masked>\"}","type":"vornstead_divergence"}})");

  // A successful answer quoting one of the run's secrets, as text or in a
  // tool call's arguments: masked where it is stored and in what the agent
  // gets, which is then the answer a replay writes.
  const std::string quoted = post(port, "/v1/chat/completions", kChat);
  const std::string called = post(port, "/v1/chat/completions", kChat);
  for (const std::string& a : {quoted, called}) {
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(a.find("hunter2-pw"), std::string::npos) << a;
  }
  EXPECT_NE(quoted.find("the password is <masked>"), std::string::npos) << quoted;

  const Cassette c = (*proxy)->captured();
  // Four calls, but the failed second one stored no turn. The indices below therefore run one
  // behind the calls: turn 1 is the third call and turn 2 the fourth.
  ASSERT_EQ(c.turns.size(), 3u);
  EXPECT_EQ(c.turns[0].response.message.content, "your key is <masked>");
  EXPECT_EQ(c.turns[1].response.message.content, "the password is <masked>");
  ASSERT_EQ(c.turns[2].response.message.tool_calls.size(), 1u);
  // Only the secret's value is replaced inside the arguments. The text remains valid JSON, with
  // the other member untouched.
  EXPECT_EQ(c.turns[2].response.message.tool_calls[0].arguments, R"({"password":"<masked>","user":"ann"})");
  // Builds the reply from the stored turn and compares it with what the agent got: after masking,
  // the agent sees while recording what a replay would give it.
  EXPECT_EQ(body_of(quoted), completion_body(c.turns[1].response.message));
  EXPECT_EQ((*proxy)->log().first_upstream_error,
            "upstream returned 400: {\"error\":\"bad value <masked> for <masked>\"}");
}

// Destroying the proxy while it waits for a slow upstream cuts the exchange
// off instead of waiting for the answer.
TEST(ModelProxy, DestructionCutsOffAnUpstreamExchange) {
  test::FakeModelServer upstream;
  // The delay is far longer than the 3 s allowed for destruction, so a proxy that waited for its
  // upstream couldn't pass.
  upstream.push(test::ModelReply::answer("late").after(30s));
  auto proxy = AgentProxy::record(upstream.url(), std::nullopt, {}, 0);
  ASSERT_TRUE(proxy.ok());
  const uint16_t port = (*proxy)->port();
  std::thread agent([port] { (void)post(port, "/v1/chat/completions", kChat); });
  // Waits up to 5 s for the request to reach the upstream. Without this the proxy might be
  // destroyed before the exchange had begun, and the test would pass without having cut anything
  // off.
  for (int i = 0; i < 500 && upstream.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(upstream.request_count(), 1u);
  const auto start = std::chrono::steady_clock::now();
  proxy->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The agent's post returns once its connection is closed, or at its own 10 s deadline at the
  // latest, so the join can't hang.
  agent.join();
}

TEST(ModelProxy, RedirectsFromTheUpstreamAreNotFollowed) {
  test::FakeModelServer target;
  test::FakeModelServer upstream;
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would send the prompt to a server that was not configured. The proxy reports it as a failed
  // upstream call, and the target's count must stay zero.
  test::ModelReply redirect = test::ModelReply::raw(307, "");
  redirect.headers.push_back({"location", target.url("/chat/completions")});
  upstream.push(redirect);
  auto proxy = AgentProxy::record(upstream.url(), "Bearer sk-real", {}, 0);
  EXPECT_EQ(status_line(post((*proxy)->port(), "/v1/chat/completions", kChat)), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(target.request_count(), 0u);
}

TEST(ProxyReplies, FormsByteForByte) {
  // The first call's arguments are valid JSON with members out of order; the second's can't be
  // parsed. The chat form sends both as the recorded text. The messages form needs an object, so
  // it parses them: the first is written with sorted members and the second becomes `{}`.
  Message calls{"assistant", std::nullopt, {{"c1", "search", R"({"b":1,"a":2})"}, {"c2", "bad", "{x"}}, {}};
  EXPECT_EQ(completion_body(calls),
            R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"b\":1,\"a\":2}","name":"search"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"{x","name":"bad"},"id":"c2","type":"function"}]}}],"created":0,"id":"vornstead-replay","model":"vornstead-replay","object":"chat.completion",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");
  EXPECT_EQ(messages_body(calls, std::nullopt),
            R"({"content":[{"id":"c1","input":{"a":2,"b":1},"name":"search","type":"tool_use"},{"id":"c2","input":{},"name":"bad","type":"tool_use"}],)"
            R"("id":"vornstead-replay","model":"vornstead-replay","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":0,"output_tokens":0}})");
  // The recorded stop reason is kept, in plain answers and streams alike.
  EXPECT_NE(completion_body(calls, "length").find(R"("finish_reason":"length")"), std::string::npos);
  EXPECT_NE(completion_stream_body(calls, "length").find(R"({"delta":{},"finish_reason":"length")"), std::string::npos);
  EXPECT_NE(messages_body(calls, "max_tokens").find(R"("stop_reason":"max_tokens")"), std::string::npos);

  // An empty text yields no content chunk or block of its own: the chat stream goes straight from
  // the role to the finish reason, and the messages stream from its start to the closing delta.
  Message empty{"assistant", "", {}, {}};
  EXPECT_EQ(completion_stream_body(empty),
            "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"finish_reason\":null,\"index\":0}],\"created\":0,\"id\":\"vornstead-replay\",\"model\":\"vornstead-replay\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"created\":0,\"id\":\"vornstead-replay\",\"model\":\"vornstead-replay\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: [DONE]\n\n");
  // Usage, when asked for, comes last before "[DONE]", with no choices.
  const std::string with_usage = completion_stream_body(empty, std::nullopt, zero_completion_usage());
  // Searching backwards for "data: {" finds the last JSON frame and passes over the end marker,
  // whose data starts with a square bracket.
  EXPECT_EQ(with_usage.substr(with_usage.rfind("data: {")),
            "data: {\"choices\":[],\"created\":0,\"id\":\"vornstead-replay\",\"model\":\"vornstead-replay\",\"object\":\"chat.completion.chunk\","
            "\"usage\":{\"completion_tokens\":0,\"prompt_tokens\":0,\"total_tokens\":0}}\n\n"
            "data: [DONE]\n\n");
  EXPECT_EQ(messages_stream_body(empty, std::nullopt),
            "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"vornstead-replay\",\"model\":\"vornstead-replay\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"
            "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":{\"output_tokens\":0}}\n\n"
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  // The text block takes index 0 and the tool call index 1. A stream sends the arguments as a
  // fragment of text, so the unparsable "{x" goes out as recorded, unlike in the plain form, where
  // it becomes `{}`.
  const std::string stream = messages_stream_body(Message{"assistant", "T", {{"c2", "bad", "{x"}}, {}}, "max_tokens");
  EXPECT_NE(stream.find("event: content_block_delta\ndata: {\"delta\":{\"text\":\"T\",\"type\":\"text_delta\"},\"index\":0,"), std::string::npos);
  EXPECT_NE(stream.find("{\"delta\":{\"partial_json\":\"{x\",\"type\":\"input_json_delta\"},\"index\":1,"), std::string::npos);
  EXPECT_NE(stream.find("\"stop_reason\":\"max_tokens\""), std::string::npos);

  Message two{"assistant", "c", {{"1", "a", "{}"}, {"2", "b", "{}"}}, {}};
  const std::string chunks = completion_stream_body(two);
  size_t frames = 0;
  for (size_t at = chunks.find("data: "); at != std::string::npos; at = chunks.find("data: ", at + 1)) ++frames;
  // An empty message takes three frames, as seen above: role, finish reason and end marker. The
  // text and the two tool calls add one each, so 3 + 1 + 2 = 6.
  EXPECT_EQ(frames, 6u);

  // The length counts bytes, not characters: "é" takes two in UTF-8 and "123" three, which makes
  // 5.
  EXPECT_EQ(response(422, "é123"), "HTTP/1.1 422 Unprocessable Entity\r\ncontent-type: application/json\r\ncontent-length: 5\r\nconnection: close\r\n\r\né123");
}

TEST(RequestReading, OpenAiAndAnthropicForms) {
  // Incomplete entries are dropped without failing the request: the tool without a function, the
  // call without a function and the call whose function has no name. Arguments given as an object
  // instead of a string read as "{}".
  auto req = request_from_json(*json::parse(
      R"({"model":"m","tools":[{"function":{"name":"a"}},{"x":1}],"messages":[{"role":"user","content":[{"type":"text","text":"x"}]},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"1","function":{"name":"f","arguments":{"a":1}}},{"id":"2"},{"id":"3","function":{}}]}]})"));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->tools, std::vector<std::string>{"a"});
  EXPECT_EQ(req->messages[0].content, "x");
  ASSERT_EQ(req->messages[1].tool_calls.size(), 1u);
  EXPECT_EQ(req->messages[1].tool_calls[0].arguments, "{}");

  auto a = request_from_anthropic_json(*json::parse(
      R"({"model":"c","system":[{"type":"text","text":"A"},{"text":"B"}],"tools":[{"name":"t"}],"messages":[)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"X","content":"R"},{"type":"text","text":"T"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"u","name":"n","input":{"b":1,"a":2}},{"type":"tool_use","id":"v","name":"n"}]},)"
      R"({"role":"user","content":[]},{"role":"user","content":7},)"
      R"({"role":"user","content":[{"type":"tool_result","content":null},{"type":"tool_result"}]}]})"));
  ASSERT_TRUE(a.ok());
  const auto& m = a->messages;
  // One system message from the two joined texts, a tool and a user message from the first entry,
  // one from the assistant, none from the empty list or the number 7, and two from the last
  // entry's tool results: 1 + 2 + 1 + 0 + 0 + 2 = 6. Positions shift against the request, so the
  // checks below use the resulting ones.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0], (Message{"system", "AB", {}, {}}));
  EXPECT_EQ(m[1], (Message{"tool", "R", {}, "X"}));
  EXPECT_EQ(m[2], (Message{"user", "T", {}, {}}));
  EXPECT_EQ(m[3].tool_calls[0].arguments, R"({"a":2,"b":1})");
  EXPECT_EQ(m[3].tool_calls[1].arguments, "{}");
  EXPECT_FALSE(m[3].content);
  // A tool result whose content is null reads as the text "null", while one without content reads
  // as an empty string. The two must stay distinct for the comparison of a replay.
  EXPECT_EQ(m[4].content, "null");
  EXPECT_EQ(m[5].content, "");
  // An empty system list still produces a system message, with empty text, so index 0 exists
  // although the request has no messages.
  EXPECT_EQ(request_from_anthropic_json(*json::parse(R"({"model":"c","system":[],"messages":[]})"))->messages[0].content, "");
  EXPECT_EQ(request_from_json(*json::parse(R"({"messages":[]})")).error(), "no model");

  EXPECT_EQ(response_from_upstream(kOpenAi, R"({"choices":[]})").error(), "upstream response has no choices[0].message");
  EXPECT_EQ(response_from_upstream(kAnthropic, R"({})").error(), "anthropic response has no content array");
  // The parser's own message follows this text, so just the beginning is compared; rfind with
  // position 0 matches nowhere else.
  EXPECT_EQ(response_from_upstream(kOpenAi, "hello").error().rfind("upstream returned non-JSON: ", 0), 0u);
  auto tool = response_from_upstream(kAnthropic,
                                     R"({"content":[{"type":"tool_use","id":"1","name":"n","input":{}}],"stop_reason":"tool_use"})");
  // An answer made of a tool call alone has no content, which is different from an empty text.
  EXPECT_FALSE(tool->message.content);
  EXPECT_EQ(tool->stop_reason, "tool_use");
}

// A chat-completions message's content given as an array of parts reads as
// the text of its text parts, so it matches, diverges and is scanned as the
// same text given as a string would be.
TEST(RequestReading, ContentPartsReadAsTheirText) {
  struct Case {
    std::string content;
    std::optional<std::string> text;
  };
  // Texts are joined with a line feed and the picture between them leaves no gap. One empty text
  // part gives "", whereas a list without a usable text part gives no text at all. A part needs
  // the type "text" and a string, so the untyped one and the number don't count, and a part that
  // isn't inside a list isn't read.
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"Say hello"},{"type":"image_url","image_url":{"url":"data:,"}},)"
       R"({"type":"text","text":"Answer briefly."}])",
       "Say hello\nAnswer briefly."},
      {R"([{"type":"text","text":""}])", ""},
      {R"([{"type":"input_audio"},{"text":"untyped"},{"type":"text","text":7},"loose"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"type":"text","text":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_text(*json::parse(c.content)), c.text) << c.content;
    const Message m = parse_message(*json::parse(R"({"role":"user","content":)" + c.content + "}"));
    EXPECT_EQ(m.content, c.text) << c.content;
  }
}

// A picture, a document or audio reads as its kind, the media type it was
// sent with and the SHA-256 of its data (decoded from base64), or of the
// reference sent in its place; text parts are no parts.
TEST(RequestReading, NonTextPartsReadAsKindMediaTypeAndDigest) {
  // Four bytes: 0x89, P, N, G. The hex escape ends before the P because that isn't a hex digit.
  const std::string png = "\x89PNG";  // "iVBORw==" in base64
  const std::string digest = sha256_hex(png);
  using Parts = std::vector<ContentPart>;
  struct Case {
    std::string content;
    Parts parts;
  };
  // image_url may be an object or a bare string. A data URL without base64 is hashed by its text
  // ("x"), and data that can't be decoded ("**") by its characters as they stand. An audio format
  // becomes a media type, "wav" to "audio/wav". File data without a data URL is still decoded but
  // has no media type. A missing image_url gives the digest of "null", so the part is kept; a
  // refusal is no part.
  const std::vector<Case> openai = {
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw==","detail":"high"}}])",
       {{"image", "image/png", digest}}},
      {R"([{"type":"image_url","image_url":{"url":"https://example.com/p.png"}},{"type":"image_url","image_url":"data:,x"}])",
       {{"image", std::nullopt, sha256_hex("https://example.com/p.png")}, {"image", std::nullopt, sha256_hex("x")}}},
      {R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,**"}}])", {{"image", "image/png", sha256_hex("**")}}},
      // Padding left out: the same bytes, the same digest.
      {R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw"}}])", {{"image", "image/png", digest}}},
      {R"([{"type":"input_audio","input_audio":{"data":"iVBORw==","format":"wav"}}])", {{"audio", "audio/wav", digest}}},
      {R"([{"type":"file","file":{"file_data":"data:application/pdf;base64,iVBORw==","filename":"a.pdf"}},)"
       R"({"type":"file","file":{"file_data":"iVBORw=="}},{"type":"file","file":{"file_id":"file-1"}}])",
       {{"document", "application/pdf", digest}, {"document", std::nullopt, digest},
        {"document", std::nullopt, sha256_hex("file-1")}}},
      {R"([{"type":"refusal","refusal":"no"},{"type":"text","text":"a"},"loose",{"type":"image_url"}])",
       {{"image", std::nullopt, sha256_hex("null")}}},
      {R"("plain")", {}},
  };
  for (const Case& c : openai) {
    EXPECT_EQ(parse_message(*json::parse(R"({"role":"user","content":)" + c.content + "}")).parts, c.parts)
        << c.content;
  }

  auto a = request_from_anthropic_json(*json::parse(
      R"({"model":"c","messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="},"cache_control":{"type":"ephemeral"}},)"
      R"({"type":"document","source":{"type":"url","url":"https://example.com/a.pdf"}},)"
      R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"notes"}}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}},{"type":"text","text":"Read image"}]}]},)"
      R"({"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f1"}}]}]})"));
  ASSERT_TRUE(a.ok());
  const auto& m = a->messages;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].content, "look");
  // The parts keep the order in which they were sent. The source of type "text" is hashed as it
  // stands, not decoded, and keeps its media type; the URL source has none. The cache_control
  // beside the image leaves no trace.
  EXPECT_EQ(m[0].parts, (Parts{{"image", "image/png", digest},
                              {"document", std::nullopt, sha256_hex("https://example.com/a.pdf")},
                              {"document", "text/plain", sha256_hex("notes")}}));
  // A picture inside a tool result belongs to the tool message, next to its text, and not to a
  // separate user message.
  EXPECT_EQ(m[2], (Message{"tool", "Read image", {}, "t1", {{"image", "image/png", digest}}}));
  // A message of a picture alone.
  EXPECT_EQ(m[3], (Message{"user", std::nullopt, {}, {}, {{"image", std::nullopt, sha256_hex("f1")}}}));
}

TEST(RequestNormalisation, ToolMocksAndStreamFlags) {
  const ToolMocks mocks = {{"weather", *json::parse(R"({"t":21,"sky":"clear"})")}};
  json::Value chat = *json::parse(
      R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"weather"}},{"id":"c2","function":{"name":"other"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"long"}]},{"role":"tool","tool_call_id":"c2","content":"keep"},)"
      R"({"role":"tool","tool_call_id":"c9","content":"keep"}]})");
  // A tool message carries just a call id, so the name comes from the assistant's call with that
  // id: c1 leads to "weather" and is replaced, c2 to "other", which has no mock, and c9 to no
  // call. The replacement is a string even where the content was a list of parts.
  apply_mocks(chat, mocks);
  const auto& msgs = chat.get("messages")->as_array();
  EXPECT_EQ(msgs[1].get("content")->as_string(), R"({"sky":"clear","t":21})");
  EXPECT_EQ(msgs[2].get("content")->as_string(), "keep");
  EXPECT_EQ(msgs[3].get("content")->as_string(), "keep");

  // The tool result stands before the call it answers, so the lookup of the name mustn't depend on
  // the call having come first.
  json::Value anthropic = *json::parse(
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"u","content":[{"type":"text","text":"x"}],"is_error":false}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"u","name":"weather"}]}]})");
  apply_anthropic_mocks(anthropic, {{"weather", json::Value("sunny")}});
  const json::Value& block = anthropic.get("messages")->as_array()[0].get("content")->as_array()[0];
  EXPECT_EQ(block.get("content")->as_string(), "\"sunny\"");
  // Checks that the member is still there, not that it's true: get returns a pointer, and the
  // value in the request is false. Mocking replaces the content and leaves the block's other
  // members alone.
  EXPECT_TRUE(block.get("is_error"));

  json::Value asked = *json::parse(R"({"stream":true,"stream_options":{"include_usage":true}})");
  // Reading the options also removes them from the request, which is why the object is empty
  // afterwards.
  const StreamAsk ask = take_stream_options(asked);
  EXPECT_TRUE(ask.stream && ask.include_usage);
  EXPECT_EQ(json::write(asked), "{}");
  // The text "true" is not the boolean, so it doesn't ask for a stream, but both members are
  // removed all the same.
  json::Value plain = *json::parse(R"({"stream":"true","stream_options":{}})");
  EXPECT_FALSE(take_stream_flag(plain));
  EXPECT_EQ(json::write(plain), "{}");
  // A body that isn't an object has no flag to take and must come through unchanged.
  json::Value array = *json::parse(R"([1])");
  EXPECT_FALSE(take_stream_flag(array));
  EXPECT_EQ(json::write(array), "[1]");
}

}  // namespace
}  // namespace vs::harness
