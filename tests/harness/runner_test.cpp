// The agent runner against a real child process (the fake agent), the real
// proxy and a fake model upstream on loopback: recording and replaying a
// conversation, the verdict texts, deadlines, conversations over standard
// input and agents reached as HTTP services.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/env.h"
#include "harness/expectations.h"
#include "harness/runner.h"
#include "support/fake_model_server.h"
#include "support/http_server.h"
#include "support/threads.h"

namespace vs::harness {
namespace {

using namespace std::chrono_literals;

// Tests append a blank, a subcommand and its flags to this prefix. The program it names is the
// same in every test that uses it, so only the flags decide how the agent behaves.
const std::string kAgent = std::string("python3 ") + VS_FAKE_AGENT;

// Shortens only the wait for output that stays open after the agent has ended. The other limits
// keep their defaults, and each test still passes its own deadline separately.
RunnerLimits fast() {
  RunnerLimits l;
  l.drain_wait = 2s;
  return l;
}

TEST(AgentRunner, SplitsCommandLines) {
  using V = std::vector<std::string>;
  // Blanks at either end or in a row make no empty arguments.
  EXPECT_EQ(argv("  a   b  "), (V{"a", "b"}));
  EXPECT_EQ(argv("a \"b c\" d"), (V{"a", "b c", "d"}));
  // An empty pair of quotes is an argument of its own, unlike a run of blanks.
  EXPECT_EQ(argv("a \"\""), (V{"a", ""}));
  // Quotes may open and close inside a word: x, then "y z", then w join into the single argument
  // "xy zw".
  EXPECT_EQ(argv("x\"y z\"w"), (V{"xy zw"}));
  // A quote that is never closed runs to the end of the text and is no error.
  EXPECT_EQ(argv("a \"b c"), (V{"a", "b c"}));
  // The bytes c2 a0 are the UTF-8 no-break space, which separates arguments just as the tab does.
  // The literal is split before "c" because C++ would otherwise read that letter as part of the
  // hex escape.
  EXPECT_EQ(argv("a\tb\xc2\xa0" "c"), (V{"a", "b", "c"}));
  // A backslash is an ordinary character here, so it escapes nothing and stays in the argument.
  EXPECT_EQ(argv("a\\b"), (V{"a\\b"}));
}

TEST(AgentRunner, AgentEnvironment) {
  EnvMap extra = {{"OPENAI_API_KEY", "mine"},
                  {"VORNSTEAD_MCP_URL_DOCS", "http://127.0.0.1:9/mcp"},
                  {"A", "${vornstead.proxy_url_no_v1}/messages"},
                  {"B", "${vornstead.mcp_url.DOCS} ${vornstead.mcp_url.docs} ${vornstead.mcp_url.Docs}"},
                  {"C", "${NAME} ${vornstead.unknown}"}};
  EnvMap env = agent_env("http://127.0.0.1:5/v1", extra);
  // One proxy address serves both client families: the OpenAI variable keeps the "/v1" ending, the
  // Anthropic one is given without it.
  EXPECT_EQ(env["OPENAI_BASE_URL"], "http://127.0.0.1:5/v1");
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:5");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "stubagent-cassette-zero-credit");
  // An entry from the caller wins over the placeholder key, which the Anthropic variable above
  // still shows because nothing replaced it.
  EXPECT_EQ(env["OPENAI_API_KEY"], "mine");
  EXPECT_EQ(env["A"], "http://127.0.0.1:5/messages");
  // The reference finds VORNSTEAD_MCP_URL_DOCS when the name is written wholly in upper or wholly
  // in lower case. The mixed form "Docs" matches neither and stays as written.
  EXPECT_EQ(env["B"], "http://127.0.0.1:9/mcp http://127.0.0.1:9/mcp ${vornstead.mcp_url.Docs}");
  // References that cannot be resolved are passed on unchanged and are neither emptied nor
  // refused, so text meant for the agent's own expansion survives.
  EXPECT_EQ(env["C"], "${NAME} ${vornstead.unknown}");
}

TEST(AgentRunner, RefusalsBeforeAnythingStarts) {
  // An empty recording is enough, since no call below gets as far as a model request. In "**proxy"
  // the first star unwraps the result and the second follows the pointer inside it.
  auto proxy = AgentProxy::spawn(ReplayMode{}, {}, 0);
  EXPECT_EQ(run_against(**proxy, "  \t", {}, 5s).error().text(),
            "a spec is code, but an empty command is not: `agent.command` is blank");
  EXPECT_EQ(run_http(**proxy, " ", {}, "p", 5s).error().text(),
            "a spec is code, but an empty url is not: `agent.url` is blank");
  // The command is shown without its outer blanks, and the system's reason for the failed start
  // comes back as an error of the run, not as an exit code.
  EXPECT_EQ(run_against(**proxy, " /nonexistent/agent x ", {}, 5s).error().text(),
            "starting the agent (/nonexistent/agent x): No such file or directory (os error 2)");
  auto unreachable = run_http(**proxy, "http://127.0.0.1:1/", {}, "p", 5s);
  ASSERT_FALSE(unreachable.ok());
  // Comparing rfind(text, 0) with 0 tests for a prefix. What follows the colon is the reason for
  // the failed connection and is left open.
  EXPECT_EQ(unreachable.error().text().rfind("could not reach the agent service at http://127.0.0.1:1/: ", 0), 0u);
}

// Records a two-call conversation through the proxy, then replays it with
// the upstream gone; both over event streams.
TEST(AgentRunner, RecordsThenReproducesWithoutTheUpstream) {
  EnvSaver env;
  // Both variables are set in this process before any agent starts, so the shell probes at the end
  // can tell what a child inherits from it.
  env.set("ANTHROPIC_API_KEY", "sk-engine");
  env.set("FIORI_PASSWORD", "hunter22");
  // Declared outside the block because the block's end destroys the upstream and the recording
  // proxy. The replay has only this copy to answer from.
  Cassette cassette;
  {
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("first"));
    upstream.push(test::ModelReply::answer("second"));
    auto proxy = AgentProxy::record(upstream.url("/v1"), "Bearer sk-real", {}, 0);
    ASSERT_TRUE(proxy.ok());
    auto run = run_against(**proxy, kAgent + " oneshot --calls 2 --stream", {{"VORNSTEAD_PROMPT", "hello"}}, 60s, fast());
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    // The agent makes two calls but prints only the last answer.
    EXPECT_EQ(run->stdout_text, "second\n");
    EXPECT_EQ(run->model_calls, 2u);
    (*proxy)->quiesce(100ms, 5s);
    cassette = (*proxy)->captured();
    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The upstream sees the authorization given to record(), not the placeholder key from the
    // agent's environment.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-real");
    // The agent asked for a stream, yet the forwarded body does not mention one. The search is for
    // the bare word, so the prompt and the answers must not contain it either.
    EXPECT_EQ(seen[1].body.find("stream"), std::string::npos);
  }
  ASSERT_EQ(cassette.turns.size(), 2u);
  // Searching the whole serialized text covers every stored field at once: no key, no stream flag
  // and no placeholder may end up in a recording.
  const std::string stored = to_json(cassette);
  EXPECT_EQ(stored.find("sk-"), std::string::npos);
  EXPECT_EQ(stored.find("stream"), std::string::npos);
  EXPECT_EQ(stored.find("stubagent"), std::string::npos);

  auto replay = AgentProxy::spawn(ReplayMode{cassette}, {}, 0);
  auto run = run_against(**replay, kAgent + " oneshot --calls 2 --stream", {{"VORNSTEAD_PROMPT", "hello"}}, 60s, fast());
  ASSERT_TRUE(run.ok());
  // The argument is the number of turns in the recording, which the run's own count of model calls
  // has to match.
  EXPECT_TRUE(run->reproduced(2).ok()) << run->reproduced(2).error();
  EXPECT_EQ(run->stdout_text, "second\n");

  // The agent's environment lost the engine's key and the business secret.
  auto leak = AgentProxy::spawn(ReplayMode{}, {}, 0);
  // The child's shell expands both references, and ":-gone" prints "gone" when the variable is
  // unset or empty.
  auto probe = run_against(**leak, "sh -c \"echo $ANTHROPIC_API_KEY:${FIORI_PASSWORD:-gone}\"", {}, 30s, fast());
  EXPECT_EQ(probe->stdout_text, "stubagent-cassette-zero-credit:gone\n");
  // Only inherited values are held back: the same variable reaches the agent when the caller
  // passes it explicitly.
  auto passed = run_against(**leak, "sh -c \"echo $FIORI_PASSWORD\"", {{"FIORI_PASSWORD", "given"}}, 30s, fast());
  EXPECT_EQ(passed->stdout_text, "given\n");
}

// Tool results are mocked at the model boundary in both modes, so a replay
// whose live tool answers differently still reproduces the recording.
TEST(AgentRunner, ToolMocksHoldInRecordingAndReplay) {
  const ToolMocks mocks = {{"weather", *json::parse(R"({"sky":"clear"})")}};
  Cassette cassette;
  {
    test::FakeModelServer upstream;
    // The first reply makes the agent run its tool and the second ends the conversation, hence two
    // calls.
    upstream.push(test::ModelReply::tool_use("weather", R"({"city":"Oslo"})"));
    upstream.push(test::ModelReply::answer("done"));
    auto proxy = AgentProxy::record(upstream.url("/v1"), std::nullopt, mocks, 0);
    auto run = run_against(**proxy, kAgent + " oneshot --calls 2 --tool weather", {{"VORNSTEAD_PROMPT", "p"}}, 60s, fast());
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->stdout_text, "done\n") << run->stderr_text;
    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The mock is a JSON object but travels as a string inside the message, so its quotes appear
    // escaped in the request body.
    EXPECT_NE(seen[1].body.find(R"("content":"{\"sky\":\"clear\"}")"), std::string::npos) << seen[1].body;
    cassette = (*proxy)->captured();
  }
  ASSERT_EQ(cassette.turns.size(), 2u);
  EXPECT_EQ(cassette.turns[0].request.tools, std::vector<std::string>{"weather"});
  auto where = grammar::agent_steps::parse("weather where city equals Oslo");
  // A false result means there is no complaint: the recorded call has the city Oslo that the step
  // asks for.
  EXPECT_FALSE(check_trajectory({*where}, cassette.tool_calls(), true));

  auto replay = AgentProxy::spawn(ReplayMode{cassette}, mocks, 0);
  auto run = run_against(**replay, kAgent + " oneshot --calls 2 --tool weather", {{"VORNSTEAD_PROMPT", "p"}}, 60s, fast());
  EXPECT_TRUE(run->reproduced(2).ok()) << run->reproduced(2).error();
  // Without the mocks the live tool result shows.
  auto unmocked = AgentProxy::spawn(ReplayMode{cassette}, {}, 0);
  auto drift = run_against(**unmocked, kAgent + " oneshot --calls 2 --tool weather", {{"VORNSTEAD_PROMPT", "p"}}, 60s, fast());
  // Turns count from one and messages from zero. Turn 1 still matches because no tool has run yet;
  // in turn 2, message 0 is the prompt, message 1 the tool call and message 2 its result, the
  // first place where the two differ.
  EXPECT_EQ(drift->reproduced(2).error(),
            "turn 2: message 2 (tool, call call_1) content changed\n  recorded: {\"sky\":\"clear\"}\n  replayed: live result");
}

TEST(AgentRunner, ReplayDivergenceAndAnthropic) {
  Cassette cassette;
  {
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("hi there"));
    auto proxy = AgentProxy::record(upstream.url(), std::nullopt, {}, 0);
    auto run = run_against(**proxy, kAgent + " oneshot --anthropic", {{"VORNSTEAD_PROMPT", "hello"}}, 60s, fast());
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->stdout_text, "hi there\n") << run->stderr_text;
    cassette = (*proxy)->captured();
  }
  ASSERT_EQ(cassette.turns.size(), 1u);
  EXPECT_EQ(cassette.turns[0].protocol, "anthropic");
  auto replay = AgentProxy::spawn(ReplayMode{cassette}, {}, 0);
  // This run streams while the recording did not. The verdict names only the changed prompt, so
  // the way the reply is delivered does not count as a divergence.
  auto run = run_against(**replay, kAgent + " oneshot --anthropic --stream", {{"VORNSTEAD_PROMPT", "changed"}}, 60s, fast());
  EXPECT_EQ(run->reproduced(1).error(),
            "turn 1: message 0 (user) content changed\n  recorded: hello\n  replayed: changed");
}

TEST(AgentRunner, VerdictTextsForFailedAndStoppedAgents) {
  // Both agents below end without a model call, so an empty recording serves them both.
  auto proxy = AgentProxy::spawn(ReplayMode{}, {}, 0);
  auto failed = run_against(**proxy, kAgent + " fail --lines 25 --exit 3", {}, 60s, fast());
  ASSERT_TRUE(failed.ok());
  std::string expected = "the agent process exited 3 without making any model call; the recording has 2\n  agent stderr:"
                         "\n    ... 5 earlier line(s) omitted";
  // Of the 25 lines written to stderr the last 20 are kept: 25 - 20 = 5 are reported as omitted,
  // and the quoted ones run from 6 to 25.
  for (int i = 6; i <= 25; ++i) expected += "\n    failure line " + std::to_string(i);
  expected += "\n  hint: vornstead runs `agent.command` exactly as written - run that command yourself to see the same "
              "failure, and check the agent's own dependencies are installed.";
  EXPECT_EQ(failed->reproduced(2).error(), expected);

  const auto start = std::chrono::steady_clock::now();
  auto hung = run_against(**proxy, kAgent + " hang --calls 0", {}, 800ms, fast());
  // The bound leaves room for the 800 ms deadline and the 2 s drain wait, but would catch a runner
  // that waits for the agent itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(hung->timed_out);
  // A process stopped at its deadline has no exit code of its own, so the field stays empty and is
  // not 0.
  EXPECT_FALSE(hung->exit_code);
  // The runner's own stop at the deadline is no signal of the agent's.
  EXPECT_FALSE(hung->signal);
  // The limit and its setting are named; whatever the agent managed to
  // print before the deadline follows.
  EXPECT_EQ(hung->reproduced(4).error().rfind("the agent did not finish within its time limit of 800 ms (set it with "
                                              "`agent.timeout_seconds`); it made 0 of 4 model calls",
                                              0),
            0u)
      << hung->reproduced(4).error();

  // The verdict depends only on the fields of the run, so one built by hand is enough to test the
  // counts.
  AgentRun zero;
  zero.exit_code = 0;
  EXPECT_TRUE(zero.reproduced(0).ok());
  zero.model_calls = 2;
  // Extra calls fail the verdict even though the exit code is 0.
  EXPECT_EQ(zero.reproduced(0).error(), "the agent made 2 model calls, the recording has 0");
}

// A process the agent left behind keeps its output open: the run ends after
// the drain wait all the same, and the threads that read the output end
// with it.
TEST(AgentRunner, OutputHeldOpenLeavesNoThreadBehind) {
  auto proxy = AgentProxy::spawn(ReplayMode{}, {}, 0);
  ASSERT_TRUE(proxy.ok());
  test::start_child_launcher();
  // The launcher is started before this count, so a thread that belongs to it is in both counts
  // and does not look like a leak.
  const size_t before = test::thread_count();
  RunnerLimits limits = fast();
  // Far below the 3 s that the background sleep holds the output open, so it is the drain wait
  // that ends this run.
  limits.drain_wait = 300ms;
  // The shell exits right after the echo, while the sleep it started inherits its standard output
  // and keeps the pipe open.
  auto run = run_against(**proxy, "/bin/sh -c \"sleep 3 & echo hi\"", {}, 10s, limits);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->stdout_text, "hi\n");
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(test::thread_count(), before);
}

TEST(AgentRunner, ConversationOverStandardInput) {
  test::FakeModelServer upstream;
  for (auto t : {"one", "two", "three"}) upstream.push(test::ModelReply::answer(t));
  auto proxy = AgentProxy::record(upstream.url(), std::nullopt, {}, 0);
  auto run = run_against_conversation(**proxy, kAgent + " conversation", {{"VORNSTEAD_PROMPT", "a"}}, {"a", "b", "c"},
                                      60s, fast());
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->first.stdout_text, "one\ntwo\nthree\n") << run->first.stderr_text;
  // Each window is a half-open range of model calls for one delivery: {1, 2} means that the second
  // message caused call 1 alone.
  EXPECT_EQ(run->second, (Windows{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_FALSE(run->first.timed_out);
  EXPECT_EQ((*proxy)->captured().reply(), "three");

  // An agent that stops reading after the first delivery.
  upstream.push(test::ModelReply::answer("only"));
  auto closed = run_against_conversation(**proxy, kAgent + " oneshot", {{"VORNSTEAD_PROMPT", "a"}}, {"a", "b", "c"},
                                         60s, fast());
  ASSERT_TRUE(closed.ok());
  // The proxy already holds three turns, so this agent's only call is number 3. The messages that
  // could not be delivered have no window.
  EXPECT_EQ(closed->second, (Windows{{3, 4}}));

  // A delivery that makes no model call waits out its deadline.
  auto silent = run_against_conversation(**proxy, kAgent + " fail", {}, {"a"}, 500ms, fast());
  EXPECT_TRUE(silent->first.timed_out);
}

TEST(AgentRunner, HttpServiceAgents) {
  test::HttpServer service;
  service.push(test::Reply::make(500, "boom"));
  auto proxy = AgentProxy::spawn(ReplayMode{}, {}, 0);
  auto run = run_http(**proxy, service.url("/agent"), {{"x-token", "t"}}, "do it", 10s);
  // An error status is still a completed run: the status goes into exit_code and the body into
  // stdout_text. Only a service that cannot be reached gives an error result, as tested earlier.
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 500);
  EXPECT_EQ(run->stdout_text, "boom");
  EXPECT_TRUE(run->service);
  // For a service the verdict speaks of model calls alone and does not treat the status 500 as the
  // exit of a process.
  EXPECT_EQ(run->reproduced(1).error(), "the agent made 0 model calls, the recording has 1");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"prompt":"do it"})");
  EXPECT_EQ(seen[0].header("x-token"), "t");

  // The fake agent as a service, calling the model through the proxy.
  test::FakeModelServer upstream;
  upstream.push(test::ModelReply::answer("served"));
  auto recording = AgentProxy::record(upstream.url(), std::nullopt, {}, 0);
  int port_fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind() picks a free one, which getsockname() then reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(port_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(port_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string agent_port = std::to_string(ntohs(sa.sin_port));
  // The socket is released so that the agent can bind the same port.
  close(port_fd);
  // The service runs under the runner and ends after one request, which the
  // test posts once it listens.
  std::thread agent([&] { (void)run_against(**recording, kAgent + " serve --once --port " + agent_port, {}, 60s, fast()); });
  std::optional<AgentRun> served;
  // Up to 300 tries, 100 ms apart, give the agent about 30 s to start listening. The loop must
  // stop at the first success because the agent serves a single request.
  for (int i = 0; i < 300 && !served; ++i) {
    auto r = run_http(**recording, "http://127.0.0.1:" + agent_port + "/", {}, "hi", 20s);
    if (r.ok()) served = *r;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->exit_code, 200);
  EXPECT_EQ(served->stdout_text, "served");
  // The model call came from the service's process, but it passed through the same proxy while the
  // request was open, so it counts for this run.
  EXPECT_TRUE(served->reproduced(1).ok());
  // The thread uses the proxy and the port by reference and so must end before they go out of
  // scope.
  agent.join();

  test::HttpServer slow;
  test::Reply late = test::Reply::make(200, "late");
  late.delay = 2s;
  slow.push(late);
  auto timed = run_http(**proxy, slow.url("/"), {}, "p", 300ms);
  // A missed deadline is a completed run too, marked by timed_out and without a status.
  ASSERT_TRUE(timed.ok());
  EXPECT_TRUE(timed->timed_out);
  EXPECT_FALSE(timed->exit_code);
}

}  // namespace
}  // namespace vs::harness

namespace vs::harness {
namespace {

TEST(AgentRunner, InteractiveSession) {
  test::FakeModelServer upstream;
  upstream.push(test::ModelReply::answer("one"));
  upstream.push(test::ModelReply::answer("two"));
  upstream.push(test::ModelReply::answer("alone"));
  auto proxy = AgentProxy::record(upstream.url(), std::nullopt, {}, 0);
  // Starting the session also waits for the answer to the opening prompt, so the first reply is
  // there before anything is sent.
  auto started = ConversationSession::start(**proxy, kAgent + " conversation", {{"VORNSTEAD_PROMPT", "a"}}, 60s, fast());
  ASSERT_TRUE(started.ok()) << started.error().text();
  // These names refer into the result, which must therefore outlive the session's use.
  auto& [session, first] = *started;
  EXPECT_TRUE(first.settled);
  EXPECT_EQ(first.reply, "one");
  auto second = session->send("b");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->reply, "two");
  // The final run covers the whole session: the output and the call count include the opening
  // prompt.
  AgentRun run = session->finish();
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "one\ntwo\n");
  EXPECT_EQ(run.model_calls, 2u);

  // An agent that stops reading: a later send fails (once the process is
  // gone; until then a line still fits in the pipe and nothing settles).
  auto closing = ConversationSession::start(**proxy, kAgent + " oneshot", {{"VORNSTEAD_PROMPT", "a"}}, 300ms, fast());
  ASSERT_TRUE(closing.ok());
  std::optional<RunError> refused;
  // One send is not enough to see the refusal, because a line written before the process is gone
  // is accepted. A send that does not settle is no error, so the loop goes on until one fails.
  for (int i = 0; i < 100 && !refused; ++i) {
    auto r = closing->first->send("more");
    if (!r.ok()) refused = r.error();
  }
  ASSERT_TRUE(refused);
  // The session reports through the same error form as a failed start, with a fixed label where
  // the command would stand.
  EXPECT_EQ(refused->text(),
            "starting the agent (<conversation session>): the agent closed its stdin before the session finished");
}

}  // namespace
}  // namespace vs::harness
