// The stdio MCP stand-in: replay from a plan (cursor, events, divergence,
// output file) and record against a real server process (the fake stdio
// MCP server script): the agent's lines passed on byte for byte and the
// server's messages handed back as a replay writes them, mocked tools,
// error responses stored and replayed as errors,
// server notifications and server-initiated requests, a server that exits
// early; the command's checks of its environment, name and plan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/fs.h"
#include "harness/mcp_stdio.h"
#include "mcp_json.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace vs::harness::mcp {
namespace {

std::string fake_server() { return "python3 \"" + test::fixtures_dir() + "/../support/fake_mcp_stdio.py\""; }

struct Conversation {
  std::string out;  // what the stand-in wrote to the agent
  Result<void, std::string> outcome = {};
};

using Mode = Result<void, std::string> (*)(const McpPlan&, const std::string&, std::FILE*, std::FILE*);

Conversation converse(Mode mode, const McpPlan& plan, const std::string& out_path, const std::string& input) {
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  std::FILE* out = std::tmpfile();
  Conversation c;
  c.outcome = mode(plan, out_path, in, out);
  std::rewind(out);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) c.out.append(buf, n);
  std::fclose(in);
  std::fclose(out);
  return c;
}

McpOut read_out(const std::string& path) {
  auto text = read_text_file(path);
  EXPECT_TRUE(text.ok()) << path;
  auto out = out_from_json(text.ok() ? *text : "{}");
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? *out : McpOut{};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

McpPlan replay_plan() {
  McpPlan p;
  p.mode = "replay";
  p.calls = {McpCall{"initialize", J(R"({"protocolVersion":"v1"})"), J(R"({"serverInfo":{}})"), std::nullopt},
             McpCall{"tools/call", J(R"({"name":"read","arguments":{"path":"/a"}})"), J(R"({"content":[]})"),
                     std::nullopt}};
  p.events = {McpServerEvent{0, "notifications/ready", J("null"), std::nullopt, std::nullopt},
              McpServerEvent{2, "notifications/progress", J(R"({"p":1})"), J("5"), std::nullopt},
              McpServerEvent{9, "notifications/never", J("null"), std::nullopt, std::nullopt}};
  return p;
}

TEST(McpStdioReplay, AnswersFromThePlanWithEventsAndNotesOneCallTooMany) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/files.out.json";
  const std::string input =
      "\n   \nnot json\n"
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"v1","clientInfo":{"x":1}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"arguments":{"path":"/a"},"name":"read"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";  // last line without its line feed
  auto c = converse(run_replay, replay_plan(), out_path, input);
  ASSERT_TRUE(c.outcome.ok()) << c.outcome.error();
  EXPECT_EQ(c.out,
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/ready\",\"params\":null}\n"
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"serverInfo\":{}}}\n"
            "{\"id\":\"b\",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[]}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"p\":1}}\n"
            "{\"error\":{\"code\":-32000,\"message\":\"the agent made more MCP calls than the recording has (2 "
            "recorded)\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(*read_text_file(out_path),
            R"x({"served":2,"divergence":{"index":2,"detail":"the agent made more MCP calls than the recording has (2 recorded)"}})x");
  EXPECT_TRUE(exists(dir.path() + "/files.out.done"));
  EXPECT_FALSE(exists(out_path + ".tmp"));
}

TEST(McpStdioReplay, FirstDivergenceHoldsAndLaterCallsAreRefused) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  const std::string input =
      R"({"id":1,"method":"initialize","params":{"protocolVersion":"v2"}})"
      "\n"
      R"({"id":2,"method":"initialize","params":{"protocolVersion":"v1"}})"
      "\n";
  auto c = converse(run_replay, replay_plan(), out_path, input);
  ASSERT_TRUE(c.outcome.ok());
  EXPECT_NE(c.out.find(R"("message":"initialize protocolVersion changed: recorded \"v1\", replayed \"v2\"")"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find(R"({"error":{"code":-32000,"message":"vornstead: MCP replay already diverged"},"id":2,)"),
            std::string::npos)
      << c.out;
  McpOut out = read_out(out_path);
  EXPECT_EQ(out.served, 0u);
  ASSERT_TRUE(out.divergence.has_value());
  EXPECT_EQ(out.divergence->index, 0u);

  // An empty recording: the first request is one too many.
  McpPlan empty;
  empty.mode = "replay";
  auto e = converse(run_replay, empty, out_path, "{\"id\":0,\"method\":\"initialize\"}\n");
  EXPECT_EQ(*read_text_file(out_path),
            R"x({"served":0,"divergence":{"index":0,"detail":"the agent made more MCP calls than the recording has (0 recorded)"}})x");
}

McpPlan record_plan() {
  McpPlan p;
  p.mode = "record";
  p.command = fake_server();
  p.mocks = {{"mocked", J(R"("ok")")}};
  return p;
}

// The lines of a conversation's output, sorted: the same messages whatever
// their order.
std::vector<std::string> sorted_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The real server writes its answers with spaces and members out of order;
// the agent gets each message as the stand-in writes it, the very bytes the
// replay of the recording gives it. A JSON-RPC error is stored as that
// error and replayed as it.
TEST(McpStdioRecord, HandsTheAgentWhatAReplayWritesAnswersMocksAndKeepsTheLane) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/files.out.json";
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"v1"}})"
      "\n\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\nnot json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mocked","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"q":"x"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail"}})"
      "\n";
  auto c = converse(run_record, record_plan(), out_path, input);
  ASSERT_TRUE(c.outcome.ok()) << c.outcome.error();
  EXPECT_EQ(sorted_lines(c.out),
            sorted_lines(
                R"({"error":{"code":-32601,"message":"no such tool"},"id":4,"jsonrpc":"2.0"})"
                "\n"
                R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"v1","serverInfo":{"name":"fake"}}})"
                "\n"
                R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}],"isError":false}})"
                "\n"
                R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"q\": \"x\"}","type":"text"}],"isError":false}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"
                "\n"))
      << c.out;

  McpOut out = read_out(out_path);
  ASSERT_EQ(out.calls.size(), 4u);
  EXPECT_EQ(out.calls[0], (McpCall{"initialize", J(R"({"protocolVersion":"v1"})"),
                                   J(R"({"protocolVersion":"v1","serverInfo":{"name":"fake"}})"), std::nullopt}));
  EXPECT_EQ(out.calls[1].result, J(R"({"content":[{"text":"ok","type":"text"}],"isError":false})"));
  EXPECT_EQ(out.calls[2].result, J(R"({"isError":false,"content":[{"type":"text","text":"{\"q\": \"x\"}"}]})"));
  EXPECT_EQ(out.calls[3], (McpCall{"tools/call", J(R"({"name":"fail"})"), J("null"),
                                   J(R"({"code":-32601,"message":"no such tool"})")}));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].method, "notifications/progress");
  EXPECT_GE(out.events[0].after, 3u);  // taken after the echo request was
  EXPECT_FALSE(out.error.has_value());
  EXPECT_TRUE(exists(dir.path() + "/files.out.done"));

  // The recording replays: the agent gets the same messages, byte for byte
  // (the notification after the answer it came before).
  McpPlan again;
  again.mode = "replay";
  again.calls = out.calls;
  again.events = out.events;
  auto r = converse(run_replay, again, out_path, input);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.out)) << r.out;
  McpOut replayed = read_out(out_path);
  EXPECT_EQ(replayed.served, 4u);
  EXPECT_FALSE(replayed.divergence.has_value()) << replayed.divergence->detail;
}

TEST(McpStdioRecord, ServerInitiatedRequestFailsTheRecording) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  auto c = converse(run_record, record_plan(), out_path,
                    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask"}})"
                    "\n");
  const std::string text =
      "the real MCP server sent a server-initiated request (`sampling/createMessage`) mid-response; recording "
      "server-initiated traffic is v3.4";
  ASSERT_FALSE(c.outcome.ok());
  EXPECT_EQ(c.outcome.error(), text);
  EXPECT_NE(c.out.find(R"("method":"sampling/createMessage")"), std::string::npos);  // still passed on
  McpOut out = read_out(out_path);
  EXPECT_EQ(out.error, text);
  EXPECT_TRUE(out.calls.empty());
}

TEST(McpStdioRecord, ServerThatExitsAnswersWaitingRequestsWithErrors) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  auto c = converse(run_record, record_plan(), out_path,
                    "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"exit\"}\n{\"id\":3,\"method\":\"ping\"}\n");
  ASSERT_FALSE(c.outcome.ok());
  EXPECT_EQ(c.outcome.error().rfind("the real MCP server exited", 0), 0u) << c.outcome.error();
  EXPECT_NE(c.out.find(R"({"error":{"code":-32000,"message":"the real MCP server exited)"), std::string::npos);
  EXPECT_NE(c.out.find(R"("id":3,"jsonrpc":"2.0"})"), std::string::npos) << c.out;
  EXPECT_EQ(read_out(out_path).error, c.outcome.error());
}

// The agent's side fails (its output is a full device) while the real
// server neither answers nor exits: the stand-in gives up at once and
// leaves no relay thread behind.
TEST(McpStdioRecord, GivingUpEarlyStopsAndJoinsTheRelay) {
  test::TempDir dir;
  McpPlan p = record_plan();
  p.command = "/bin/sh -c \"exec sleep 5\"";
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mocked"}})" "\n";
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const size_t before = test::thread_count();
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_record(p, dir.path() + "/s.out.json", in, full);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(test::thread_count(), before);
  std::fclose(in);
  std::fclose(full);
}

TEST(McpStdioRecord, CommandThatCannotStart) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  McpPlan p = record_plan();
  p.command = "  ";
  auto c = converse(run_record, p, out_path, "");
  EXPECT_EQ(c.outcome.error(), "the MCP server command is empty");
  EXPECT_EQ(*read_text_file(out_path), R"({"error":"the MCP server command is empty"})");
  p.command = dir.path() + "/missing-server --flag";
  c = converse(run_record, p, out_path, "");
  EXPECT_EQ(c.outcome.error(), "the real MCP server `" + p.command + "` did not start: No such file or directory");
  EXPECT_EQ(read_out(out_path).error, c.outcome.error());
}

TEST(McpStdioCommand, ChecksNameEnvironmentAndPlanBeforeWriting) {
  test::TempDir dir;
  {
    EXPECT_EQ(run_stand_in("files").error(), "VORNSTEAD_MCP_DIR is not set: mcp-stdio is spawned by vornstead");
    test::ScopedEnv d(std::string(kMcpDirVar), dir.path());
    EXPECT_EQ(run_stand_in("files").error(), "VORNSTEAD_MCP_MODE is not set: mcp-stdio is spawned by vornstead");
    test::ScopedEnv m(std::string(kMcpModeVar), "Record");
    EXPECT_EQ(run_stand_in("files").error().rfind("reading MCP plan " + dir.path() + "/files.plan.json: ", 0), 0u);
    ASSERT_TRUE(atomic_write(dir.path() + "/files.plan.json", R"({"command":"x"})").ok());
    EXPECT_EQ(run_stand_in("files").error(), "parsing MCP plan for `files`: missing field `mode` at line 1 column 15");
    ASSERT_TRUE(atomic_write(dir.path() + "/files.plan.json", R"({"mode":"record"})").ok());
    EXPECT_EQ(run_stand_in("files").error(), "unknown VORNSTEAD_MCP_MODE `Record`");
    EXPECT_FALSE(run_stand_in("../x").ok());
  }
  EXPECT_FALSE(exists(dir.path() + "/files.out.json"));
  EXPECT_FALSE(exists(dir.path() + "/../x.out.json"));
}

}  // namespace
}  // namespace vs::harness::mcp
