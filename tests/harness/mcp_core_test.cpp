// MCP records and call matching: the readers and writers of the call, event,
// divergence, plan and output records; match_call and json_diff_path with
// their divergence texts; the JSON-RPC messages and the mocked tool result.
#include <gtest/gtest.h>

#include "base/format.h"
#include "harness/cassette.h"
#include "harness/mcp_core.h"
#include "harness/mcp_flight.h"
#include "harness/mcp_stdio.h"
#include "mcp_json.h"

namespace vs::harness::mcp {
namespace {

McpCall call(std::string method, std::string_view params) {
  return McpCall{std::move(method), J(params), J("null"), std::nullopt};
}

TEST(McpRecords, WriteCompactAndReadWithDefaults) {
  McpCall c{"tools/call", J(R"({"z":1,"a":[true]})"), J("null")};
  EXPECT_EQ(to_json(c), R"({"method":"tools/call","params":{"a":[true],"z":1},"result":null})");
  EXPECT_EQ(*call_from_json(R"({"result":null,"method":"m","extra":1})"),
            (McpCall{"m", J("null"), J("null"), std::nullopt}));
  EXPECT_EQ(call_from_json(R"({"method":"m"})").error(), "missing field `result` at line 1 column 14");
  EXPECT_EQ(call_from_json(R"({"method":"m","result":1,"method":"n"})").error().rfind("duplicate field `method`", 0), 0u);
  EXPECT_FALSE(call_from_json(R"({"method":"m","result":1} x)").ok());

  McpServerEvent e{2, "notifications/progress", J(R"({"p":1})"), std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(e), R"({"after":2,"method":"notifications/progress","params":{"p":1}})");
  auto back = event_from_json(R"({"after":0,"method":"x","id":null,"answer":7})");
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->id.has_value());
  EXPECT_EQ(*back->answer, J("7"));
  EXPECT_TRUE(back->params.is_null());
  EXPECT_FALSE(back->during.has_value());  // a lane recorded before calls owned their notifications
  e.during = 1;
  EXPECT_EQ(to_json(e), R"({"after":2,"method":"notifications/progress","params":{"p":1},"during":1})");
  EXPECT_EQ(*event_from_json(to_json(e)), e);

  EXPECT_EQ(to_json(McpDivergence{3, "d"}), R"({"index":3,"detail":"d"})");
  EXPECT_FALSE(divergence_from_json(R"({"index":-1,"detail":"d"})").ok());
}

TEST(McpRecords, PlanAndOutputFiles) {
  auto plan = plan_from_json(R"({"mode":"replay"})");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->command, "");
  EXPECT_TRUE(plan->mocks.empty() && plan->calls.empty() && plan->events.empty());
  EXPECT_EQ(plan_from_json("{}").error(), "missing field `mode` at line 1 column 2");
  McpPlan p{"record", "srv --x", {{"t", J(R"("ok")")}}, {}, {}};
  EXPECT_EQ(to_json(p), R"({"mode":"record","command":"srv --x","mocks":{"t":"ok"},"calls":[]})");
  EXPECT_EQ(*plan_from_json(to_json(p)), p);

  EXPECT_EQ(to_json(McpOut{}), "{}");
  McpOut replayed;
  replayed.served = 0;
  EXPECT_EQ(to_json(replayed), R"({"served":0})");
  replayed.divergence = McpDivergence{0, "x"};
  EXPECT_EQ(*out_from_json(to_json(replayed)), replayed);
  auto nulls = out_from_json(R"({"error":null,"served":null,"divergence":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls, McpOut{});
}

TEST(McpMatching, InitializeComparesOnlyTheProtocolVersion) {
  McpCall rec = call("initialize", R"({"protocolVersion":"2025-03-26","clientInfo":{"name":"a"}})");
  EXPECT_EQ(match_call(rec, "initialize", J(R"({"protocolVersion":"2025-03-26","capabilities":{}})")), std::nullopt);
  EXPECT_EQ(match_call(call("initialize", "null"), "initialize", std::nullopt), std::nullopt);
  EXPECT_EQ(*match_call(rec, "initialize", J(R"({"protocolVersion":"2024-11-05"})")),
            R"(initialize protocolVersion changed: recorded "2025-03-26", replayed "2024-11-05")");
  EXPECT_EQ(*match_call(rec, "initialize", J("{}")),
            R"(initialize protocolVersion changed: recorded "2025-03-26", replayed absent)");
  EXPECT_EQ(*match_call(rec, "ping", std::nullopt), "method changed: recorded `initialize`, replayed `ping`");
}

TEST(McpMatching, ToolCallsCompareNameThenArguments) {
  McpCall rec = call("tools/call", R"({"name":"read","arguments":{"path":"/a","n":[1,2]}})");
  EXPECT_EQ(*match_call(rec, "tools/call", J(R"({"name":"write","arguments":{}})")),
            "tools/call name changed: recorded `read`, replayed `write`");
  EXPECT_EQ(*match_call(call("tools/call", R"({"name":5})"), "tools/call", J(R"({"name":"x"})")),
            "tools/call name changed: recorded absent, replayed `x`");
  EXPECT_EQ(*match_call(rec, "tools/call", J(R"({"name":"read","arguments":{"path":"/b","n":[1,2]}})")),
            R"(arguments.path changed: recorded "/a", replayed "/b")");
  EXPECT_EQ(*match_call(rec, "tools/call", J(R"({"name":"read","arguments":{"n":[1,2]}})")),
            "arguments.path missing: recorded present, replayed absent");
  // Other members of the params are not compared.
  EXPECT_EQ(match_call(rec, "tools/call", J(R"({"name":"read","_meta":1,"arguments":{"path":"/a","n":[1,2]}})")),
            std::nullopt);
  EXPECT_EQ(match_call(call("tools/list", "null"), "tools/list", std::nullopt), std::nullopt);
}

// A replay holds calls made one after another in their recorded order, and
// calls that were in flight together by their content, whatever order they
// come in; order still holds between two calls that did not overlap, even
// when both overlapped a third.
TEST(McpMatching, CallsInFlightTogetherMatchByContentAndTheRestInOrder) {
  auto read = [](std::string_view uri, std::vector<uint64_t> overlaps = {}) {
    McpCall c = call("resources/read", fmt(R"({{"uri":"{}"}})", {uri}));
    c.overlaps = std::move(overlaps);
    return c;
  };
  // 0: a long read of a; 1: b, sent while a was in flight and answered
  // before 2: c, also sent while a was in flight; then 3: d, alone.
  const std::vector<McpCall> lane = {read("a"), read("b", {0}), read("c", {0}), read("d")};
  struct Case {
    std::string name;
    std::vector<McpCall> lane;
    std::vector<std::string> requests;  // uris, in the order they come
    std::vector<uint64_t> taken;        // the recorded call each matching request took
    std::optional<McpDivergence> divergence;  // of the request after them
  };
  const std::vector<Case> cases = {
      {"in recorded order", lane, {"a", "b", "c", "d"}, {0, 1, 2, 3}, std::nullopt},
      {"a answered last", lane, {"b", "c", "a", "d"}, {1, 2, 0, 3}, std::nullopt},
      {"b before a", lane, {"b", "a", "c", "d"}, {1, 0, 2, 3}, std::nullopt},
      {"c before b did not overlap", lane, {"c"}, {},
       McpDivergence{0, R"(params.uri changed: recorded "a", replayed "c")"}},
      {"d waits for the calls before it", lane, {"b", "d"}, {1},
       McpDivergence{0, R"(params.uri changed: recorded "a", replayed "d")"}},
      {"a changed call matches no call it may be", lane, {"b", "x"}, {1},
       McpDivergence{0, R"(params.uri changed: recorded "a", replayed "x")"}},
      {"one call too many", lane, {"b", "a", "c", "d", "d"}, {1, 0, 2, 3},
       McpDivergence{4, "the agent made more MCP calls than the recording has (4 recorded)"}},
      // A lane recorded without overlaps replays strictly in order.
      {"a lane without overlaps", {read("a"), read("b")}, {"b"}, {},
       McpDivergence{0, R"(params.uri changed: recorded "a", replayed "b")"}},
  };
  for (const Case& c : cases) {
    CallMatcher matcher(c.lane);
    std::vector<uint64_t> taken;
    std::optional<McpDivergence> divergence;
    for (const std::string& uri : c.requests) {
      auto r = matcher.take("resources/read", J(fmt(R"({{"uri":"{}"}})", {uri})));
      if (!r.ok()) {
        divergence = r.error();
        break;
      }
      taken.push_back(*r);
    }
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(divergence, c.divergence) << c.name;
    EXPECT_EQ(matcher.served(), c.taken.size()) << c.name;
  }
  // The overlaps are written only when there are some, and read back.
  McpCall b = read("b", {0});
  EXPECT_EQ(to_json(b), R"({"method":"resources/read","params":{"uri":"b"},"result":null,"overlaps":[0]})");
  EXPECT_EQ(*call_from_json(to_json(b)), b);
}

// A request is in flight from its arrival until its landing: one that
// arrived before another landed was beside it, however close the two
// moments; one that arrived after was not. One that will never be
// answered is in flight no more.
TEST(McpFlight, InFlightFromArrivalUntilTheAnswerIsWritten) {
  FlightLog log;
  const FlightLog::Moment read_0 = log.now();
  const FlightLog::Moment read_1 = log.now();  // read with 0, before any answer
  EXPECT_EQ(log.take_off(0, read_0), std::vector<uint64_t>{});
  log.land(0);
  EXPECT_EQ(log.take_off(1, read_1), std::vector<uint64_t>{0});
  log.land(1);
  EXPECT_EQ(log.flying(), 0u);
  // Read after both answers were written: beside neither.
  EXPECT_EQ(log.take_off(2, log.now()), std::vector<uint64_t>{});
  EXPECT_EQ(log.take_off(3, log.now()), std::vector<uint64_t>{2});
  EXPECT_EQ(log.flying(), 2u);
  log.forget(2);
  log.land(3);
  log.land(3);  // a second landing keeps the first
  EXPECT_EQ(log.take_off(4), std::vector<uint64_t>{});
  EXPECT_EQ(log.take_off(5), std::vector<uint64_t>{4});
  EXPECT_EQ(log.flying(), 2u);
}

TEST(McpMatching, DiffPaths) {
  struct Case {
    const char* recorded;
    const char* replayed;
    const char* want;
  } cases[] = {
      {R"({"l":[1,2]})", R"({"l":[1,3]})", "params.l[1] changed: recorded 2, replayed 3"},
      {R"({"l":[1]})", R"({"l":[1,2]})", "params.l length changed: recorded 1, replayed 2"},
      {R"({"b":1,"a":1})", R"({"b":2,"a":2})", "params.a changed: recorded 1, replayed 2"},
      {R"({"a":1,"B":1})", R"({"a":2,"B":2})", "params.B changed: recorded 1, replayed 2"},
      {R"({})", R"({"new":1})", "params.new added: recorded absent, replayed present"},
      {"1", "1.0", "params changed: recorded 1, replayed 1.0"},
      {R"({"a.b":1})", R"({"a.b":"1"})", R"(params.a.b changed: recorded 1, replayed "1")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_diff_path(J(c.recorded), J(c.replayed), "params").value_or("<none>"), c.want) << c.recorded;
  }
}

TEST(McpMatching, AbbreviatesLongValuesByCharacters) {
  std::string s158(158, 'x');  // compact JSON of the string: 160 characters
  std::string s159(159, 'x');  // 161 characters
  EXPECT_EQ(*json_diff_path(J("1"), json::Value(s158), "p"), "p changed: recorded 1, replayed \"" + s158 + "\"");
  EXPECT_EQ(*json_diff_path(J("1"), json::Value(s159), "p"),
            "p changed: recorded 1, replayed \"" + s159 + "...");
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(abbreviate(wide), wide.substr(0, 320) + "...");
  // Values that share their first 160 characters show where they differ.
  const std::string head(200, 'x');
  EXPECT_EQ(*json_diff_path(json::Value(head + "old tail"), json::Value(head + "new tail"), "p"),
            "p changed: recorded ...old tail\", replayed ...new tail\"");
}

TEST(McpMessages, EnvelopesAndMockResults) {
  EXPECT_EQ(json::write(result_envelope(J("1"), J(R"({"a":1})"))), R"({"id":1,"jsonrpc":"2.0","result":{"a":1}})");
  EXPECT_EQ(json::write(error_envelope(J(R"("x")"), "boom")),
            R"({"error":{"code":-32000,"message":"boom"},"id":"x","jsonrpc":"2.0"})");
  // A notification without params has none: clients refuse a null.
  EXPECT_EQ(json::write(notification_envelope("n", J("null"))), R"({"jsonrpc":"2.0","method":"n"})");
  EXPECT_EQ(json::write(notification_envelope("n", J("[]"))), R"({"jsonrpc":"2.0","method":"n","params":[]})");
  EXPECT_EQ(json::write(mock_tool_result(J(R"("ok")"))), R"({"content":[{"text":"ok","type":"text"}],"isError":false})");
  EXPECT_EQ(json::write(mock_tool_result(J(R"({"b":1,"a":"x"})"))),
            R"({"content":[{"text":"{\"a\":\"x\",\"b\":1}","type":"text"}],"isError":false})");
  // A mock that is itself a whole tool result is answered as it is (a tool
  // with an output schema needs its structured content); a value that only
  // looks like one is wrapped.
  for (const std::string whole : {R"({"content":[],"structuredContent":{"entities":[]}})",
                                  R"({"structuredContent":{"n":1}})",
                                  R"({"content":[{"text":"no","type":"text"}],"isError":true})"})
    EXPECT_EQ(json::write(mock_tool_result(J(whole))), json::write(J(whole))) << whole;
  for (const std::string plain : {R"({"content":"a document"})", R"({"content":[],"author":"x"})",
                                  R"({"isError":false})", R"({"structuredContent":[1]})"})
    EXPECT_EQ(json::write(mock_tool_result(J(plain))), R"({"content":[{"text":)" + json::write(json::Value(json::write(J(plain)))) +
                                                          R"(,"type":"text"}],"isError":false})")
        << plain;
}

// A server's response becomes the recorded call, and the recorded call the
// answer both modes write: a result, or the error the server answered with.
TEST(McpMessages, ResponsesRecordedAndAnsweredAsTheyCame) {
  struct Case {
    std::string response, stored, answer;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})", R"({"method":"m","params":null,"result":{"a":1}})",
       R"({"id":"q","jsonrpc":"2.0","result":{"a":1}})"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})",
       R"({"method":"m","params":null,"result":null,"error":{"code":-32601,"message":"no"}})",
       R"({"error":{"code":-32601,"message":"no"},"id":"q","jsonrpc":"2.0"})"},
      {R"({"id":7,"result":null,"error":{"code":1}})", R"({"method":"m","params":null,"result":null})",
       R"({"id":"q","jsonrpc":"2.0","result":null})"},
      {R"({"id":7})", R"({"method":"m","params":null,"result":null})", R"({"id":"q","jsonrpc":"2.0","result":null})"},
      {R"([1])", R"({"method":"m","params":null,"result":null})", R"({"id":"q","jsonrpc":"2.0","result":null})"},
  };
  for (const Case& c : cases) {
    const McpCall call = call_answered("m", J("null"), J(c.response));
    EXPECT_EQ(to_json(call), c.stored) << c.response;
    EXPECT_EQ(*call_from_json(c.stored), call) << c.response;
    EXPECT_EQ(json::write(answer_envelope(J(R"("q")"), call)), c.answer) << c.response;
  }
}

TEST(McpNames, ServerNamesUsableAsFileNames) {
  for (std::string_view good : {"files", "my server", "a.b-c_d"}) EXPECT_TRUE(check_server_name(good).ok()) << good;
  for (std::string_view bad : {std::string_view(""), std::string_view("../x"), std::string_view("a/b"),
                               std::string_view("a\\b"), std::string_view(".hidden"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(check_server_name(bad).ok()) << bad;
}

}  // namespace
}  // namespace vs::harness::mcp
