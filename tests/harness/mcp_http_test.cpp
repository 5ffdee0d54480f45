// The HTTP MCP stand-in: recording through the fake HTTP MCP server (JSON
// and event-stream answers, captured notifications, the session id passed
// both ways, mocks, error responses, server-initiated requests, calls that
// get no usable answer, the agent getting the bytes a replay writes),
// replaying the recording (cursor, divergence, events on the GET stream, one
// call too many), the fixed refusals, the read time-out of a silent client,
// and a real server that keeps its event streams open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http.h"
#include "harness/mcp_http.h"
#include "harness/mcp_stdio.h"
#include "mcp_json.h"
#include "trace/leak_scan.h"
#include "support/descriptors.h"
#include "support/fake_mcp_http.h"
#include "support/threads.h"

namespace vs::harness::mcp {
namespace {

http::Response post_mcp(const McpHttpServer& s, const std::string& body,
                    std::vector<http::Header> headers = {}, const std::string& path = "/mcp") {
  http::Request r;
  r.method = "POST";
  r.url = "http://" + s.addr() + path;
  r.headers = std::move(headers);
  r.headers.push_back({"content-type", "application/json"});
  r.body = body;
  r.total_timeout = std::chrono::seconds(20);
  auto answer = http::send(r);
  EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
  return answer.ok() ? *answer : http::Response{};
}

// A loopback connection to the stand-in with five-second read and write
// time-outs; -1 when it cannot be made.
int connect_timed(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The request line and head of the agent's own GET of the event stream.
std::string own_get(uint16_t port) { return "GET /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"; }

bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What arrives on `fd` until `until` has come, the stream ends or a read
// times out.
std::string read_until(int fd, std::string_view until) {
  std::string got;
  char buf[1024];
  while (got.find(until) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::optional<std::string> session_of(const http::Response& r) {
  auto v = r.header_values("mcp-session-id");
  if (v.empty()) return std::nullopt;
  return v.front();
}

// What the agent gets for the fake's echo call (id 2): the real server's
// two progress notifications, then the answer, each a frame of its own as
// the stand-in writes it.
const std::string kEchoStream =
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"p\":1}}\n\n"
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"p\":2}}\n\n"
    "event: message\ndata: {\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"echoed\",\"type\":\"text\"}]}}\n\n";

TEST(McpHttpRecord, RecordsThroughTheRealServerAndReplays) {
  test::FakeMcpHttp real;
  auto s = McpHttpServer::record(real.url() + "//", {{"mocked", J(R"("ok")")}}, 0);
  ASSERT_TRUE(s.ok()) << s.error().text();
  McpHttpServer& rec = **s;

  auto init = post_mcp(rec, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"v1"}})");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.body, R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"v1"}})");  // written again, compact
  EXPECT_EQ(session_of(init), "sess-42");

  EXPECT_EQ(post_mcp(rec, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  // The call's notifications reach the agent ahead of its answer.
  auto echo = post_mcp(rec, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
                   {{"mcp-session-id", "sess-42"},
                    {"authorization", "Bearer t"},
                    {"MCP-Protocol-Version", "2025-06-18"},
                    {"x-other", "dropped"}});
  EXPECT_EQ(echo.header_values("content-type"), std::vector<std::string>{"text/event-stream"});
  EXPECT_EQ(echo.body, kEchoStream);
  auto mocked = post_mcp(rec, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"mocked"}})");
  EXPECT_EQ(mocked.body,
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}],"isError":false}})");
  auto fail = post_mcp(rec, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail"}})");
  EXPECT_EQ(fail.status, 200);
  EXPECT_EQ(fail.body, R"({"error":{"code":-32603,"message":"broken"},"id":4,"jsonrpc":"2.0"})");

  // The real server saw the agent's session, credential and protocol
  // version, nothing else of its headers, and never the mocked call.
  auto seen = real.server().requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/mcp");
  EXPECT_EQ(seen[2].header("mcp-session-id"), "sess-42");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[2].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(seen[2].header("x-other"), std::nullopt);
  EXPECT_EQ(seen[2].header("accept"), "application/json, text/event-stream");

  auto calls = rec.captured();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].result, J(R"({"content":[{"type":"text","text":"echoed"}]})"));
  EXPECT_EQ(calls[2].result, J(R"({"content":[{"text":"ok","type":"text"}],"isError":false})"));
  EXPECT_TRUE(calls[3].result.is_null());
  EXPECT_EQ(calls[3].error, J(R"({"code":-32603,"message":"broken"})"));
  auto events = rec.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (McpServerEvent{1, "notifications/progress", J(R"({"p":1})"), std::nullopt, std::nullopt, 1}));
  EXPECT_EQ(events[1].params, J(R"({"p":2})"));  // two data lines joined
  EXPECT_FALSE(rec.log().error.has_value());
  // The agent sent each request only once it had the answer to the one
  // before: the lane holds its calls and events, none in flight beside
  // another.
  EXPECT_EQ(to_json(McpOut{calls, events, std::nullopt, std::nullopt, std::nullopt}),
            R"({"calls":[{"method":"initialize","params":{"protocolVersion":"v1"},"result":{"protocolVersion":"v1"}},)"
            R"({"method":"tools/call","params":{"arguments":{},"name":"echo"},)"
            R"("result":{"content":[{"text":"echoed","type":"text"}]}},)"
            R"({"method":"tools/call","params":{"name":"mocked"},)"
            R"("result":{"content":[{"text":"ok","type":"text"}],"isError":false}},)"
            R"({"method":"tools/call","params":{"name":"fail"},"result":null,)"
            R"("error":{"code":-32603,"message":"broken"}}],)"
            R"("events":[{"after":1,"method":"notifications/progress","params":{"p":1},"during":1},)"
            R"({"after":1,"method":"notifications/progress","params":{"p":2},"during":1}]})");

  // Replay: the same conversation is answered from the lane with the bytes
  // the recording gave, the server's error as that error; one call too many
  // diverges and freezes the replay.
  auto r = McpHttpServer::spawn(McpHttpReplay{{calls[0], calls[1], calls[3]}, events}, {}, 0);
  ASSERT_TRUE(r.ok());
  McpHttpServer& rep = **r;
  auto again = post_mcp(rep, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"v1"}})");
  EXPECT_EQ(again.body, R"({"id":"a","jsonrpc":"2.0","result":{"protocolVersion":"v1"}})");
  EXPECT_EQ(session_of(again), "vornstead-replay");
  EXPECT_EQ(post_mcp(rep, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})").body,
            echo.body);
  EXPECT_EQ(post_mcp(rep, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail"}})").body, fail.body);
  auto extra = post_mcp(rep, R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
  EXPECT_EQ(extra.body,
            R"x({"error":{"code":-32000,"message":"the agent made more MCP calls than the recording has (3 recorded)"},"id":9,"jsonrpc":"2.0"})x");
  auto after = post_mcp(rep, R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{"protocolVersion":"v1"}})");
  EXPECT_EQ(after.body,
            R"({"error":{"code":-32000,"message":"vornstead: MCP replay already diverged"},"id":10,"jsonrpc":"2.0"})");
  auto log = rep.log();
  EXPECT_EQ(log.served, 3u);
  ASSERT_TRUE(log.divergence.has_value());
  EXPECT_EQ(log.divergence->index, 3u);
}

// The real server's push stream reaches the agent as a replay of the
// recording writes it: each notification as "event: message" with its
// envelope, nothing of its comments.
TEST(McpHttpRecord, ServerPushStreamIsPassedOnAsReplayWritesItAndItsNotificationsCaptured) {
  test::FakeMcpHttp real;
  auto s = McpHttpServer::record(real.url(), {}, 0);
  ASSERT_TRUE(s.ok());
  post_mcp(**s, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  http::Request get;
  get.url = "http://" + (*s)->addr() + "/mcp";
  get.headers = {{"mcp-session-id", "sess-42"}, {"mcp-protocol-version", "2025-06-18"}};
  get.total_timeout = std::chrono::seconds(20);
  auto answer = http::send(get);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->header_values("content-type"), std::vector<std::string>{"text/event-stream"});
  EXPECT_EQ(answer->body,
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
            "\"params\":{\"level\":\"info\"}}\n\n");
  auto seen = real.server().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("mcp-session-id"), "sess-42");
  EXPECT_EQ(seen[1].header("accept"), "text/event-stream");
  EXPECT_EQ(seen[1].header("mcp-protocol-version"), "2025-06-18");
  auto events = (*s)->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].after, 1u);
  EXPECT_EQ(events[0].method, "notifications/message");
}

// The real server answers inside an event stream it keeps open well past
// the exchange limit: the answer is relayed once its frame has come, and
// the GET stream reaches the agent while it is still open.
TEST(McpHttpRecord, StreamsKeptOpenAreReadAsTheyCome) {
  test::FakeMcpHttp real(std::chrono::seconds(60));
  McpHttpLimits limits;
  limits.forward_total = std::chrono::seconds(15);
  auto s = McpHttpServer::spawn(McpHttpRecord{real.url()}, {}, 0, limits);
  ASSERT_TRUE(s.ok());
  auto echo = post_mcp(**s, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  EXPECT_EQ(echo.body, kEchoStream);
  EXPECT_EQ((*s)->events().size(), 2u);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((*s)->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string get = own_get((*s)->port());
  ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string frame = "\"params\":{\"level\":\"info\"}}\n\n";
  std::string got;
  char buf[1024];
  while (got.find(frame) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("\r\n\r\nevent: message\ndata: "), std::string::npos) << got;
  ASSERT_NE(got.find(frame), std::string::npos) << got;
  std::vector<McpServerEvent> events;
  for (int i = 0; i < 500 && events.size() < 3; ++i) {
    events = (*s)->events();
    if (events.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].method, "notifications/message");
  EXPECT_EQ(events[2].after, 1u);
  ::close(fd);
}

// Two POSTs the agent sends at once (the real server answers the first only
// once the stand-in has read the second) are recorded as in flight
// together, and a replay serves them in either order, each from its own
// recorded call; the call sent after both were answered keeps its place
// behind them.
TEST(McpHttpRecord, CallsInFlightTogetherReplayInEitherOrder) {
  std::atomic<McpHttpServer*> stand_in{nullptr};
  std::atomic<bool> held{false};
  test::HttpServer real([&](const test::RecordedRequest& req) {
    auto msg = json::parse(req.body);
    const json::Value* id = msg.ok() ? msg->get("id") : nullptr;
    const json::Value* params = id ? msg->get("params") : nullptr;
    const json::Value* uri = params ? params->get("uri") : nullptr;
    if (!uri) return test::Reply::make(200, R"({"jsonrpc":"2.0","id":)" + json::write(id ? *id : J("null")) + R"(,"result":{}})");
    // The first read is answered once the other has reached the stand-in.
    if (!held.exchange(true))
      for (int i = 0; i < 1000 && (stand_in.load() == nullptr || stand_in.load()->in_flight() < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test::Reply::make(200, R"({"jsonrpc":"2.0","id":)" + json::write(*id) +
                                      R"(,"result":{"contents":[{"uri":)" + json::write(*uri) + "}]}}");
  });
  auto s = McpHttpServer::record(real.url("/mcp"), {}, 0);
  ASSERT_TRUE(s.ok());
  stand_in.store(s->get());
  auto read = [&](const McpHttpServer& to, int id, const std::string& uri) {
    return post_mcp(to, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                            R"(,"method":"resources/read","params":{"uri":")" + uri + R"("}})")
        .body;
  };
  auto answer = [](int id, const std::string& uri) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"contents":[{"uri":")" + uri + R"("}]}})";
  };
  {
    std::thread other([&] { EXPECT_EQ(read(**s, 2, "b"), answer(2, "b")); });
    EXPECT_EQ(read(**s, 1, "a"), answer(1, "a"));
    other.join();
  }
  // Sent once both answers were in: in flight beside neither.
  EXPECT_EQ(post_mcp(**s, R"({"jsonrpc":"2.0","id":3,"method":"ping"})").status, 200);
  EXPECT_EQ((*s)->in_flight(), 0u);
  const std::vector<McpCall> lane = (*s)->captured();
  ASSERT_EQ(lane.size(), 3u);
  EXPECT_EQ(lane[0].overlaps, std::vector<uint64_t>{});
  EXPECT_EQ(lane[1].overlaps, std::vector<uint64_t>{0});
  EXPECT_EQ(lane[2].overlaps, std::vector<uint64_t>{});

  McpHttpLimits quick;
  quick.reorder_wait = std::chrono::milliseconds(50);
  for (const bool b_first : {false, true}) {
    auto r = McpHttpServer::spawn(McpHttpReplay{lane, {}}, {}, 0, quick);
    ASSERT_TRUE(r.ok());
    const std::string first = b_first ? "b" : "a";
    const std::string second = b_first ? "a" : "b";
    EXPECT_EQ(read(**r, 7, first), answer(7, first));
    EXPECT_EQ(read(**r, 8, second), answer(8, second));
    EXPECT_EQ(post_mcp(**r, R"({"jsonrpc":"2.0","id":9,"method":"ping"})").body, R"({"id":9,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ((*r)->log().served, 3u);
    EXPECT_FALSE((*r)->log().divergence.has_value()) << (*r)->log().divergence->detail;
  }
  auto r = McpHttpServer::spawn(McpHttpReplay{lane, {}}, {}, 0, quick);
  ASSERT_TRUE(r.ok());
  (void)post_mcp(**r, R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ((*r)->log().divergence, (McpDivergence{0, "method changed: recorded `resources/read`, replayed `ping`"}));
}

// Requests an agent sends together on two connections may reach the
// stand-in in another order than while recording, where the first was
// answered before the second was read: a request that matches a recorded
// call further on waits for the calls before it to be taken, and is then
// served in its place. Alone, it diverges once the wait is over.
TEST(McpHttpReplay, ARequestThatCameEarlyWaitsForTheCallsBeforeIt) {
  auto read = [](std::string_view uri) {
    return McpCall{"resources/read", J(fmt(R"({{"uri":"{}"}})", {uri})),
                   J(fmt(R"({{"contents":[{{"uri":"{}"}}]}})", {uri})), std::nullopt};
  };
  auto post_read = [](const McpHttpServer& to, int id, std::string_view uri) {
    return post_mcp(to, fmt(R"({{"jsonrpc":"2.0","id":{},"method":"resources/read","params":{{"uri":"{}"}}}})",
                            {std::to_string(id), uri}))
        .body;
  };
  auto answer = [](int id, std::string_view uri) {
    return fmt(R"({{"id":{},"jsonrpc":"2.0","result":{{"contents":[{{"uri":"{}"}}]}}}})", {std::to_string(id), uri});
  };
  const std::vector<McpCall> lane = {read("a"), read("b"), read("c")};
  McpHttpLimits patient;
  patient.reorder_wait = std::chrono::seconds(60);
  auto r = McpHttpServer::spawn(McpHttpReplay{lane, {}}, {}, 0, patient);
  ASSERT_TRUE(r.ok());
  std::thread early([&] { EXPECT_EQ(post_read(**r, 2, "b"), answer(2, "b")); });
  for (int i = 0; i < 1000 && (*r)->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*r)->waiting(), 1u);
  EXPECT_EQ((*r)->log().served, 0u);
  EXPECT_EQ(post_read(**r, 1, "a"), answer(1, "a"));
  early.join();
  EXPECT_EQ(post_read(**r, 3, "c"), answer(3, "c"));
  EXPECT_EQ((*r)->log().served, 3u);
  EXPECT_FALSE((*r)->log().divergence.has_value()) << (*r)->log().divergence->detail;
  EXPECT_EQ((*r)->waiting(), 0u);

  McpHttpLimits quick;
  quick.reorder_wait = std::chrono::milliseconds(50);
  auto alone = McpHttpServer::spawn(McpHttpReplay{lane, {}}, {}, 0, quick);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(post_read(**alone, 2, "b"),
            R"({"error":{"code":-32000,"message":"params.uri changed: recorded \"a\", replayed \"b\""},"id":2,)"
            R"("jsonrpc":"2.0"})");
  EXPECT_EQ((*alone)->log().divergence, (McpDivergence{0, R"(params.uri changed: recorded "a", replayed "b")"}));
  EXPECT_EQ((*alone)->log().served, 0u);
}

TEST(McpHttpRecord, ServerInitiatedRequestIsRefusedAndLogged) {
  test::FakeMcpHttp real;
  auto s = McpHttpServer::record(real.url(), {}, 0);
  ASSERT_TRUE(s.ok());
  auto ask = post_mcp(**s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask"}})");
  const std::string text =
      "the real MCP server sent a server-initiated request (`roots/list`) mid-response; recording "
      "server-initiated traffic is v3.4";
  EXPECT_EQ(ask.body, R"({"error":{"code":-32000,"message":")" + text + R"("},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ((*s)->log().error, text);
  EXPECT_TRUE((*s)->captured().empty());
}

// A call the real server does not answer usably is answered with a
// JSON-RPC error and spoils the recording: its lane would lack the call.
TEST(McpHttpRecord, ACallWithoutAnUsableAnswerFailsTheRecording) {
  test::HttpServer real([](const test::RecordedRequest& req) {
    if (req.body.find("slow") != std::string::npos) {
      test::Reply late = test::Reply::make(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
      late.delay = std::chrono::milliseconds(1500);
      return late;
    }
    return test::Reply::make(502, "<html>bad gateway</html>", {}, "text/html");
  });
  struct Case {
    std::string name, url, method, error;
  };
  const std::vector<Case> cases = {
      {"unreachable", "http://127.0.0.1:1/mcp", "ping", "the real MCP server call failed: "},
      {"no JSON", real.url("/mcp"), "ping", "the real MCP server call failed: real server returned non-JSON: "},
      {"too slow", real.url("/mcp"), "slow", "the real MCP server call failed: "},
  };
  for (const Case& c : cases) {
    McpHttpLimits limits;
    limits.forward_total = std::chrono::milliseconds(500);
    auto s = McpHttpServer::spawn(McpHttpRecord{c.url}, {}, 0, limits);
    ASSERT_TRUE(s.ok());
    auto r = post_mcp(**s, R"({"jsonrpc":"2.0","id":1,"method":")" + c.method + R"("})");
    EXPECT_EQ(r.body.rfind(R"({"error":{"code":-32000,"message":")" + c.error, 0), 0u) << c.name << r.body;
    EXPECT_TRUE((*s)->captured().empty()) << c.name;
    const auto error = (*s)->log().error;
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->rfind(c.error, 0), 0u) << c.name << *error;
    EXPECT_NE(r.body.find(*error), std::string::npos) << c.name;
  }
}

TEST(McpHttpReplay, EventsOnTheStreamAndFixedRefusals) {
  McpHttpReplay lane;
  lane.calls = {McpCall{"ping", J("null"), J("{}"), std::nullopt}};
  // The first event belongs to call 0: it goes out with that call's answer,
  // never on the stream.
  lane.events = {McpServerEvent{0, "notifications/progress", J("{}"), std::nullopt, std::nullopt, 0},
                 McpServerEvent{0, "notifications/ready", J("null"), std::nullopt, std::nullopt}};
  auto s = McpHttpServer::spawn(lane, {}, 0);
  ASSERT_TRUE(s.ok());
  McpHttpServer& rep = **s;

  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  } cases[] = {
      {"PUT", "/mcp", "", 405, R"({"error":"method not allowed"})"},
      {"POST", "/other", "{}", 404, R"({"error":"only the /mcp endpoint is served"})"},
      {"DELETE", "/x/mcp?y=1", "", 200, ""},
      {"POST", "/mcp", "{nope", 400, ""},
      {"POST", "/mcp", "[1]", 400,
       R"({"error":{"message":"JSON-RPC batch requests (a top-level array) are not recorded in v3.2; send one request per POST","type":"vornstead_mcp"}})"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.url = "http://" + rep.addr() + c.path;
    r.body = c.body;
    if (c.method == "POST") r.headers.push_back({"content-type", "application/json"});
    r.total_timeout = std::chrono::seconds(10);
    auto a = http::send(r);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.path;
    if (!c.want.empty()) {
      EXPECT_EQ(a->body, c.want);
    }
    if (c.body == "{nope") {
      EXPECT_EQ(a->body.rfind(R"({"error":{"message":"request is not JSON: )", 0), 0u);
    }
  }

  // The stream: a due event goes out at once; a second stream is refused
  // while the first is open.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(rep.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string get = own_get(rep.port());
  ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  std::string got;
  const std::string want =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\nconnection: close\r\n\r\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/ready\"}\n\n";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  while (got.size() < want.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want);
  http::Request second;
  second.url = "http://" + rep.addr() + "/mcp";
  second.total_timeout = std::chrono::seconds(10);
  auto busy = http::send(second);
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, R"({"error":"a server-push SSE stream is already open"})");
  ::close(fd);
}

// The recording holds the run's secrets masked: a live call is masked the
// same way before it is held against it.
TEST(McpHttpReplay, TheLiveCallIsMaskedBeforeItIsCompared) {
  trace::SecretSet secrets;
  secrets.add("tok-71c2e9");
  McpHttpReplay lane;
  lane.calls = {McpCall{"tools/call", J(R"({"name":"note","arguments":{"text":"keep <masked>"}})"), J("{}"),
                        std::nullopt}};
  lane.secrets = &secrets;
  auto s = McpHttpServer::spawn(lane, {}, 0);
  ASSERT_TRUE(s.ok());
  auto a = post_mcp(**s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"note","arguments":{"text":"keep tok-71c2e9"}}})");
  EXPECT_EQ(a.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ((*s)->log().served, 1u);
  EXPECT_FALSE((*s)->log().divergence);
}

// A request that is not the agent's own (a page's no-cors POST, a host name
// rebound to 127.0.0.1, another program) is refused and never reaches the
// real server; the agent's own request is passed on.
TEST(McpHttpRecord, AnswersOnlyItsOwnCaller) {
  test::FakeMcpHttp real;
  auto s = McpHttpServer::record(real.url(), {}, 0);
  ASSERT_TRUE(s.ok());
  const std::string p = std::to_string((*s)->port());
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{}}})";
  auto request = [&](const std::string& method, const std::string& fields) {
    return method + " /mcp HTTP/1.1\r\n" + fields + "content-length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
  };
  const std::string json = "content-type: application/json\r\n";
  const std::string refused[] = {
      request("POST", "host: rebound.example:" + p + "\r\n" + json),
      request("POST", json),
      request("GET", "host: rebound.example:" + p + "\r\n"),
      request("POST", "host: 127.0.0.1:" + p + "\r\norigin: https://page.example\r\n" + json),
      request("GET", "host: 127.0.0.1:" + p + "\r\norigin: null\r\n"),
      request("POST", "host: 127.0.0.1:" + p + "\r\ncontent-type: text/plain;charset=UTF-8\r\n"),
      request("POST", "host: 127.0.0.1:" + p + "\r\ncontent-type: application/x-www-form-urlencoded\r\n"),
  };
  for (const std::string& bytes : refused) {
    const int fd = connect_timed((*s)->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, bytes));
    const std::string answer = read_until(fd, "}");
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << bytes << "\n" << answer;
    EXPECT_NE(answer.find("\r\nx-should-retry: false\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"error":{"message":"refused: )"), std::string::npos) << answer;
  }
  EXPECT_EQ(real.server().request_count(), 0u);
  EXPECT_TRUE((*s)->captured().empty());
  EXPECT_FALSE((*s)->log().error);

  const int fd = connect_timed((*s)->port());
  ASSERT_TRUE(send_text(fd, request("POST", "host: localhost:" + p + "\r\n" + json)));
  const std::string answer = read_until(fd, "}}");
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(real.server().request_count(), 1u);
  EXPECT_EQ((*s)->captured().size(), 1u);
}

// Idle connections take a thread each only up to the cap: the next one is
// refused at once; a client that trickles its request in is cut off at its
// whole-request deadline; and the agent is served once they are gone.
TEST(McpHttpServer, CapsItsConnectionsAndTheTimeOfARequest) {
  McpHttpLimits limits;
  limits.read_total = std::chrono::seconds(3);
  McpHttpReplay lane;
  lane.calls = {McpCall{"ping", J("null"), J("{}"), std::nullopt}};
  auto s = McpHttpServer::spawn(lane, {}, 0, limits);
  ASSERT_TRUE(s.ok());
  const size_t before = test::thread_count();
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(connect_timed((*s)->port()));
    ASSERT_GE(idle.back(), 0);
  }
  for (int i = 0; i < 500 && test::thread_count() < before + 64; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::thread_count(), before + 64);
  const auto start = std::chrono::steady_clock::now();
  const int excess = connect_timed((*s)->port());
  ASSERT_GE(excess, 0);
  EXPECT_EQ(read_until(excess, "}").rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ::close(excess);
  EXPECT_EQ(test::thread_count(), before + 64);

  for (int fd : idle) ::close(fd);
  for (int i = 0; i < 500 && test::thread_count() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // A client that sends a header line every 100 ms is answered 400 when its
  // whole-request time is up, though it never fell silent.
  const auto trickle_start = std::chrono::steady_clock::now();
  const int slow = connect_timed((*s)->port());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_text(slow, "POST /mcp HTTP/1.1\r\n"));
  std::string got;
  for (int i = 0; i < 80 && got.empty(); ++i) {
    if (!send_text(slow, "x-slow-" + std::to_string(i) + ": 1\r\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[256];
    const ssize_t n = ::recv(slow, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  const auto trickled = std::chrono::steady_clock::now() - trickle_start;
  EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
  EXPECT_GE(trickled, std::chrono::milliseconds(2900));
  EXPECT_LT(trickled, std::chrono::seconds(6));
  ::close(slow);

  // Room again: the agent's call is served.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer.find("\"result\"") == std::string::npos; ++attempt) {
    const int fd = connect_timed((*s)->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string((*s)->port()) +
                                  "\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(ping.size()) + "\r\n\r\n" + ping));
    answer = read_until(fd, "}}");
    ::close(fd);
    if (answer.find("\"result\"") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(answer.find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos) << answer;
}

TEST(McpHttpServer, SilentClientTimesOutAndPortTakenIsNamed) {
  McpHttpLimits limits;
  limits.read_idle = std::chrono::milliseconds(200);
  auto s = McpHttpServer::spawn(McpHttpReplay{}, {}, 0, limits);
  ASSERT_TRUE(s.ok());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((*s)->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the stand-in gives up and answers 400
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  ::close(fd);

  auto taken = McpHttpServer::spawn(McpHttpReplay{}, {}, (*s)->port());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(),
            "port " + std::to_string((*s)->port()) + " is taken - another vornstead run, or the service itself?");
}

// A client that opens the replayed stream and then leaves frees it: when it
// reconnects it is served the stream again (not 409), with the due events
// sent again.
TEST(McpHttpReplay, StreamWhoseClientLeftIsServedAgainOnReconnect) {
  McpHttpReplay lane;
  lane.events = {McpServerEvent{0, "notifications/ready", J("null"), std::nullopt, std::nullopt}};
  auto s = McpHttpServer::spawn(lane, {}, 0);
  ASSERT_TRUE(s.ok());
  const std::string event = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/ready\"}\n\n";
  for (int visit = 0; visit < 3; ++visit) {
    // The stand-in notices a departed client within a few milliseconds; a
    // reconnect that comes sooner may still be refused, so it tries again
    // for up to five seconds.
    std::string got;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < deadline;) {
      const int fd = connect_timed((*s)->port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_text(fd, own_get((*s)->port())));
      got = read_until(fd, event);
      ::close(fd);
      if (got.find(event) != std::string::npos) break;
      EXPECT_EQ(got.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n", 0), 0u) << "visit " << visit;
    EXPECT_NE(got.find(event), std::string::npos) << "visit " << visit << ": " << got;
  }
}

// In a child process, whose descriptor table it fills: a connection that
// waits while the stand-in cannot accept it (EMFILE) is answered once
// descriptors are free again, and the stand-in goes on serving.
TEST(McpHttpServer, ServesAgainAfterRunningOutOfDescriptors) {
  test::expect_child_exits_zero([] {
    McpHttpReplay lane;
    lane.calls = {McpCall{"ping", J("null"), J("{}"), std::nullopt},
                  McpCall{"ping", J("null"), J("{}"), std::nullopt}};
    auto s = McpHttpServer::spawn(lane, {}, 0);
    if (!s.ok()) return 10;
    const int waiting = connect_timed((*s)->port());  // queued by the kernel until accepted
    if (waiting < 0) return 11;
    const std::vector<int> fillers = test::fill_descriptor_table(waiting);
    if (fillers.empty()) return 12;
    // Several accepts fail while the table is full.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string request =
        "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string((*s)->port()) +
        "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
    if (!send_text(waiting, request)) return 13;
    for (int fd : fillers) ::close(fd);
    const std::string want = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    if (read_until(waiting, want).find(want) == std::string::npos) return 14;
    ::close(waiting);
    const int later = connect_timed((*s)->port());
    if (later < 0 || !send_text(later, request)) return 15;
    if (read_until(later, want).find(want) == std::string::npos) return 16;
    ::close(later);
    return 0;
  });
}

// A silent client and a client holding the replayed event stream open:
// destroying the stand-in closes both connections at once and joins their
// threads, rather than leaving them to their read time-out.
TEST(McpHttpServer, DestructionClosesEveryConnectionAndLeavesNoThread) {
  const size_t before = test::thread_count();
  McpHttpReplay lane;
  lane.events = {McpServerEvent{0, "notifications/ready", J("null"), std::nullopt, std::nullopt}};
  auto s = McpHttpServer::spawn(lane, {}, 0);
  ASSERT_TRUE(s.ok());
  const int silent = connect_timed((*s)->port());
  const int stream = connect_timed((*s)->port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(send_text(stream, own_get((*s)->port())));
  EXPECT_NE(read_until(stream, "notifications/ready").find("notifications/ready"), std::string::npos);
  // Both connections have their threads (and the server its own).
  for (int i = 0; i < 500 && test::thread_count() < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  s->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(test::thread_count(), before);
  EXPECT_EQ(read_until(silent, "anything"), "");  // closed, unanswered
  ::close(silent);
  ::close(stream);
}

TEST(McpHttpFrames, Classification) {
  EXPECT_EQ(classify_sse_frame(R"({"id":1.0,"result":{}})", J("1")).kind, SseFrame::Kind::Ignored);
  EXPECT_EQ(classify_sse_frame(R"({"id":1,"result":{}})", J("1")).kind, SseFrame::Kind::Response);
  EXPECT_EQ(classify_sse_frame(R"({"id":1,"result":{}})", std::nullopt).kind, SseFrame::Kind::Ignored);
  EXPECT_EQ(classify_sse_frame("{}", J("1")).kind, SseFrame::Kind::Ignored);
  EXPECT_EQ(classify_sse_frame("not json", J("1")).kind, SseFrame::Kind::Ignored);
  auto n = classify_sse_frame(R"({"method":"n"})", J("1"));
  EXPECT_EQ(n.kind, SseFrame::Kind::Notification);
  EXPECT_TRUE(n.params.is_null());
  EXPECT_EQ(classify_sse_frame(R"({"method":"sampling/createMessage","id":3})", J("1")).refusal,
            "the real MCP server sent a server-initiated request (`sampling/createMessage`) mid-response; recording "
            "server-initiated traffic is v3.4");
}

}  // namespace
}  // namespace vs::harness::mcp
