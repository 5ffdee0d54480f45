// The stdio MCP stand-in: replay from a plan (cursor, events, divergence,
// output file) and record against a real server process (the fake stdio
// MCP server script): the agent's lines passed on byte for byte and the
// server's messages handed back as a replay writes them, mocked tools,
// error responses stored and replayed as errors,
// server notifications and server-initiated requests, a server that exits
// early; the command's checks of its environment, name and plan.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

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
              McpServerEvent{1, "notifications/progress", J(R"({"p":0})"), std::nullopt, std::nullopt, 1},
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
  // The event of call 1 goes out between its request and its answer.
  EXPECT_EQ(c.out,
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/ready\"}\n"
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"serverInfo\":{}}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"p\":0}}\n"
            "{\"id\":\"b\",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[]}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"p\":1}}\n"
            "{\"error\":{\"code\":-32000,\"message\":\"the agent made more MCP calls than the recording has (2 "
            "recorded)\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(*read_text_file(out_path),
            R"x({"served":2,"divergence":{"index":2,"detail":"the agent made more MCP calls than the recording has (2 recorded)"}})x");
  EXPECT_TRUE(exists(dir.path() + "/files.out.done"));
  EXPECT_FALSE(exists(out_path + ".tmp"));
}

// The plan carries the run's secrets: a replayed call is masked with them
// before it is held against the recording, which stored it masked.
TEST(McpStdioReplay, TheLiveCallIsMaskedWithThePlansSecrets) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  McpPlan p;
  p.mode = "replay";
  p.calls = {McpCall{"tools/call", J(R"({"name":"note","arguments":{"text":"keep <masked>"}})"), J("{}"), std::nullopt}};
  p.secrets = {"tok-71c2e9"};
  auto read_back = plan_from_json(to_json(p));
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  EXPECT_EQ(*read_back, p);
  auto c = converse(run_replay, *read_back, out_path,
                    R"({"id":1,"method":"tools/call","params":{"name":"note","arguments":{"text":"keep tok-71c2e9"}}})"
                    "\n");
  ASSERT_TRUE(c.outcome.ok());
  EXPECT_EQ(c.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(read_out(out_path).served, 1u);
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
  // Which calls were in flight together depends on how fast the server
  // answered; it is not what this test looks at.
  for (McpCall& call : out.calls) call.overlaps.clear();
  EXPECT_EQ(out.calls[0], (McpCall{"initialize", J(R"({"protocolVersion":"v1"})"),
                                   J(R"({"protocolVersion":"v1","serverInfo":{"name":"fake"}})"), std::nullopt}));
  EXPECT_EQ(out.calls[1].result, J(R"({"content":[{"text":"ok","type":"text"}],"isError":false})"));
  EXPECT_EQ(out.calls[2].result, J(R"({"isError":false,"content":[{"type":"text","text":"{\"q\": \"x\"}"}]})"));
  EXPECT_EQ(out.calls[3], (McpCall{"tools/call", J(R"({"name":"fail"})"), J("null"),
                                   J(R"({"code":-32601,"message":"no such tool"})")}));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].method, "notifications/progress");
  EXPECT_EQ(out.events[0].during, 2u);  // sent while the echo call (the third) waited for its answer
  EXPECT_FALSE(out.error.has_value());
  EXPECT_TRUE(exists(dir.path() + "/files.out.done"));
  auto before_echo = [](const std::string& text) {
    const size_t progress = text.find(R"("method":"notifications/progress")");
    return progress != std::string::npos && progress < text.find(R"({"id":3,)");
  };
  EXPECT_TRUE(before_echo(c.out)) << c.out;

  // The recording replays: the agent gets the same messages, byte for byte,
  // the notification before the answer of its call as while recording.
  McpPlan again;
  again.mode = "replay";
  again.calls = out.calls;
  again.events = out.events;
  auto r = converse(run_replay, again, out_path, input);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.out)) << r.out;
  EXPECT_TRUE(before_echo(r.out)) << r.out;
  McpOut replayed = read_out(out_path);
  EXPECT_EQ(replayed.served, 4u);
  EXPECT_FALSE(replayed.divergence.has_value()) << replayed.divergence->detail;
}

// A request sent while another waits for its answer is recorded as in
// flight beside it (the real server holds the first answer until the second
// is answered); a replay then takes the two in either order, each answered
// from its own recorded call, while a call sent after both were answered
// keeps its place.
TEST(McpStdioRecord, CallsInFlightTogetherReplayInEitherOrder) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  const std::string hold = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})" "\n";
  const std::string echo =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"q":"y"}}})" "\n";
  auto c = converse(run_record, record_plan(), out_path, hold + echo);
  ASSERT_TRUE(c.outcome.ok()) << c.outcome.error();
  McpOut recorded = read_out(out_path);
  ASSERT_EQ(recorded.calls.size(), 2u);
  EXPECT_EQ(recorded.calls[0].overlaps, std::vector<uint64_t>{});
  EXPECT_EQ(recorded.calls[1].overlaps, std::vector<uint64_t>{0});

  McpPlan again;
  again.mode = "replay";
  again.calls = recorded.calls;
  again.events = recorded.events;
  const std::string later = R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";
  again.calls.push_back(McpCall{"ping", J("null"), J(R"({"ok":true})"), std::nullopt});
  for (const std::string& input : {hold + echo + later, echo + hold + later}) {
    auto r = converse(run_replay, again, out_path, input);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
    EXPECT_NE(r.out.find(R"({"id":1,"jsonrpc":"2.0","result":{"held":true}})"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"q\": \"y\"}")"),
              std::string::npos)
        << r.out;
    McpOut replayed = read_out(out_path);
    EXPECT_EQ(replayed.served, 3u);
    EXPECT_FALSE(replayed.divergence.has_value()) << replayed.divergence->detail;
  }
  // The call sent after both were answered does not move ahead of them.
  auto r = converse(run_replay, again, out_path, later + hold + echo);
  EXPECT_EQ(read_out(out_path).divergence, (McpDivergence{0, "method changed: recorded `tools/call`, replayed `ping`"}));
}

// An agent that sends each request only once it has read the answer to the
// one before, at once, as a client library does: none of its calls was in
// flight beside another, so the lane holds no overlaps, whatever the pace.
TEST(McpStdioRecord, AnAgentThatWaitsForEachAnswerRecordsNoOverlaps) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  int to_stand_in[2];
  int to_agent[2];
  ASSERT_EQ(::pipe2(to_stand_in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_agent, O_CLOEXEC), 0);
  std::FILE* in = ::fdopen(to_stand_in[0], "r");
  std::FILE* out = ::fdopen(to_agent[1], "w");
  Result<void, std::string> outcome = {};
  std::thread stand_in([&] {
    outcome = run_record(record_plan(), out_path, in, out);
    std::fclose(out);
  });
  const std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"v1"}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"look","arguments":{"q":"x"}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"mocked","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"look","arguments":{"q":"y"}}})",
  };
  std::string got;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string line = requests[i] + "\n";
    ASSERT_EQ(::write(to_stand_in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const std::string answer_of = R"({"id":)" + std::to_string(i + 1) + ",";
    while (got.find(answer_of) == std::string::npos || got.back() != '\n') {
      pollfd p{to_agent[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "no answer to " << requests[i] << "; got " << got;
      char buf[4096];
      const ssize_t n = ::read(to_agent[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(to_stand_in[1]);
  stand_in.join();
  std::fclose(in);
  ::close(to_agent[0]);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*read_text_file(out_path),
            R"({"calls":[)"
            R"({"method":"initialize","params":{"protocolVersion":"v1"},)"
            R"("result":{"protocolVersion":"v1","serverInfo":{"name":"fake"}}},)"
            R"({"method":"tools/call","params":{"arguments":{"q":"x"},"name":"look"},"result":{"ok":true}},)"
            R"({"method":"tools/call","params":{"arguments":{},"name":"mocked"},)"
            R"("result":{"content":[{"text":"ok","type":"text"}],"isError":false}},)"
            R"({"method":"tools/call","params":{"arguments":{"q":"y"},"name":"look"},"result":{"ok":true}}]})");
}

// A batch line is refused with an error for each request in it (one of id
// null when it holds none) and reaches no server: an agent would otherwise
// wait for ever for its answers. Record and replay answer alike.
TEST(McpStdioBatch, EachRequestOfABatchGetsAnErrorInBothModes) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  const std::string input =
      R"([{"jsonrpc":"2.0","id":7,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
      R"({"jsonrpc":"2.0","id":"b","method":"ping"}])"
      "\n[]\n"
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
      "\n";
  auto refusal = [](const std::string& id) {
    return R"({"error":{"code":-32000,"message":"JSON-RPC batch requests (a top-level array) are not recorded in )"
           R"(v3.2; send one request per line"},"id":)" +
           id + R"(,"jsonrpc":"2.0"})" + "\n";
  };
  const std::string want =
      refusal("7") + refusal(R"("b")") + refusal("null") + R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})" + "\n";
  auto recorded = converse(run_record, record_plan(), out_path, input);
  ASSERT_TRUE(recorded.outcome.ok()) << recorded.outcome.error();
  EXPECT_EQ(recorded.out, want);
  McpOut out = read_out(out_path);
  ASSERT_EQ(out.calls.size(), 1u);  // the ping after the batches
  McpPlan again;
  again.mode = "replay";
  again.calls = out.calls;
  auto replayed = converse(run_replay, again, out_path, input);
  ASSERT_TRUE(replayed.outcome.ok()) << replayed.outcome.error();
  EXPECT_EQ(replayed.out, want);
  EXPECT_EQ(read_out(out_path).served, 1u);
}

// The stand-in's output is read by a slow agent: the first read, made a
// while after the first bytes came, and then everything until the end.
struct SlowRead {
  std::string first, all;
  Result<void, std::string> outcome = {};
};

SlowRead read_slowly(Mode mode, const McpPlan& plan, const std::string& out_path, const std::string& input,
                     bool socket) {
  int fds[2];
  SlowRead r;
  if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC)) != 0) {
    ADD_FAILURE() << "no pipe";
    return r;
  }
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  std::FILE* out = ::fdopen(socket ? fds[0] : fds[1], "w");
  const int reader = socket ? fds[1] : fds[0];
  std::thread stand_in([&] {
    r.outcome = mode(plan, out_path, in, out);
    std::fclose(out);
  });
  pollfd p{reader, POLLIN, 0};
  ::poll(&p, 1, 10'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char buf[65536];
  ssize_t n = ::read(reader, buf, sizeof buf);
  if (n > 0) r.first.assign(buf, static_cast<size_t>(n));
  r.all = r.first;
  while ((n = ::read(reader, buf, sizeof buf)) > 0) r.all.append(buf, static_cast<size_t>(n));
  stand_in.join();
  std::fclose(in);
  ::close(reader);
  return r;
}

// An answer that follows notifications is written once the agent has read
// them, so it takes them in a read of their own: a client that runs a
// notification's handler a moment after it settles an answer (the
// TypeScript SDK) would otherwise drop the progress of a call it has just
// settled. Replay over a pipe, record over a socket (what Node.js gives a
// child), as a Node.js agent starts its servers.
TEST(McpStdioOrder, AnAnswerWaitsUntilTheAgentHasReadTheNotificationsBeforeIt) {
  test::TempDir dir;
  const std::string out_path = dir.path() + "/s.out.json";
  const std::string input = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})"
                            "\n";
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"
                               "\n";
  const std::string answer =
      R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}],"isError":false}})"
      "\n";
  SlowRead recorded = read_slowly(run_record, record_plan(), out_path, input, true);
  ASSERT_TRUE(recorded.outcome.ok()) << recorded.outcome.error();
  EXPECT_EQ(recorded.first, progress);
  EXPECT_EQ(recorded.all, progress + answer);

  McpPlan again;
  again.mode = "replay";
  again.calls = read_out(out_path).calls;
  again.events = read_out(out_path).events;
  SlowRead replayed = read_slowly(run_replay, again, out_path, input, false);
  ASSERT_TRUE(replayed.outcome.ok()) << replayed.outcome.error();
  EXPECT_EQ(replayed.first, progress);
  EXPECT_EQ(replayed.all, progress + answer);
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
  test::start_child_launcher();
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
