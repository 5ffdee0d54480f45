// Recording an agent flow: the upstream and its credential, the progress
// diagnosis, delivery stamping, the unprotected-tools rule, and whole
// recordings of the fake agent through the real proxy against a fake model
// upstream on loopback (the trace written privately, nothing written when a
// check fails, a hung one-shot agent refused).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agentflow/record.h"
#include "agentflow/replay.h"
#include "base/env.h"
#include "harness/agent_trace.h"
#include "specs.h"
#include "support/fake_model_server.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "upstream_fixture.h"

namespace vs::agentflow {
namespace {

using namespace std::chrono_literals;

using vs::test::kFakeAgent;

// Reads in binary so that traces can be compared byte for byte. A file that cannot be opened gives
// an empty string and no error, so compare the result with text known not to be empty.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Uses EXPECT because the ASSERT macros return nothing and cannot stand in a function with a
// result. After a parse error the failure is noted and the test goes on with an empty spec.
flow::FlowSpec parsed_spec(const std::string& text) {
  auto flow = flow::FlowSpec::parse(text);
  EXPECT_TRUE(flow.ok()) << (flow.ok() ? "" : flow.error().text());
  return flow.ok() ? std::move(*flow) : flow::FlowSpec{};
}

using test::CleanModelEnv;

// Address and credential are worked out by separate calls that take the variable lookup as an
// argument. The table sets variables and states what both calls must give.
TEST(AgentRecord, UpstreamAndItsCredential) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string>> set;
    std::optional<std::string> upstream;  // none: refused
    std::optional<std::string> auth;
  };
  // A blank value counts as unset. kUpstreamVar goes before kOpenAiBaseVar, and the address keeps
  // its blanks while a key is trimmed. The keys rank agent, Anthropic, OpenAI: ` ak-2 ` beats `sk`
  // and is sent bare, whereas `sk-3` becomes `Bearer sk-3`. A key that already has a scheme word,
  // such as ` Token abc `, gets no Bearer in front.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{kUpstreamVar, "  "}, {kOpenAiBaseVar, ""}}, std::nullopt, std::nullopt},
      {{{kUpstreamVar, " http://a/v1 "}, {kOpenAiBaseVar, "http://b/v1"}}, " http://a/v1 ", std::nullopt},
      {{{kUpstreamVar, " "}, {kOpenAiBaseVar, "http://b/v1"}}, "http://b/v1", std::nullopt},
      {{{kOpenAiBaseVar, "http://b"}, {kAgentKeyVar, "  sk-1  "}, {kAnthropicKeyVar, "ak"}}, "http://b", "Bearer sk-1"},
      {{{kOpenAiBaseVar, "http://b"}, {kAnthropicKeyVar, " ak-2 "}, {kOpenAiKeyVar, "sk"}}, "http://b", "ak-2"},
      {{{kOpenAiBaseVar, "http://b"}, {kAgentKeyVar, " "}, {kOpenAiKeyVar, "sk-3"}}, "http://b", "Bearer sk-3"},
      {{{kOpenAiBaseVar, "http://b"}, {kOpenAiKeyVar, " Token abc "}}, "http://b", "Token abc"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so that a variable set for one row cannot decide the result of the
    // next.
    CleanModelEnv clean;
    for (const auto& [name, value] : c.set) clean.env.set(name, value);
    auto base = upstream(env_get);
    if (c.upstream) {
      ASSERT_TRUE(base.ok()) << base.error();
      EXPECT_EQ(*base, *c.upstream);
    } else {
      ASSERT_FALSE(base.ok());
      EXPECT_EQ(base.error(),
                "recording an app: agent flow needs a real model to record against; set VORNSTEAD_AGENT_UPSTREAM or "
                "OPENAI_BASE_URL");
    }
    // Checked for the refused rows as well: with no key set there is no credential, whether or not
    // an address was found.
    EXPECT_EQ(upstream_auth(env_get), c.auth);
  }
}

// A model address that names no scheme and host is refused up front.
TEST(AgentRecord, AnUpstreamWithoutSchemeOrHostIsRefused) {
  // In turn: a path alone, a host without a scheme, a scheme other than http or https, and a
  // scheme with an empty host.
  for (const std::string bad : {"/v1", "api.example.com/v1", "ftp://h/v1", "http:///v1"}) {
    AgentSettings s;
    s.upstream = bad;
    auto base = upstream(s);
    ASSERT_FALSE(base.ok()) << bad;
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(base.error().rfind("the real model's address `" + bad + "` is not an http:// or https:// URL", 0), 0u)
        << base.error();
  }
}

// Nothing is started here. The run result and the plan are filled in by hand, and the second
// argument is the number of model requests that reached the proxy.
TEST(AgentRecord, ProgressDiagnosis) {
  Plan command;
  command.driver.form = Driver::Command{"agent"};
  command.env = {{"VORNSTEAD_PROMPT", "hi"}, {"OPENAI_BASE_URL", "x"}};
  harness::AgentRun run;
  run.exit_code = 3;
  run.stderr_text = "\n  boom  \n";
  // VORNSTEAD_PROMPT and OPENAI_BASE_URL are in the environment, yet the text says the flow maps
  // no custom variables, so these two are left out of that count. The standard error is quoted
  // trimmed, as `boom`.
  EXPECT_EQ(require_progress(run, 0, command).error(),
            "0 model requests reached the proxy, so there is nothing to record and no trace was written.\n"
            "The agent exited 3 without talking to the proxy, which usually means it called the real provider "
            "instead.\nThis flow maps no custom variables. If your client reads one (an AI gateway URL, a config "
            "object it builds itself), map it in `agent.env` with `${vornstead.proxy_url}` or "
            "`${vornstead.proxy_url_no_v1}`.\nstderr:\nboom");

  // The same run judged for a URL driver. The two added variables are listed by name in sorted
  // order, and the last line asks about the proxy port 4010, because a running service has to be
  // pointed there by its owner.
  Plan service = command;
  service.driver.form = Driver::Url{"http://127.0.0.1:1/", {}, 4010};
  service.env["GATEWAY"] = "g";
  service.env["AZURE_URL"] = "a";
  // An absent exit code must read as `no code` and not as a number. It stays absent for the checks
  // below.
  run.exit_code.reset();
  const std::string text = require_progress(run, 0, service).error();
  EXPECT_NE(text.find("The agent exited with no code without"), std::string::npos) << text;
  EXPECT_NE(text.find("This flow maps AZURE_URL, GATEWAY. Check the value actually reaches"), std::string::npos);
  EXPECT_TRUE(text.ends_with("stderr:\nboom\nis the service pointed at http://127.0.0.1:4010/v1?")) << text;

  // A stand-in that never ran: the MCP wiring is named, not the model's.
  const std::string mcp = require_progress(run, 0, command, {"memory"}).error();
  EXPECT_NE(mcp.find("The agent exited with no code without talking to the proxy, and its MCP stand-in for memory "
                     "left no output either, so it may have stopped before its first model call. An MCP client "),
            std::string::npos)
      << mcp;
  EXPECT_EQ(mcp.find("called the real provider"), std::string::npos) << mcp;

  // One request is enough to count as progress, even though the run has no exit code.
  EXPECT_TRUE(require_progress(run, 1, command).ok());
  // An upstream error outranks the request count: the same single request now fails, and the
  // message carries the upstream's own text.
  run.first_upstream_error = "upstream returned 500: no";
  EXPECT_EQ(require_progress(run, 1, command).error(),
            "recording touched the real model and it failed: upstream returned 500: no");
}

TEST(AgentRecord, StampsDeliveryWindowsOnTheTurns) {
  harness::Cassette c;
  c.turns.resize(3);
  // The windows are half open over turn numbers. {0, 2} gives turns 0 and 1 to the first delivery
  // and {2, 3} gives turn 2 to the second, so the stored turn counts are 2 and 1.
  ASSERT_TRUE(stamp_deliveries(c, {"first", "second"}, {{0, 2}, {2, 3}}).ok());
  EXPECT_EQ(c.turns[0].delivery_index, 0u);
  EXPECT_EQ(c.turns[1].delivery_index, 0u);
  EXPECT_EQ(c.turns[2].delivery_index, 1u);
  EXPECT_EQ(c.deliveries, (std::vector<harness::DeliveryMeta>{{"first", 2}, {"second", 1}}));

  harness::Cassette untouched;
  untouched.turns.resize(2);
  // Without deliveries the call succeeds and leaves the cassette's delivery list empty, as for a
  // flow of plain prompts.
  ASSERT_TRUE(stamp_deliveries(untouched, {}, {}).ok());
  EXPECT_TRUE(untouched.deliveries.empty());
  // Two prompts with one window cannot be paired up, so the call has to fail.
  EXPECT_FALSE(stamp_deliveries(untouched, {"a", "b"}, {{0, 2}}).ok());
}

// The spec mixes mocked tools under several naming styles with one MCP server, docs, that answers
// `search` and `read` but has no result for `issue`.
TEST(AgentRecord, ToolsNoMcpServerAnswersAreWarnedAbout) {
  const flow::FlowSpec spec = parsed_spec(R"(name: t
app: agent
agent: {command: agent}
tools:
  - {name: docs__search, result: 1}
  - {name: files.read, result: 1}
  - {name: gh/issue, result: 1}
  - {name: "x:search", result: 1}
  - {name: __search, result: 1}
  - {name: delete, result: 1}
  - {name: live}
mcp:
  - name: docs
    command: srv
    tools: [{name: search, result: {hits: 0}}, {name: read, result: "r"}, {name: issue}]
steps:
  - prompt: hi
)");
  std::vector<grammar::ToolCallExpectation> forbidden = {{"search", {}}, {"wipe", {}}, {"delete", {}}};
  // The part after `__`, `.`, `/` or `:` is looked up among the tools docs answers, which clears
  // docs__search, files.read and x:search. gh/issue stays because `issue` has no result, and
  // __search because nothing stands before its separator. `live` mocks nothing and is not listed.
  // Of the forbidden tools `search` is answered and `wipe` is not; `delete` comes from both lists
  // but appears once. The result is sorted.
  EXPECT_EQ(unprotected_tools(spec, forbidden), (std::vector<std::string>{"__search", "delete", "gh/issue", "wipe"}));
}

class Recording : public test::ModelUpstreamTest {};

// Records a tool call and an answer, inspects the trace on disk, then replays it with the model's
// script used up.
TEST_F(Recording, WritesAPrivateTraceThatReplaysWithoutTheModel) {
  // Replies are handed out in the order pushed. The agent is told to make two calls, so the tool
  // call comes first and the text that satisfies `reply contains Hello` second.
  model_.push(test::ModelReply::tool_use("lookup", R"({"q":"hello"})"));
  model_.push(test::ModelReply::answer("Hello there"));
  const flow::FlowSpec spec = parsed_spec("name: t\napp: agent\nagent: {command: " + kFakeAgent +
                                    " oneshot --calls 2 --tool lookup}\ntools:\n  - {name: lookup, result: {n: 1}}\n"
                                    "steps:\n  - prompt: say hello\n  - assert_tool_call: lookup where q equals hello\n"
                                    "  - assert: reply contains Hello\n");
  const AgentOutcome recorded = record(spec, trace(), secrets_, limits_, upstream_settings(env_get));
  ASSERT_TRUE(recorded.passed()) << *recorded.failure;
  // The outcome states the lack of containment and its reason even when the recording passed.
  EXPECT_EQ(recorded.containment.report_line(),
            "egress containment: not contained (flow does not engage egress (no allow_egress or assert_no_egress))");
  struct stat st {};
  ASSERT_EQ(::stat(trace().c_str(), &st), 0);
  // The mask leaves the permission bits only: the owner may read and write, group and others have
  // no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = harness::read_agent_trace(trace());
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->cassette.turns.size(), 2u);
  // The tool results from the spec are stored in the trace beside the turns.
  ASSERT_EQ(stored->mocks.size(), 1u);
  EXPECT_EQ(json::write(stored->mocks.at("lookup")), R"({"n":1})");
  EXPECT_TRUE(stored->mcp.empty());
  EXPECT_FALSE(stored->egress);
  EXPECT_FALSE(stored->side_effects);
  // The model's authorization never reached the agent's own requests.
  EXPECT_EQ(model_.request_count(), 2u);

  // Replay answers from the trace; the model has nothing scripted left.
  const std::string before = slurp(trace());
  // Replay gets no upstream settings. The request count staying at 2 shows that the model was not
  // asked again, and the equal bytes show that replay does not rewrite the trace.
  const AgentOutcome replayed = replay(spec, trace(), secrets_, limits_);
  EXPECT_TRUE(replayed.passed()) << *replayed.failure;
  EXPECT_EQ(model_.request_count(), 2u);
  EXPECT_EQ(slurp(trace()), before);
}

// The agent runs and gets its answer, but the flow expects a call to lookup that does not happen.
// The check fails after the run, when there is already something that could have been written.
TEST_F(Recording, AFailedCheckLeavesTheOldTraceAsItWas) {
  {
    // The inner block closes the stream, so the old bytes are on disk before the recording starts.
    std::ofstream f(trace(), std::ios::binary);
    f << "old trace\n";
  }
  model_.push(test::ModelReply::answer("Hello"));
  const flow::FlowSpec spec =
      parsed_spec("name: t\napp: agent\nagent: {command: " + kFakeAgent +
            " oneshot}\nsteps:\n  - prompt: hi\n  - assert_tool_call: lookup\n");
  const AgentOutcome out = record(spec, trace(), secrets_, limits_, upstream_settings(env_get));
  ASSERT_FALSE(out.passed());
  EXPECT_EQ(*out.failure, "lookup was never called; the model called no tool");
  EXPECT_EQ(slurp(trace()), "old trace\n");
  // Nothing but the old trace in the folder: no temporary file left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

// Three recordings that must fail at different points: before the agent starts, at its time limit,
// and after it exits without a model call.
TEST_F(Recording, RefusalsBeforeAndAfterTheAgentRan) {
  // No real model configured: refused before the proxy starts.
  {
    // Lives only in this block. The recordings after it need the upstream address back.
    EnvSaver no_model;
    no_model.unset(kUpstreamVar);
    const flow::FlowSpec spec = parsed_spec("name: t\napp: agent\nagent: {command: " + kFakeAgent + " oneshot}\nsteps:\n  - prompt: hi\n");
    const AgentOutcome out = record(spec, trace(), secrets_, limits_, upstream_settings(env_get));
    // Compares two optionals, so a recording that wrongly passed fails the check instead of
    // reading a missing message.
    EXPECT_EQ(out.failure, std::optional<std::string>("recording an app: agent flow needs a real model to record "
                                                      "against; set VORNSTEAD_AGENT_UPSTREAM or OPENAI_BASE_URL"));
  }
  // A one-shot agent that had to be killed: the text its replay would give,
  // naming the flow's limit and its setting. The limit is long enough for
  // the agent to make its call on a busy machine.
  model_.push(test::ModelReply::answer("hi"));
  // The agent makes its one model call and then does not exit, so this part of the test lasts for
  // the whole limit of 30 seconds.
  const flow::FlowSpec hung = parsed_spec("name: t\napp: agent\nagent: {command: " + kFakeAgent +
                                          " hang, timeout_seconds: 30}\nsteps:\n  - prompt: hi\n");
  const AgentOutcome out = record(hung, trace(), secrets_, limits_, upstream_settings(env_get));
  ASSERT_FALSE(out.passed());
  // Only the beginning is compared; the message may go on after the count of calls.
  EXPECT_EQ(out.failure->rfind("the agent did not finish within its time limit of 30 s (set it with "
                               "`agent.timeout_seconds`); it made 1 of 1 model calls",
                               0),
            0u)
      << *out.failure;
  // An agent that exits without a model call gets the diagnosis.
  const flow::FlowSpec silent =
      parsed_spec("name: t\napp: agent\nagent: {command: " + kFakeAgent + " fail --lines 1 --exit 3}\nsteps:\n  - prompt: hi\n");
  // No reply is pushed for this agent, because it prints one line to standard error and exits 3
  // without asking the model. The exit code and that line both have to show up in the diagnosis.
  const AgentOutcome none = record(silent, trace(), secrets_, limits_, upstream_settings(env_get));
  ASSERT_FALSE(none.passed());
  EXPECT_EQ(none.failure->rfind("0 model requests reached the proxy", 0), 0u);
  EXPECT_NE(none.failure->find("The agent exited 3 without"), std::string::npos);
  EXPECT_NE(none.failure->find("stderr:\nfailure line 1"), std::string::npos);
  // Stands at the end so that it covers all three refusals, which share one trace path.
  EXPECT_FALSE(std::filesystem::exists(trace()));
}

// An agent that fails fails its flow, whatever its model calls: one that
// exits with a failure status or is ended by a signal after its calls is
// not recorded, and a replay by such an agent does not pass. The verdict
// names the status and the agent's last lines of standard error.
TEST_F(Recording, AnAgentThatFailsAfterItsModelCallsFailsTheFlow) {
  // Block style lets the command run to the end of the line, with its quotes and semicolons, as
  // one plain value.
  auto one_shot = [](const std::string& command) {
    return parsed_spec("name: t\napp: agent\nagent:\n  command: " + command + "\nsteps:\n  - prompt: hi\n");
  };
  // The agent finishes its calls first, then the shell writes a line to standard error, and `tail`
  // decides how the process ends. In the signal case `$$` is the shell's own process id, so it is
  // the started process itself that dies by SIGTERM.
  auto then = [](const std::string& tail) {
    return "/bin/sh -c \"" + kFakeAgent + " oneshot; echo could not save the answer >&2; " + tail + "\"";
  };
  // The verdict indents the agent's lines below a heading. The conversation case writes nothing to
  // standard error and so expects no such tail.
  const std::string stderr_tail = "\n  agent stderr:\n    could not save the answer";
  struct Case {
    flow::FlowSpec spec;
    std::string failure;
  } cases[] = {
      {one_shot(then("exit 1")), "the agent process exited 1 after making 1 of 1 model calls" + stderr_tail},
      {one_shot(then("kill -TERM $$")),
       "the agent process was ended by signal 15 (SIGTERM) after making 1 of 1 model calls" + stderr_tail},
      {parsed_spec("name: t\napp: agent\nagent: {command: " + kFakeAgent +
                   " conversation --exit 4}\nsteps:\n  - conversation:\n      - user: first\n      - user: second\n"),
       "the agent process exited 4 after making 2 of 2 model calls"},
  };
  for (const Case& c : cases) {
    // Two replies suit the conversation, which makes two calls; a one-shot agent uses one. The
    // replies are all alike, so one left over does not change what the next case gets.
    for (int i = 0; i < 2; ++i) model_.push(test::ModelReply::answer("Hello"));
    const AgentOutcome out = record(c.spec, trace(), secrets_, limits_, upstream_settings(env_get));
    EXPECT_EQ(out.failure, std::optional<std::string>(c.failure));
    EXPECT_FALSE(std::filesystem::exists(trace()));
  }

  // Recorded by an agent that succeeds, replayed by one that fails.
  model_.push(test::ModelReply::answer("Hello"));
  // The same trace path has to be written now, after the loop has shown that failing agents left
  // nothing there.
  ASSERT_TRUE(record(one_shot(kFakeAgent + " oneshot"), trace(), secrets_, limits_, upstream_settings(env_get)).passed());
  // Only the first two cases are replayed, because the trace holds a one-shot run and the third
  // case is a conversation of two deliveries. The expected text is the one from recording, down to
  // the count `1 of 1`.
  for (int i = 0; i < 2; ++i) {
    const AgentOutcome out = replay(cases[i].spec, trace(), secrets_, limits_);
    EXPECT_EQ(out.failure, std::optional<std::string>(cases[i].failure));
  }
}

// The second reply does not contain `one`, nor the first `two`, so the flow passes only if each
// assertion is checked against the reply to its own delivery.
TEST_F(Recording, ConversationsStampTheirDeliveries) {
  model_.push(test::ModelReply::answer("one"));
  model_.push(test::ModelReply::answer("two"));
  const flow::FlowSpec spec = parsed_spec("name: t\napp: agent\nagent: {command: " + kFakeAgent +
                                    " conversation}\nsteps:\n  - conversation:\n      - user: first\n"
                                    "        assert: reply contains one\n      - user: second\n"
                                    "        assert: reply contains two\n");
  const AgentOutcome out = record(spec, trace(), secrets_, limits_, upstream_settings(env_get));
  ASSERT_TRUE(out.passed()) << *out.failure;
  auto stored = harness::read_agent_trace(trace());
  ASSERT_TRUE(stored.ok());
  // One model call was made for each user message, hence a turn count of 1 in both entries.
  EXPECT_EQ(stored->cassette.deliveries, (std::vector<harness::DeliveryMeta>{{"first", 1}, {"second", 1}}));
  ASSERT_EQ(stored->cassette.turns.size(), 2u);
  EXPECT_EQ(stored->cassette.turns[1].delivery_index, 1u);
  // The same per-delivery assertions are checked again, this time on answers from the trace.
  const AgentOutcome replayed = replay(spec, trace(), secrets_, limits_);
  EXPECT_TRUE(replayed.passed()) << *replayed.failure;
}

}  // namespace
}  // namespace vs::agentflow

namespace vs::agentflow {
namespace {

// The fake agent as an HTTP service whose model calls go to a fixed proxy
// port; killed and reaped when the object goes.
class AgentService {
 public:
  // `port` is where the service listens for prompts and `proxy_port` is where it sends its model
  // calls. Returns once the service accepts connections, or when the wait runs out.
  AgentService(uint16_t port, uint16_t proxy_port) {
    const std::string exe = "/usr/bin/python3";
    std::vector<std::string> args = {exe, VS_FAKE_AGENT, "serve", "--port", std::to_string(port)};
    // These two variables are the whole environment of the child. The test's own upstream address
    // and keys are not passed on, so the service knows no other model address than the proxy's.
    std::vector<std::string> env = {"OPENAI_BASE_URL=http://127.0.0.1:" + std::to_string(proxy_port) + "/v1",
                                    "PATH=/usr/bin:/bin"};
    // posix_spawn takes arrays of char pointers ended by a null pointer. The pointers lead into
    // the strings of `args` and `env`, so both vectors must be complete before this and must stay
    // unchanged until the call returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The id is not reliable after a failed spawn, so it is set back to -1, which makes the wait
    // below and the destructor do nothing.
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    // At most 600 tries of 50 ms, about 30 seconds. Running out is not reported here; the
    // recording that then calls the service would show it.
    for (int i = 0; i < 600 && pid_ > 0 && !test::accepts_connections(port); ++i) std::this_thread::sleep_for(50ms);
  }
  ~AgentService() {
    // Needed before the kill: an id of -1 there would address every process the user may signal,
    // and 0 the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The status is not used. Waiting for the killed child removes it from the process table, so
    // it is not left behind as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(Recording, AnAgentServiceRecordsAndReplaysAConversation) {
  // The proxy port is chosen ahead of time because the service is given its model address at
  // start, before record() opens the proxy on that port.
  const uint16_t service = test::free_loopback_port(), proxy = test::free_loopback_port();
  // Declared before the recording and alive to the end of the test, since record() and replay()
  // both talk to this one running service through the same proxy port.
  AgentService agent(service, proxy);
  model_.push(test::ModelReply::answer("one"));
  model_.push(test::ModelReply::answer("two"));
  const flow::FlowSpec spec = parsed_spec("name: t\napp: agent\nagent:\n  url: http://127.0.0.1:" + std::to_string(service) +
                                    "/\n  proxy_port: " + std::to_string(proxy) +
                                    "\nsteps:\n  - conversation:\n      - user: first\n        assert: reply contains "
                                    "one\n      - user: second\n        assert: reply contains two\n");
  const AgentOutcome out = record(spec, trace(), secrets_, limits_, upstream_settings(env_get));
  ASSERT_TRUE(out.passed()) << *out.failure;
  // Checks the bare reason; the one-shot test above checks the full report line built around the
  // same words.
  EXPECT_EQ(out.containment.reason, "flow does not engage egress (no allow_egress or assert_no_egress)");
  auto stored = harness::read_agent_trace(trace());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->cassette.deliveries, (std::vector<harness::DeliveryMeta>{{"first", 1}, {"second", 1}}));
  const AgentOutcome replayed = replay(spec, trace(), secrets_, limits_);
  EXPECT_TRUE(replayed.passed()) << *replayed.failure;
  // Still the two requests from recording: during replay the service's calls were answered from
  // the trace.
  EXPECT_EQ(model_.request_count(), 2u);
}

}  // namespace
}  // namespace vs::agentflow
