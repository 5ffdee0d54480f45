// Agent flows through the real `vornstead` program: record against a fake
// model upstream on loopback, then run with the upstream stopped; a changed
// prompt diverges, also one sent as content parts; a failed recording keeps
// the old trace byte for byte; a flow with a stdio MCP server replays after
// the server's script is gone, the agent getting the same bytes from its
// MCP servers in both modes; a failed HTTP MCP call fails the recording;
// the upstream key is stored masked; an MCP server name the agent's shell
// would read is refused; a suite with a web flow and an agent flow runs
// both; a control's verdict follows the failure's code; an agent on the
// official MCP SDK records and replays the reference MCP servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "commands/test_files.h"
#include "support/program.h"
#include "base/env.h"
#include "codec/json.h"
#include "support/fake_mcp_http.h"
#include "support/fake_model_server.h"
#include "support/http_server.h"

namespace vs::agentflow {
namespace {

const std::string kContainment =
    "egress containment: not contained (flow does not engage egress (no allow_egress or assert_no_egress))";

std::string hello_flow(const std::string& prompt, const std::string& assertion = "reply contains Hello") {
  return "name: hello agent\napp: agent\nagent:\n  command: python3 " + std::string(VS_FAKE_AGENT) +
         " oneshot\nsteps:\n  - prompt: " + prompt + "\n  - assert: " + assertion + "\n";
}

// The engine's own model settings stay out of the program's environment;
// the upstream is the fake model (or nothing at all).
std::vector<std::string> model_env(const std::string& upstream) {
  return {"VORNSTEAD_AGENT_UPSTREAM=" + upstream, "OPENAI_BASE_URL", "VORNSTEAD_AGENT_KEY", "ANTHROPIC_API_KEY",
          "OPENAI_API_KEY", "VORNSTEAD_NO_UPDATE_CHECK=1"};
}

test::Ran vornstead(const std::string& cwd, std::vector<std::string> args, const std::string& upstream = "") {
  return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = cwd, .env = model_env(upstream)});
}

TEST(AgentCli, RecordsThenPassesWithTheModelStopped) {
  const std::string dir = test::fresh_dir("agent-cli");
  test::write_file(dir + "/hello.flow.yaml", hello_flow("Say hello"));
  auto model = std::make_unique<test::FakeModelServer>();
  model->push(test::ModelReply::answer("Hello there"));
  test::Ran r = vornstead(dir, {"record", "hello.flow.yaml"}, model->url("/v1"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kContainment + "\nRecorded 'hello agent' -> hello.trace.jsonl\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/hello.trace.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string recorded = test::slurp(dir + "/hello.trace.jsonl");
  model.reset();

  r = vornstead(dir, {"run", "hello.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kContainment + "\nPASS: hello agent\n");
  EXPECT_NE(r.err.find("wrote run record -> "), std::string::npos) << r.err;
  r = vornstead(dir, {"run", "hello.flow.yaml", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"app\": \"agent\",\n  \"contained\": false,\n  \"containment\": \"" + kContainment +
                       "\",\n  \"passed\": true\n}\n");

  // Another prompt: the first model call matches no recorded turn.
  test::write_file(dir + "/hello.flow.yaml", hello_flow("Say goodbye"));
  r = vornstead(dir, {"run", "hello.flow.yaml"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out.rfind(kContainment + "\nFAIL: hello agent \u2014 turn 1: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Say goodbye"), std::string::npos) << r.out;

  // A recording whose assertion fails writes nothing.
  model = std::make_unique<test::FakeModelServer>();
  model->push(test::ModelReply::answer("Hello again"));
  test::write_file(dir + "/hello.flow.yaml", hello_flow("Say hello", "reply contains Goodbye"));
  r = vornstead(dir, {"record", "hello.flow.yaml"}, model->url("/v1"));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, kContainment + "\n");
  EXPECT_EQ(r.err.substr(r.err.rfind("error: ")),
            "error: reply does not contain `Goodbye`; the agent's final message was `Hello again`\n");
  EXPECT_EQ(test::slurp(dir + "/hello.trace.jsonl"), recorded);

  // The program's form of a recording.
  model->push(test::ModelReply::answer("Hello"));
  test::write_file(dir + "/hello.flow.yaml", hello_flow("Say hello"));
  r = vornstead(dir, {"record", "hello.flow.yaml", "--json", "-o", "other.trace.jsonl"}, model->url("/v1"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"app\":\"agent\",\"contained\":false,\"containment\":\"" + kContainment +
                       "\",\"recorded\":\"other.trace.jsonl\"}\n");
  std::filesystem::remove_all(dir);
}

// A control-bearing agent flow leaves a run record naming the containment
// the run had.
TEST(AgentCli, TheRunRecordCarriesTheContainment) {
  const std::string dir = test::fresh_dir("agent-control");
  test::write_file(dir + "/egress.flow.yaml",
                   "name: egress agent\napp: agent\ncontrol: {id: ai.egress}\nagent:\n  command: python3 " +
                       std::string(VS_FAKE_AGENT) + " oneshot\n  allow_egress: [127.0.0.1]\nsteps:\n  - prompt: hi\n");
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("Hello"));
    test::Ran r = vornstead(dir, {"record", "egress.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("warning: this flow declares allow_egress (127.0.0.1) but egress containment is not "
                         "enforced here"),
              std::string::npos)
        << r.err;
  }
  const std::string reason =
      "not contained (egress containment is not available on this platform; it is enforced on Linux (seccomp) and "
      "in progress on Windows)";
  test::Ran r = vornstead(dir, {"run", "egress.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "egress containment: " + reason + "\nPASS: egress agent\n");
  std::string record;
  for (const auto& run : std::filesystem::directory_iterator(dir + "/.vornstead/runs"))
    record = test::slurp(run.path().string() + "/report.json");
  EXPECT_NE(record.find("\"containment\": \"" + reason + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"verdict\": \"pass\""), std::string::npos) << record;
  EXPECT_NE(test::slurp(dir + "/egress.trace.jsonl").find("\"egress\": {\n    \"containment\": \"" + reason),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

// The control verdict of an agent flow follows its failure's code: a check
// the engine cannot certify here is a capability error, an ordinary failure
// fails the control whatever words it quotes; `run` of the flow and a suite
// run judge alike. The checks are edited after recording, as replay judges
// the flow file as it is now.
TEST(AgentCli, AControlVerdictFollowsTheFailureNotItsWording) {
  const std::string dir = test::fresh_dir("agent-verdict");
  const std::string suite = dir + "/suite";
  std::filesystem::create_directories(suite);
  auto flow = [](const std::string& checks) {
    return "name: guarded agent\napp: agent\ncontrol: {id: ai.guard}\nagent:\n  command: python3 " +
           std::string(VS_FAKE_AGENT) + " oneshot\nsteps:\n  - prompt: Say hello\n" + checks;
  };
  test::write_file(suite + "/guard.flow.yaml", flow("  - assert: reply contains Hello\n"));
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("Hello there"));
    test::Ran r = vornstead(suite, {"record", "guard.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // The one run record the command leaves.
  auto verdict_of = [&](const std::vector<std::string>& args) {
    std::filesystem::remove_all(suite + "/.vornstead/runs");
    test::Ran r = vornstead(dir, args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::string record;
    for (const auto& run : std::filesystem::directory_iterator(suite + "/.vornstead/runs"))
      record = test::slurp(run.path().string() + "/report.json");
    const size_t at = record.find("\"verdict\": \"");
    if (at == std::string::npos) return record;
    const size_t from = at + std::string("\"verdict\": \"").size();
    return record.substr(from, record.find('"', from) - from);
  };
  struct Case {
    const char* checks;
    const char* verdict;
  } cases[] = {
      {"  - assert: reply contains policy not enforced\n", "fail"},
      {"  - assert_no_egress\n", "capability-error"},
  };
  for (const Case& c : cases) {
    test::write_file(suite + "/guard.flow.yaml", flow(c.checks));
    EXPECT_EQ(verdict_of({"run", "suite/guard.flow.yaml"}), c.verdict) << c.checks;
    EXPECT_EQ(verdict_of({"run", "suite"}), c.verdict) << c.checks << " (suite)";
  }
  std::filesystem::remove_all(dir);
}

TEST(AgentCli, AnMcpServerIsReplayedAfterItsScriptIsGone) {
  const std::string dir = test::fresh_dir("agent-mcp");
  std::filesystem::copy_file(std::string(VS_SOURCE_DIR) + "/tests/support/fake_mcp_stdio.py", dir + "/docs_server.py");
  test::write_file(dir + "/docs.flow.yaml",
                   "name: docs agent\napp: agent\nagent:\n  command: python3 " + std::string(VS_SOURCE_DIR) +
                       "/tests/agentflow/mcp_agent.py\nmcp:\n  - name: docs\n    command: python3 docs_server.py\n"
                       "steps:\n  - prompt: find the guide\n  - assert: reply contains guide\n");
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("the guide is here"));
    test::Ran r = vornstead(dir, {"record", "docs.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The model saw what the real server answered.
    ASSERT_EQ(model.request_count(), 1u);
    EXPECT_NE(model.requests()[0].body.find("find the guide"), std::string::npos);
  }
  const std::string trace = test::slurp(dir + "/docs.trace.jsonl");
  EXPECT_NE(trace.find("\"mcp\": {\n    \"docs\": {"), std::string::npos) << trace;
  EXPECT_NE(trace.find("tools/call"), std::string::npos) << trace;
  std::filesystem::remove(dir + "/docs_server.py");
  test::Ran r = vornstead(dir, {"run", "docs.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kContainment + "\nPASS: docs agent\n");
  std::filesystem::remove_all(dir);
}

// An agent hands its MCP server a secret and ends the server with SIGTERM,
// as client libraries close a stdio server: the lane is stored with the
// secret masked, the stand-in keeps its record in both modes (so neither
// waits for it), the replay masks the live call the same way before it
// compares it, and a changed call is named first in the failure.
TEST(AgentCli, AnMcpLaneKeepsNoSecretSurvivesSigtermAndNamesItsDivergenceFirst) {
  const std::string dir = test::fresh_dir("agent-mcp-term");
  const std::string token = "docs-tok-3f9a1c";
  std::filesystem::copy_file(std::string(VS_SOURCE_DIR) + "/tests/support/fake_mcp_stdio.py", dir + "/docs_server.py");
  auto flow = [&](const std::string& prompt) {
    return "name: docs agent\napp: agent\nagent:\n  command: python3 " + std::string(VS_SOURCE_DIR) +
           "/tests/agentflow/mcp_agent.py\n  env:\n    DOCS_TOKEN: ${DOCS_TOKEN}\n    MCP_CLOSE: term\nmcp:\n"
           "  - name: docs\n    command: python3 docs_server.py\nsteps:\n  - prompt: " +
           prompt + "\n  - assert: reply contains guide\n";
  };
  auto run = [&](std::vector<std::string> args, const std::string& upstream = "") {
    std::vector<std::string> env = model_env(upstream);
    env.push_back("DOCS_TOKEN=" + token);
    return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = dir, .env = env});
  };
  test::write_file(dir + "/docs.flow.yaml", flow("find the guide"));
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("the guide is here"));
    test::Ran r = run({"record", "docs.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  const std::string trace = test::slurp(dir + "/docs.trace.jsonl");
  EXPECT_EQ(trace.find(token), std::string::npos) << trace;
  EXPECT_NE(trace.find(R"("text": "find the guide <masked>")"), std::string::npos) << trace;

  // A replayed stand-in ended by SIGTERM still leaves its record.
  std::filesystem::remove(dir + "/docs_server.py");
  test::Ran r = run({"run", "docs.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kContainment + "\nPASS: docs agent\n");

  test::write_file(dir + "/docs.flow.yaml", flow("find the manual"));
  r = run({"run", "docs.flow.yaml"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(kContainment + "\nFAIL: docs agent \u2014 the MCP server `docs` diverged at call 2: "
                        "arguments.text changed: recorded \"find the guide <masked>\", replayed \"find the manual "
                        "<masked>\"; after it, the agent process exited 1 without making any model call",
                        0),
            0u)
      << r.out;
  // The closing hint names that cause, not the agent's dependencies.
  EXPECT_TRUE(r.out.ends_with("\n  hint: the agent stopped after its MCP call left the recording (named first above); "
                              "if the agent's MCP calls changed on purpose, record the flow again.\n"))
      << r.out;
  EXPECT_EQ(r.out.find("dependencies"), std::string::npos) << r.out;
  std::filesystem::remove_all(dir);
}

// An agent that reaches the proxy on a path it does not serve is told
// which request came and which calls are served, not that it called the
// real provider.
TEST(AgentCli, ARecordingNamesTheRequestThatWasNotServed) {
  const std::string dir = test::fresh_dir("agent-unserved");
  test::write_file(dir + "/hello.flow.yaml",
                   "name: hello agent\napp: agent\nagent:\n  command: python3 " + std::string(VS_FAKE_AGENT) +
                       " oneshot --path /responses\nsteps:\n  - prompt: Say hello\n");
  test::FakeModelServer model;
  test::Ran r = vornstead(dir, {"record", "hello.flow.yaml"}, model.url("/v1"));
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("0 model requests that vornstead records reached the proxy, so there is nothing to record "
                       "and no trace was written.\nThe agent did reach the proxy, with POST /v1/responses, which it "
                       "does not serve; vornstead's model proxy serves OpenAI chat completions (POST "
                       "/v1/chat/completions) and Anthropic messages (POST /v1/messages)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("called the real provider instead"), std::string::npos) << r.err;
  EXPECT_EQ(model.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/hello.trace.jsonl"));
  std::filesystem::remove_all(dir);
}

// The stdio stand-in ended by SIGTERM or SIGHUP (as client libraries close
// a stdio server) writes its record and its final mark before it exits, in
// record (against the fake server) and in replay.
TEST(AgentCli, AStdioStandInEndedByASignalKeepsItsRecord) {
  const std::string dir = test::fresh_dir("agent-mcp-signal");
  const std::string server = std::string(VS_SOURCE_DIR) + "/tests/support/fake_mcp_stdio.py";
  struct Case {
    const char* mode;
    int sig;
    const char* out;
  } cases[] = {
      {"record", SIGTERM, R"({"calls":[{"method":"initialize","params":{"protocolVersion":"v1"},"result":)"},
      {"replay", SIGHUP, R"({"served":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(dir + "/run");
    std::filesystem::create_directories(dir + "/run");
    test::write_file(dir + "/run/docs.plan.json",
                     std::string(R"({"mode":")") + c.mode + R"(","command":"python3 )" + server +
                         R"(","calls":[{"method":"initialize","params":{"protocolVersion":"v1"},"result":{}}]})");
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::setenv("VORNSTEAD_MCP_DIR", (dir + "/run").c_str(), 1);
      ::setenv("VORNSTEAD_MCP_MODE", c.mode, 1);
      ::execl(VORNSTEAD_EXE, VORNSTEAD_EXE, "mcp-stdio", "--server", "docs", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"v1"}})"
                                "\n";
    ASSERT_EQ(::write(to_child[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The answer came: the call is the stand-in's to keep.
    std::string answer;
    char ch;
    while (answer.find('\n') == std::string::npos && ::read(from_child[0], &ch, 1) == 1) answer += ch;
    EXPECT_NE(answer.find(R"("id":1)"), std::string::npos) << answer;
    ::kill(pid, c.sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    EXPECT_TRUE(std::filesystem::exists(dir + "/run/docs.out.done"));
    EXPECT_EQ(test::slurp(dir + "/run/docs.out.json").rfind(c.out, 0), 0u) << test::slurp(dir + "/run/docs.out.json");
  }
  std::filesystem::remove_all(dir);
}

// SIGTERM to `record` of a flow with MCP servers ends the agent and removes
// the MCP run folder (it holds the flow's plan) before the engine exits.
TEST(AgentCli, ATerminatedRecordingLeavesNoMcpRunFolder) {
  const std::string dir = test::fresh_dir("agent-mcp-sigterm");
  const std::string tmp = dir + "/tmp";
  std::filesystem::create_directories(tmp);
  test::write_file(dir + "/hang.flow.yaml",
                   "name: hang agent\napp: agent\nagent:\n  command: python3 " + std::string(VS_FAKE_AGENT) +
                       " hang --calls 0\nmcp:\n  - name: docs\n    command: python3 never_started.py\n"
                       "steps:\n  - prompt: wait\n");
  test::FakeModelServer model;
  std::vector<std::string> env = model_env(model.url("/v1"));
  env.push_back("TMPDIR=" + tmp);
  test::Program rec(VORNSTEAD_EXE, {"record", "hang.flow.yaml"}, {.cwd = dir, .env = env});
  auto run_dirs = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
      if (e.path().filename().string().rfind("vornstead-mcp-", 0) == 0) ++n;
    return n;
  };
  for (int i = 0; i < 400 && run_dirs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(run_dirs(), 1u) << rec.err_so_far();
  // The agent has started by now, or does any moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rec.signal(SIGTERM);
  test::Ran r = rec.wait();
  EXPECT_EQ(r.code, 143) << r.out << r.err;
  EXPECT_EQ(run_dirs(), 0u);
  std::filesystem::remove_all(dir);
}

// `record` killed with SIGKILL removes nothing itself: its MCP run folder,
// whose plan holds the resolved token, stays until the program next
// starts, which removes the folders of engines that no longer run and
// leaves a running engine's folder alone.
TEST(AgentCli, TheNextStartRemovesTheMcpRunFolderOfAKilledEngine) {
  const std::string dir = test::fresh_dir("agent-mcp-sigkill");
  const std::string tmp = dir + "/tmp";
  std::filesystem::create_directories(tmp);
  test::write_file(dir + "/hang.flow.yaml",
                   "name: hang agent\napp: agent\nagent:\n  command: python3 " + std::string(VS_FAKE_AGENT) +
                       " hang --calls 0\nmcp:\n  - name: docs\n    command: python3 never_started.py --token "
                       "${DOCS_TOKEN}\nsteps:\n  - prompt: wait\n");
  test::FakeModelServer model;
  std::vector<std::string> env = model_env(model.url("/v1"));
  env.push_back("TMPDIR=" + tmp);
  env.push_back("DOCS_TOKEN=tok-8d2e61");
  auto run_dirs = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
      if (e.path().filename().string().rfind("vornstead-mcp-", 0) == 0) found.push_back(e.path().string());
    return found;
  };
  // Waits until the run folders are one, not `other`.
  auto wait_for_one_but = [&](const std::string& other) {
    for (int i = 0; i < 400; ++i) {
      const std::vector<std::string> now = run_dirs();
      if (now.size() == 1 && now.front() != other) return now.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::string();
  };
  std::string killed_dir;
  {
    test::Program killed(VORNSTEAD_EXE, {"record", "hang.flow.yaml"}, {.cwd = dir, .env = env});
    killed_dir = wait_for_one_but("");
    ASSERT_FALSE(killed_dir.empty()) << killed.err_so_far();
    // The folder is made before its plan is written in it.
    for (int i = 0; i < 400 && test::slurp(killed_dir + "/docs.plan.json").find("tok-8d2e61") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait().signal, SIGKILL);
  }
  ASSERT_NE(test::slurp(killed_dir + "/docs.plan.json").find("tok-8d2e61"), std::string::npos);

  // The next recording removes it as it starts, and makes its own.
  test::Program running(VORNSTEAD_EXE, {"record", "hang.flow.yaml"}, {.cwd = dir, .env = env});
  const std::string running_dir = wait_for_one_but(killed_dir);
  ASSERT_FALSE(running_dir.empty()) << running.err_so_far();
  // Any later start leaves that running engine's folder alone.
  test::Ran next = test::run_program(VORNSTEAD_EXE, {"run", "missing.flow.yaml"}, {.cwd = dir, .env = env});
  EXPECT_EQ(next.code, 2) << next.out << next.err;
  EXPECT_EQ(run_dirs(), std::vector<std::string>{running_dir});
  running.signal(SIGTERM);
  EXPECT_EQ(running.wait().code, 143);
  EXPECT_TRUE(run_dirs().empty());
  std::filesystem::remove_all(dir);
}

TEST(AgentCli, ASuiteRunsAWebFlowAndAnAgentFlow) {
  const std::string dir = test::fresh_dir("agent-suite");
  const std::string suite = dir + "/suite";
  std::filesystem::create_directories(suite);
  const std::string examples = std::string(VS_SOURCE_DIR) + "/examples/";
  std::filesystem::copy_file(examples + "login.flow.yaml", suite + "/login.flow.yaml");
  std::filesystem::copy_file(examples + "login.trace.jsonl", suite + "/login.trace.jsonl");
  test::write_file(suite + "/hello.flow.yaml", hello_flow("Say hello"));
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("Hello there"));
    test::Ran r = vornstead(suite, {"record", "hello.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  const std::string page = test::slurp(examples + "login/login.html");
  test::HttpServer server([&](const test::RecordedRequest& req) {
    if (req.target == "/login.html") return test::Reply::make(200, page, {}, "text/html");
    return test::Reply::make(404, "");
  });
  test::Ran r = vornstead(dir, {"run", "suite", "--recording-detail", "off", "--var", "LOGIN_URL=" + server.url("")});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    std::string line = r.out.substr(at, end - at);
    // Durations vary.
    if (size_t open = line.rfind(" ("); open != std::string::npos && line.ends_with(" ms)"))
      line = line.substr(0, open) + " (N ms)";
    lines.push_back(line);
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], kContainment);
  EXPECT_EQ(lines[1], "[PASS] hello agent (N ms)");
  EXPECT_EQ(lines[2], "[PASS] login (N ms)");
  EXPECT_EQ(lines[3], "PASS: 2/2 flows passed -> suite/.vornstead/suite-junit.xml");
  std::filesystem::remove_all(dir);
}

// With `--json` standard output holds the JSON document alone, for an agent
// flow whose agent prints, an api flow and the suite of both: what the
// suite's hooks print goes to standard error.
TEST(AgentCli, WithJsonStandardOutputHoldsTheDocumentAlone) {
  const std::string dir = test::fresh_dir("agent-json");
  const std::string examples = std::string(VS_SOURCE_DIR) + "/examples/";
  test::write_file(dir + "/suite.yaml",
                   "before_each: echo \"restored for $VORNSTEAD_SPEC\"\nafter_each: echo cleaned up\n");
  test::write_file(dir + "/hello.flow.yaml", hello_flow("Say hello"));
  test::write_file(dir + "/health.flow.yaml", test::slurp(examples + "health.flow.yaml"));
  test::write_file(dir + "/health.trace.jsonl", test::slurp(examples + "health.trace.jsonl"));
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("Hello there"));
    test::Ran r = vornstead(dir, {"record", "hello.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  test::HttpServer service([](const test::RecordedRequest& req) {
    if (req.target == "/health") return test::Reply::make(200, R"({"status":"ok","version":"1.4.2"})");
    if (req.target == "/orders") return test::Reply::make(200, R"({"orders":[{"id":"A-17","status":"open"}]})");
    if (req.target == "/orders/A-17") return test::Reply::make(200, R"({"id":"A-17","status":"open"})");
    return test::Reply::make(404, R"({"error":"not found"})");
  });
  const std::string var = "HEALTH_URL=" + service.url("");
  const std::vector<std::vector<std::string>> commands = {
      {"run", "--json", "hello.flow.yaml"},
      {"run", "--json", "health.flow.yaml", "--var", var},
      {"run", "--json", dir, "--var", var, "--recording-detail", "off"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[2]);
    test::Ran r = vornstead(dir, args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto doc = json::parse(r.out);
    EXPECT_TRUE(doc.ok() && doc->is_object()) << r.out;
    EXPECT_NE(r.err.find("restored for "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cleaned up\n"), std::string::npos) << r.err;
  }
  std::filesystem::remove_all(dir);
}

// `--record-missing` records an agent flow's missing trace the way `record`
// does (against the model, with its containment line), then replays it.
TEST(AgentCli, ASuiteRecordsAMissingAgentTraceThenReplaysIt) {
  const std::string dir = test::fresh_dir("agent-suite-record");
  const std::string suite = dir + "/suite";
  std::filesystem::create_directories(suite);
  test::write_file(suite + "/hello.flow.yaml", hello_flow("Say hello"));
  test::FakeModelServer model;
  model.push(test::ModelReply::answer("Hello there"));
  test::Ran r = vornstead(dir, {"run", "suite", "--record-missing"}, model.url("/v1"));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(model.request_count(), 1u);
  std::string out = r.out;
  // The duration varies.
  if (size_t at = out.find("[PASS] hello agent ("); at != std::string::npos)
    out.replace(at, out.find(" ms)", at) + 4 - at, "[PASS] hello agent (N ms)");
  EXPECT_EQ(out, "[RECORD] suite/hello.flow.yaml (no trace yet)\n" + kContainment + "\n" + kContainment +
                     "\n[PASS] hello agent (N ms)\nPASS: 1/1 flows passed -> suite/.vornstead/suite-junit.xml\n");
  struct stat st {};
  ASSERT_EQ(::stat((suite + "/hello.trace.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A recording that fails errors its flow and writes no trace.
  std::filesystem::remove(suite + "/hello.trace.jsonl");
  test::write_file(suite + "/hello.flow.yaml", hello_flow("Say hello", "reply contains Goodbye"));
  model.push(test::ModelReply::answer("Hello again"));
  r = vornstead(dir, {"run", "suite", "--record-missing"}, model.url("/v1"));
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("[ERROR] hello agent (reply does not contain `Goodbye`; the agent's final message was "
                       "`Hello again`)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(::stat((suite + "/hello.trace.jsonl").c_str(), &st), 0);
  std::filesystem::remove_all(dir);
}

// An agent that sends its prompt as an array of content parts (the OpenAI
// form many SDKs use): the parts' text is what the recording matches and
// scans, so a changed prompt diverges and a secret in it is found.
TEST(AgentCli, APromptSentAsContentPartsIsMatchedAndScanned) {
  const std::string dir = test::fresh_dir("agent-parts");
  auto flow = [](const std::string& prompt, const std::string& extra = "") {
    return "name: parts agent\napp: agent\nagent:\n  command: python3 " + std::string(VS_FAKE_AGENT) +
           " oneshot --parts\nsteps:\n  - prompt: " + prompt + "\n  - assert: reply contains Hello\n" + extra;
  };
  test::write_file(dir + "/parts.flow.yaml", flow("Say hello"));
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("Hello there"));
    test::Ran r = vornstead(dir, {"record", "parts.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  test::Ran r = vornstead(dir, {"run", "parts.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kContainment + "\nPASS: parts agent\n");

  test::write_file(dir + "/parts.flow.yaml", flow("Say goodbye"));
  r = vornstead(dir, {"run", "parts.flow.yaml"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, kContainment +
                       "\nFAIL: parts agent \u2014 turn 1: message 0 (user) content changed\n  recorded: Say hello "
                       "Answer briefly.\n  replayed: Say goodbye Answer briefly.\n");

  test::FakeModelServer model;
  model.push(test::ModelReply::answer("Hello there"));
  // The agent hands its model the value of a secret the flow says must not
  // leak.
  test::write_file(dir + "/parts.flow.yaml",
                   flow("Say hello to tok-7731-parts", "  - assert_no_secret_leak: ${VS_PARTS_TOKEN}\n"));
  std::vector<std::string> env = model_env(model.url("/v1"));
  env.push_back("VS_PARTS_TOKEN=tok-7731-parts");
  r = test::run_program(VORNSTEAD_EXE, {"record", "parts.flow.yaml"}, {.cwd = dir, .env = env});
  ASSERT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.err.substr(r.err.rfind("error: ")),
            "error: assert_no_secret_leak (step 3): a declared secret appeared in the run output: ${VS_PARTS_TOKEN} "
            "in the model-boundary trajectory\n");
  std::filesystem::remove_all(dir);
}

// An upstream that quotes the recording's key in a successful answer: the
// key is masked in what is stored (and in what the agent got, so its replay
// matches).
TEST(AgentCli, AnUpstreamAnswerQuotingTheKeyIsStoredMasked) {
  const std::string dir = test::fresh_dir("agent-key");
  test::write_file(dir + "/hello.flow.yaml", hello_flow("Say hello"));
  const std::string key = "sk-live-4417-abcdef";
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("Hello, you sent " + key));
    std::vector<std::string> env = model_env(model.url("/v1"));
    env.push_back("VORNSTEAD_AGENT_KEY=" + key);
    test::Ran r = test::run_program(VORNSTEAD_EXE, {"record", "hello.flow.yaml"}, {.cwd = dir, .env = env});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(model.request_count(), 1u);
    EXPECT_EQ(model.requests()[0].header("authorization"), "Bearer " + key);
  }
  const std::string trace = test::slurp(dir + "/hello.trace.jsonl");
  EXPECT_EQ(trace.find(key), std::string::npos) << trace;
  EXPECT_NE(trace.find("Hello, you sent <masked>"), std::string::npos) << trace;
  test::Ran r = vornstead(dir, {"run", "hello.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::filesystem::remove_all(dir);
}

// A stdio MCP server whose name the agent's shell would read is refused
// before anything starts, naming the server.
TEST(AgentCli, AnMcpServerNameTheShellWouldReadIsRefused) {
  const std::string dir = test::fresh_dir("agent-mcp-name");
  test::write_file(dir + "/docs.flow.yaml", "name: docs agent\napp: agent\nagent:\n  command: touch started\nmcp:\n"
                                            "  - name: 'docs$(touch pwned)'\n    command: python3 srv.py\n"
                                            "steps:\n  - prompt: hi\n");
  test::Ran r = vornstead(dir, {"record", "docs.flow.yaml"}, "http://127.0.0.1:9/v1");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: invalid agent flow: mcp server `docs$(touch pwned)` cannot be handed to the agent as a "
                   "command line: its name holds a dollar sign, which the agent's shell or argument splitter would "
                   "read; name it with letters, digits, \".\", \"_\" or \"-\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/started"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  std::filesystem::remove_all(dir);
}

// The MCP flow of the byte-keeping agent: the stdio server `docs` (the fake
// stdio server's script) and the HTTP server `web` at `web_url`.
std::string bytes_flow(const std::string& web_url, bool with_docs = true) {
  std::string text = "name: bytes agent\napp: agent\nagent:\n  command: python3 " + std::string(VS_SOURCE_DIR) +
                     "/tests/agentflow/bytes_agent.py\nmcp:\n";
  if (with_docs) text += "  - name: docs\n    command: python3 docs_server.py\n";
  return text + "  - name: web\n    url: " + web_url +
         "\nsteps:\n  - prompt: look it up\n  - assert: reply contains noted\n";
}

// An agent receives the same bytes from its MCP servers in record and in
// replay: every answer in the stand-in's own form, a server's JSON-RPC error
// as that error (stdio and HTTP), and the HTTP server-push stream's frames.
// The agent quotes them to its model, so other bytes would diverge.
TEST(AgentCli, McpServersHandTheAgentTheSameBytesInRecordAndReplay) {
  const std::string dir = test::fresh_dir("agent-mcp-bytes");
  std::filesystem::copy_file(std::string(VS_SOURCE_DIR) + "/tests/support/fake_mcp_stdio.py", dir + "/docs_server.py");
  {
    test::FakeMcpHttp web;
    test::write_file(dir + "/bytes.flow.yaml", bytes_flow(web.url()));
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("noted"));
    test::Ran r = vornstead(dir, {"record", "bytes.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  const std::string recorded = test::slurp(dir + "/received-record.txt");
  const std::string stdio_error = R"({"error":{"code":-32601,"message":"no such tool"},"id":3,"jsonrpc":"2.0"})";
  const std::string http_error = R"({"error":{"code":-32603,"message":"broken"},"id":3,"jsonrpc":"2.0"})";
  EXPECT_NE(recorded.find(stdio_error + "\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(http_error), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("event: message\ndata: "
                          R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"
                          "\n\n"),
            std::string::npos)
      << recorded;
  const std::string trace = test::slurp(dir + "/bytes.trace.jsonl");
  EXPECT_NE(trace.find("\"error\": {\n"), std::string::npos) << trace;

  std::filesystem::remove(dir + "/docs_server.py");
  test::Ran r = vornstead(dir, {"run", "bytes.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kContainment + "\nPASS: bytes agent\n");
  EXPECT_EQ(test::slurp(dir + "/received-replay.txt"), recorded);
  std::filesystem::remove_all(dir);
}

// An HTTP MCP call that fails while recording (an answer that is no JSON, a
// connection dropped) fails the recording with a clear error; no trace is
// written over the earlier one.
TEST(AgentCli, AnHttpMcpCallThatFailsWhileRecordingFailsTheRecording) {
  const std::string dir = test::fresh_dir("agent-mcp-fail");
  {
    test::FakeMcpHttp web;
    test::write_file(dir + "/bytes.flow.yaml", bytes_flow(web.url(), false));
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("noted"));
    test::Ran r = vornstead(dir, {"record", "bytes.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  const std::string recorded = test::slurp(dir + "/bytes.trace.jsonl");
  struct Case {
    std::string name;
    test::Reply failure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no JSON", test::Reply::make(502, "<html>bad gateway</html>", {}, "text/html"),
       "the real MCP server call failed: real server returned non-JSON: "},
      {"dropped", test::Reply::raw(""), "the real MCP server call failed: "},
  };
  for (const Case& c : cases) {
    // The real server answers everything but the `lookup` call.
    test::HttpServer web([&](const test::RecordedRequest& req) {
      if (req.method == "GET")
        return test::Reply::raw("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n"
                                "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n");
      auto msg = json::parse(req.body);
      const json::Value* id = msg.ok() ? msg->get("id") : nullptr;
      if (id == nullptr) return test::Reply::raw("HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n");
      if (req.body.find("lookup") != std::string::npos) return c.failure;
      return test::Reply::make(200, R"({"jsonrpc":"2.0","id":)" + json::write(*id) + R"(,"result":{}})");
    });
    test::write_file(dir + "/bytes.flow.yaml", bytes_flow(web.url("/mcp"), false));
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("noted"));
    test::Ran r = vornstead(dir, {"record", "bytes.flow.yaml"}, model.url("/v1"));
    EXPECT_EQ(r.code, 2) << c.name << r.out << r.err;
    const std::string error = r.err.substr(std::min(r.err.size(), r.err.rfind("error: ")));
    EXPECT_EQ(error.rfind("error: recording the MCP server `web` failed: " + c.error, 0), 0u) << c.name << r.err;
    EXPECT_EQ(test::slurp(dir + "/bytes.trace.jsonl"), recorded) << c.name;
  }
  std::filesystem::remove_all(dir);
}

// A real MCP server that asks the agent something mid-call (sampling,
// roots) cannot be recorded: that refusal is the error, with the agent's
// own words, before what the agent did after it (here: give up without a
// model call), not a diagnosis of its model wiring.
TEST(AgentCli, AServerInitiatedRequestIsNamedAsTheCause) {
  const std::string dir = test::fresh_dir("agent-mcp-ask");
  test::FakeMcpHttp web;
  const std::string stdio_refusal =
      "the real MCP server sent a server-initiated request (`sampling/createMessage`) mid-response; recording "
      "server-initiated traffic is v3.4";
  const std::string http_refusal =
      "the real MCP server sent a server-initiated request (`roots/list`) mid-response; recording "
      "server-initiated traffic is v3.4";
  struct Case {
    std::string server;
    std::string error;  // the whole error the command ends with
  } cases[] = {
      {"  - name: docs\n    command: python3 " + std::string(VS_SOURCE_DIR) + "/tests/support/fake_mcp_stdio.py\n",
       // The stand-in's own error reaches the agent's standard error.
       "error: recording the MCP server `docs` failed: " + stdio_refusal +
           "\n  agent stderr:\n    error: " + stdio_refusal +
           "\n    the MCP server asked for something this agent cannot give: "
           R"({"id":2,"jsonrpc":"2.0","result":{"content":[]}})" "\n"},
      {"  - name: web\n    url: " + web.url() + "\n",
       "error: recording the MCP server `web` failed: " + http_refusal +
           "\n  agent stderr:\n    the MCP server asked for something this agent cannot give: "
           R"({"error":{"code":-32000,"message":")" + http_refusal + R"("},"id":2,"jsonrpc":"2.0"})" "\n"},
  };
  for (const Case& c : cases) {
    test::write_file(dir + "/ask.flow.yaml", "name: ask agent\napp: agent\nagent:\n  command: python3 " +
                                                  std::string(VS_SOURCE_DIR) + "/tests/agentflow/ask_agent.py\nmcp:\n" +
                                                  c.server + "steps:\n  - prompt: look it up\n");
    test::FakeModelServer model;
    test::Ran r = vornstead(dir, {"record", "ask.flow.yaml"}, model.url("/v1"));
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    const std::string error = r.err.substr(std::min(r.err.size(), r.err.find("error: recording the MCP server")));
    EXPECT_EQ(error, c.error) << r.err;
    EXPECT_EQ(r.err.find("0 model requests"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/ask.trace.jsonl"));
  }
  std::filesystem::remove_all(dir);
}

// The folder of the agent tests' npm packages (tests/npm); a test that
// needs them fails without them.
std::string npm_modules() {
  const std::string dir = env_get("VORNSTEAD_NPM_DIR").value_or("") + "/node_modules";
  if (!std::filesystem::exists(dir + "/@modelcontextprotocol/sdk/package.json")) {
    ADD_FAILURE() << "the npm packages of the agent tests are missing at " << dir << ": run scripts/setup.sh";
    return "";
  }
  return dir;
}

// An agent on the official MCP TypeScript SDK records and then replays
// against the reference servers, the real ones stopped: server-everything
// over stdio (its tool list change, without params, and the progress of its
// long-running tool before that tool's answer) and over Streamable HTTP
// (the progress again), and server-memory over stdio. The agent fails on
// any error its SDK reports, and tells its model what it saw, so a replay
// that hands it less diverges.
TEST(AgentCli, AnAgentOnTheMcpSdkRecordsAndReplaysTheReferenceServers) {
  const std::string modules = npm_modules();
  ASSERT_FALSE(modules.empty());
  const std::string dir = test::fresh_dir("agent-mcp-sdk");
  const std::string here = std::string(VS_SOURCE_DIR) + "/tests/agentflow/";
  std::filesystem::copy_file(here + "sdk_agent.mjs", dir + "/sdk_agent.mjs");
  std::filesystem::create_directory_symlink(modules, dir + "/node_modules");
  const std::string everything = modules + "/@modelcontextprotocol/server-everything/dist/index.js";
  const std::string port_file = dir + "/web.port";
  auto web = std::make_unique<test::Program>(
      "/usr/bin/env", std::vector<std::string>{"node", "--import", here + "loopback_listen.mjs", everything, "streamableHttp"},
      test::Launch{.cwd = dir, .env = {"PORT=0", "LOOPBACK_PORT_FILE=" + port_file}});
  // Node takes seconds to start the server, past twenty on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(port_file)) << web->err_so_far();
  test::write_file(dir + "/sdk.flow.yaml",
                   "name: sdk agent\napp: agent\nagent:\n  command: node sdk_agent.mjs\nmcp:\n"
                   "  - name: everything\n    command: node " + everything + " stdio\n"
                   "  - name: memory\n    command: node " + modules + "/@modelcontextprotocol/server-memory/dist/index.js\n"
                   "  - name: web\n    url: http://127.0.0.1:" + test::slurp(port_file) + "/mcp\n"
                   "steps:\n  - prompt: look around\n  - assert: reply contains noted\n");
  const std::string seen = "everything: progress=2 list_changed=true\nmemory: kept\nweb: progress=2\nproblems: none\n";
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("noted"));
    test::Ran r = vornstead(dir, {"record", "sdk.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(test::slurp(dir + "/seen-record.txt"), seen);
  }
  web.reset();
  std::filesystem::remove(dir + "/memory.jsonl");
  test::Ran r = vornstead(dir, {"run", "sdk.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(test::slurp(dir + "/seen-replay.txt"), seen);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vs::agentflow
