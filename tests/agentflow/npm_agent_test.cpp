// Agents written on the official npm client libraries (`openai` chat
// completions, `@anthropic-ai/sdk` messages, `@modelcontextprotocol/sdk`
// for the reference memory server) recorded through the real `vornstead`
// program against a loopback model that speaks each wire protocol, then
// replayed with that model stopped. The agents read what the libraries
// type (usage, created, the stop reason), log every request they send,
// put a secret of their environment into their system prompt, and the
// Anthropic one counts its tokens first. `doctor --agent` runs both.
//
// Agents on the frameworks people build with (the AI SDK, LangChain JS and
// LangGraph, the OpenAI Agents SDK in chat-completions mode, Mastra,
// LlamaIndex.TS) record and replay one conversation each: two tool calls in
// one turn, one of them a tool with an output schema mocked with a whole
// tool result, a streamed answer with usage, an MCP call holding a secret,
// the stdio server closed the framework's way; a call the proxy does not
// serve is named; another MCP call in replay is named as the cause. Mastra
// also reads two documents of the reference server at once over
// Streamable HTTP, and names its MCP tools after their server, which a
// tool-call check that expects the server's own name shows.
//
// An agent that reads two documents at once over Streamable HTTP replays
// steadily, however its two requests race each other.
//
// Claude Code's own command line records and replays a turn of a file
// write, a shell command and two MCP calls run at once.
//
// The packages come from VORNSTEAD_NPM_DIR (scripts/setup.sh installs
// them; ctest names the folder): without them these tests fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "codec/json.h"
#include "commands/test_files.h"
#include "support/fake_model_server.h"
#include "support/program.h"

namespace vs::agentflow {
namespace {

const std::string kToken = "tok-5a7e-91c3-agent";

std::string npm_dir() {
  const char* dir = std::getenv("VORNSTEAD_NPM_DIR");
  if (!dir || !std::filesystem::exists(std::string(dir) + "/node_modules/openai")) return "";
  return dir;
}

std::string agent_path(const std::string& name) {
  return std::string(VS_SOURCE_DIR) + "/tests/agentflow/npm/" + name + ".mjs";
}

struct AgentDir {
  std::string dir = test::fresh_dir("npm-agent");
  std::string attempts = dir + "/attempts.log";

  // The paths of the model requests the agent sent since the last call.
  std::vector<std::string> take_attempts() {
    std::vector<std::string> out;
    std::istringstream in(std::filesystem::exists(attempts) ? test::slurp(attempts) : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::filesystem::remove(attempts);
    return out;
  }

  test::Ran vornstead(std::vector<std::string> args, const std::string& upstream = "") {
    return test::run_program(VORNSTEAD_EXE, std::move(args),
                             {.cwd = dir,
                              .env = {"VORNSTEAD_AGENT_UPSTREAM=" + upstream, "OPENAI_BASE_URL", "VORNSTEAD_AGENT_KEY",
                                      "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "VORNSTEAD_NO_UPDATE_CHECK=1",
                                      "AGENT_TOKEN=" + kToken, "ATTEMPTS_LOG=" + attempts,
                                      "MEMORY_FILE_PATH=" + dir + "/memory.jsonl"}});
  }

  void write_flow(const std::string& agent, const std::string& prompt, const std::string& tool) {
    test::write_file(dir + "/notes.flow.yaml",
                     "name: notes agent\napp: agent\nagent:\n  command: node " + agent_path(agent) +
                         "\n  env:\n    AGENT_TOKEN: ${AGENT_TOKEN}\nmcp:\n  - name: memory\n    command: node " +
                         npm_dir() + "/node_modules/@modelcontextprotocol/server-memory/dist/index.js\nsteps:\n"
                         "  - prompt: " + prompt + "\n  - assert: reply contains noted for later\n"
                         "  - assert_tool_call: " + tool + "\n");
  }
};

const std::string kOpenAiPrefix = R"({"id":"c","object":"chat.completion","created":1700000000,"model":"gpt-test",)";
const std::string kOpenAiUsage = R"("usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25}})";

// Records and replays one agent: the upstream's three answers (a tool call,
// an answer cut at its length limit, its continuation), then the checks
// both agents share. Returns the recorded trace.
std::string record_and_replay(AgentDir& a, const std::string& agent, const std::string& tool,
                              const std::vector<std::string>& answers, const std::string& generation_path,
                              const std::vector<std::string>& recorded_attempts) {
  a.write_flow(agent, "Remember that Ada likes tea", tool);
  {
    test::FakeModelServer model;
    for (const auto& body : answers) model.push(test::ModelReply::raw(200, body));
    test::Ran r = a.vornstead({"record", "notes.flow.yaml"}, model.url(agent == "openai_agent" ? "/v1" : ""));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const auto seen = model.requests();
    EXPECT_EQ(seen.size(), 3u);
    for (const auto& req : seen) EXPECT_EQ(req.path, generation_path);
    // The model itself gets the prompt as the agent wrote it.
    if (!seen.empty()) {
      EXPECT_NE(seen[0].body.find(kToken), std::string::npos);
    }
  }
  EXPECT_EQ(a.take_attempts(), recorded_attempts);
  const std::string trace = test::slurp(a.dir + "/notes.trace.jsonl");
  EXPECT_EQ(trace.find(kToken), std::string::npos);
  EXPECT_NE(trace.find("Session token: <masked>"), std::string::npos) << trace;

  // Replay with the model stopped: the same answers, read the same way.
  test::Ran r = a.vornstead({"run", "notes.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS: notes agent"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(a.take_attempts(), recorded_attempts);

  // Another prompt diverges at once: the library sends the call once.
  a.write_flow(agent, "Forget Ada", tool);
  const auto start = std::chrono::steady_clock::now();
  r = a.vornstead({"run", "notes.flow.yaml"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("turn 1: message"), std::string::npos) << r.out;
  std::vector<std::string> once(recorded_attempts.begin(), recorded_attempts.end() - 2);
  EXPECT_EQ(a.take_attempts(), once);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  return trace;
}

TEST(NpmAgents, OpenAiClientRecordsAndReplays) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  a.write_flow("openai_agent", "Remember that Ada likes tea", "create_entities");
  // A model address without scheme or host is refused before the agent or
  // its MCP servers start.
  test::Ran bad = a.vornstead({"record", "notes.flow.yaml"}, "/v1");
  EXPECT_EQ(bad.code, 2) << bad.out << bad.err;
  EXPECT_NE(bad.err.find("the real model's address `/v1` is not an http:// or https:// URL with a host"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(a.take_attempts(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(a.dir + "/memory.jsonl"));

  const std::vector<std::string> answers = {
      kOpenAiPrefix + R"("choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":null,)"
                      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"create_entities","arguments":)"
                      R"("{\"entities\":[{\"name\":\"Ada\",\"entityType\":\"person\",\"observations\":[\"likes tea\"]}]}"}}]}}],)" +
          kOpenAiUsage,
      kOpenAiPrefix + R"("choices":[{"index":0,"finish_reason":"length","message":{"role":"assistant","content":"Ada is )"
                      R"("}}],)" + kOpenAiUsage,
      kOpenAiPrefix + R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"noted )"
                      R"(for later."}}],)" + kOpenAiUsage,
  };
  const std::string path = "/v1/chat/completions";
  const std::string trace =
      record_and_replay(a, "openai_agent", "create_entities", answers, path, {path, path, path});
  EXPECT_NE(trace.find("\"stop_reason\": \"length\""), std::string::npos) << trace;
  // The real server ran while recording.
  EXPECT_NE(test::slurp(a.dir + "/memory.jsonl").find("likes tea"), std::string::npos);
  std::filesystem::remove_all(a.dir);
}

TEST(NpmAgents, AnthropicClientRecordsAndReplays) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  const std::string prefix = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test",)";
  const std::string usage = R"("stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":5}})";
  const std::vector<std::string> answers = {
      prefix + R"("content":[{"type":"tool_use","id":"toolu_1","name":"read_graph","input":{}}],"stop_reason":"tool_use",)" +
          usage,
      prefix + R"("content":[{"type":"text","text":"Ada is "}],"stop_reason":"max_tokens",)" + usage,
      prefix + R"("content":[{"type":"text","text":"noted for later."}],"stop_reason":"end_turn",)" + usage,
  };
  const std::string path = "/v1/messages";
  // Token counting reaches the proxy and is refused there, in both modes.
  const std::string counted = "/v1/messages/count_tokens";
  const std::string trace =
      record_and_replay(a, "anthropic_agent", "read_graph", answers, path, {counted, path, path, path});
  EXPECT_NE(trace.find("\"stop_reason\": \"max_tokens\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find("count_tokens"), std::string::npos);
  std::filesystem::remove_all(a.dir);
}

// ---- agents on the frameworks people build with

// How a framework shows the model the MCP tools, and the other servers the
// flow wires.
struct FrameworkTools {
  // Put before each tool's name ("memory_": Mastra names tools after their
  // server).
  std::string prefix;
  // The reference server over Streamable HTTP, as `web`; none when empty.
  std::string web_url;
};

// The flow of a framework agent: the memory server over stdio, its
// search_nodes (a tool with an output schema) mocked with a whole tool
// result, and `env` lines added to the agent's environment.
std::string framework_flow(const std::string& agent, const std::string& session, const std::string& env = "",
                           const FrameworkTools& tools = {}) {
  return "name: notes agent\napp: agent\nagent:\n  command: node " + agent_path(agent) +
         "\n  env:\n    AGENT_TOKEN: ${AGENT_TOKEN}\n    SESSION: " + session + "\n" + env +
         "mcp:\n  - name: memory\n    command: node " + npm_dir() +
         "/node_modules/@modelcontextprotocol/server-memory/dist/index.js\n    tools:\n      - name: search_nodes\n"
         "        result: {content: [{type: text, text: no match}], structuredContent: {entities: [], relations: []}}\n" +
         (tools.web_url.empty() ? "" : "  - name: web\n    url: " + tools.web_url + "\n") +
         "steps:\n  - prompt: Remember that Ada likes tea\n  - assert: reply contains noted for later\n"
         "  - assert_tool_call: " + tools.prefix + "create_entities\n";
}

// The model's answers: two tool calls in one turn (a real one and the
// mocked search), then the reply.
std::vector<std::string> framework_answers(bool anthropic, const std::string& prefix = "") {
  const std::string create = R"({"entities":[{"name":"Ada","entityType":"person","observations":["likes tea"]}]})";
  const std::string search = R"({"query":"Ada"})";
  if (anthropic) {
    const std::string prefix = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test",)";
    const std::string usage = R"("stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":5}})";
    return {prefix + R"("content":[{"type":"tool_use","id":"toolu_1","name":"create_entities","input":)" + create +
                R"(},{"type":"tool_use","id":"toolu_2","name":"search_nodes","input":)" + search +
                R"(}],"stop_reason":"tool_use",)" + usage,
            prefix + R"("content":[{"type":"text","text":"noted for later."}],"stop_reason":"end_turn",)" + usage};
  }
  auto quoted = [](const std::string& s) { return json::write(json::Value(s)); };
  return {kOpenAiPrefix +
              R"("choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":null,"tool_calls":[)"
              R"({"id":"call_1","type":"function","function":{"name":")" + prefix + R"(create_entities","arguments":)" +
              quoted(create) +
              R"(}},{"id":"call_2","type":"function","function":{"name":")" + prefix + R"(search_nodes","arguments":)" +
              quoted(search) +
              R"(}}]}}],)" + kOpenAiUsage,
          kOpenAiPrefix +
              R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"noted for later."}}],)" +
              kOpenAiUsage};
}

// Records a framework agent against the loopback model, replays it with
// the model stopped (the agent's MCP client closing its server however it
// does), then replays it with another session noted in the memory server:
// that MCP call is named as the cause. The trace keeps no secret, in the
// conversation or the MCP lane.
void framework_round(AgentDir& a, const std::string& agent, const std::string& env = "", bool anthropic = false,
                     const FrameworkTools& tools = {}) {
  SCOPED_TRACE(agent + (anthropic ? " (anthropic)" : ""));
  test::write_file(a.dir + "/notes.flow.yaml", framework_flow(agent, "one", env, tools));
  {
    test::FakeModelServer model;
    for (const auto& body : framework_answers(anthropic, tools.prefix)) model.push(test::ModelReply::raw(200, body));
    test::Ran r = a.vornstead({"record", "notes.flow.yaml"}, model.url(anthropic ? "" : "/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(model.request_count(), 2u);
  }
  const std::string trace = test::slurp(a.dir + "/notes.trace.jsonl");
  EXPECT_EQ(trace.find(kToken), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"token <masked>\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"search_nodes\""), std::string::npos) << trace;

  test::Ran r = a.vornstead({"run", "notes.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS: notes agent"), std::string::npos) << r.out << r.err;

  test::write_file(a.dir + "/notes.flow.yaml", framework_flow(agent, "two", env, tools));
  r = a.vornstead({"run", "notes.flow.yaml"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const size_t fail = r.out.find("FAIL: notes agent \u2014 the MCP server `memory` diverged at call ");
  EXPECT_NE(fail, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("arguments.entities[0].name changed: recorded \"session one\", replayed \"session two\"",
                       fail == std::string::npos ? 0 : fail),
            std::string::npos)
      << r.out;
  (void)a.take_attempts();
}

TEST(NpmFrameworks, AiSdkAgentRecordsAndReplays) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  framework_round(a, "ai_sdk_agent");
  // `@ai-sdk/anthropic` appends /messages to ANTHROPIC_BASE_URL: the
  // recording names what came, and with the base mapped to the proxy's
  // address with /v1 it records and replays.
  test::write_file(a.dir + "/notes.flow.yaml", framework_flow("ai_sdk_agent", "one", "    PROVIDER: anthropic\n"));
  test::FakeModelServer model;
  test::Ran r = a.vornstead({"record", "notes.flow.yaml"}, model.url());
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("The agent did reach the proxy, with POST /messages, which it does not serve; vornstead's "
                       "model proxy serves OpenAI chat completions (POST /v1/chat/completions) and Anthropic messages "
                       "(POST /v1/messages)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(model.request_count(), 0u);
  framework_round(a, "ai_sdk_agent", "    PROVIDER: anthropic\n    ANTHROPIC_BASE_URL: ${vornstead.proxy_url}\n", true);
  std::filesystem::remove_all(a.dir);
}

TEST(NpmFrameworks, LangChainAgentRecordsAndReplays) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  framework_round(a, "langchain_agent");
  framework_round(a, "langchain_agent", "    PROVIDER: anthropic\n", true);
  std::filesystem::remove_all(a.dir);
}

TEST(NpmFrameworks, OpenAiAgentsSdkRecordsAndReplaysInChatCompletionsMode) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  // The SDK's default, the Responses API, reaches the proxy and is named.
  test::write_file(a.dir + "/notes.flow.yaml", framework_flow("openai_agents_agent", "one", "    API: responses\n"));
  {
    test::FakeModelServer model;
    test::Ran r = a.vornstead({"record", "notes.flow.yaml"}, model.url("/v1"));
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("The agent did reach the proxy, with POST /v1/responses, which it does not serve"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("called the real provider instead"), std::string::npos) << r.err;
    EXPECT_EQ(model.request_count(), 0u);
  }
  framework_round(a, "openai_agents_agent");
  std::filesystem::remove_all(a.dir);
}

// The reference server `server-everything` over Streamable HTTP, on a
// loopback port of its own choosing, while the value lives.
struct EverythingServer {
  std::string port_file;
  std::unique_ptr<test::Program> program;

  explicit EverythingServer(const std::string& dir) : port_file(dir + "/web.port") {
    const std::string here = std::string(VS_SOURCE_DIR) + "/tests/agentflow/";
    program = std::make_unique<test::Program>(
        "/usr/bin/env",
        std::vector<std::string>{"node", "--import", here + "loopback_listen.mjs",
                                 npm_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
                                 "streamableHttp"},
        test::Launch{.cwd = dir, .env = {"PORT=0", "LOOPBACK_PORT_FILE=" + port_file}});
    // Node takes seconds to start the server, past twenty on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Empty when it did not come up.
  std::string url() const {
    return std::filesystem::exists(port_file) ? "http://127.0.0.1:" + test::slurp(port_file) + "/mcp" : "";
  }
};

// Mastra prefixes each MCP tool with its server's name: the model sees
// memory_create_entities. A check that expects the server's own name fails
// and lists the calls the model made, by the names it saw.
TEST(NpmFrameworks, MastraAgentRecordsAndReplays) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  FrameworkTools tools{"memory_", ""};
  {
    EverythingServer web(a.dir);
    tools.web_url = web.url();
    ASSERT_NE(tools.web_url, "") << web.program->err_so_far();
    framework_round(a, "mastra_agent", "", false, tools);
  }
  std::string flow = framework_flow("mastra_agent", "one", "", tools);
  flow.replace(flow.find("assert_tool_call: memory_create_entities"), 40, "assert_tool_call: create_entities");
  test::write_file(a.dir + "/notes.flow.yaml", flow);
  test::Ran r = a.vornstead({"run", "notes.flow.yaml"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FAIL: notes agent \u2014 create_entities was never called; the model called "
                       "memory_create_entities {\"entities\":[{\"entityType\":\"person\",\"name\":\"Ada\","
                       "\"observations\":[\"likes tea\"]}]} at turn 1, memory_search_nodes {\"query\":\"Ada\"} at turn 1"),
            std::string::npos)
      << r.out;
  std::filesystem::remove_all(a.dir);
}

TEST(NpmFrameworks, LlamaIndexAgentWorkflowRecordsAndReplays) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  framework_round(a, "llamaindex_agent");
  std::filesystem::remove_all(a.dir);
}

// Two reads sent at once reach the stand-in in either order, replay after
// replay (the agent sends three such pairs, one after another); each is
// answered from its own recorded call (the agent hands the documents to
// its model, so a swapped answer would diverge there).
TEST(NpmAgents, ReadsSentTogetherReplaySteadily) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  {
    EverythingServer web(a.dir);
    ASSERT_NE(web.url(), "") << web.program->err_so_far();
    test::write_file(a.dir + "/docs.flow.yaml",
                     "name: docs agent\napp: agent\nagent:\n  command: node " + agent_path("resources_agent") +
                         "\nmcp:\n  - name: web\n    url: " + web.url() +
                         "\nsteps:\n  - prompt: read the docs\n  - assert: reply contains both read\n");
    test::FakeModelServer model;
    model.push(test::ModelReply::answer("both read"));
    test::Ran r = a.vornstead({"record", "docs.flow.yaml"}, model.url("/v1"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto seen = model.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].body.find("3 architecture.md: "), std::string::npos) << seen[0].body;
    EXPECT_NE(seen[0].body.find("3 extension.md: "), std::string::npos) << seen[0].body;
  }
  constexpr int kReplays = 12;
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < kReplays; ++i) {
    test::Ran r = a.vornstead({"run", "docs.flow.yaml"});
    if (r.code == 0 && r.out.find("PASS: docs agent") != std::string::npos) continue;
    if (failed++ == 0) first_failure = r.out + r.err;
  }
  EXPECT_EQ(failed, 0) << "of " << kReplays << " replays; the first: " << first_failure;
  std::filesystem::remove_all(a.dir);
}

// The doctor's canned reply answers whatever model an agent names, in
// either protocol, and the agent goes on to finish.
TEST(NpmAgents, DoctorAnswersTheLibraryAgents) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  AgentDir a;
  for (const std::string agent : {"openai_agent", "anthropic_agent"}) {
    test::Ran r = a.vornstead({"doctor", "--agent", "node " + agent_path(agent), "--json"});
    EXPECT_EQ(r.code, 0) << agent << r.out << r.err;
    EXPECT_NE(r.out.find("model requests that reached the proxy: 1\""), std::string::npos) << agent << r.out;
    EXPECT_NE(r.out.find("the agent exited 0"), std::string::npos) << agent << r.out;
    const auto attempts = a.take_attempts();
    EXPECT_EQ(attempts.size(), agent == "openai_agent" ? 1u : 2u) << agent;
  }
  std::filesystem::remove_all(a.dir);
}

// ---- a coding agent: Claude Code's own command line

// The Etc zone where it is now about noon. Claude Code tells its model
// today's date in the agent's time zone, so a replay on another day than
// its recording diverges; there the date holds for half a day either way.
std::string noon_zone() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int east = 12 - utc.tm_hour;  // -11 .. 12
  // The Etc names count the other way: Etc/GMT-3 is three hours east.
  return east == 0 ? "Etc/GMT" : (east > 0 ? "Etc/GMT-" : "Etc/GMT+") + std::to_string(std::abs(east));
}

// Claude Code (tests/npm pins it) records one turn in which the model asks
// for a file write, a shell command and two calls of the memory server,
// then replays it with the stand-in model stopped. Its traffic stays on
// loopback: a private home, the non-essential traffic off, its model calls
// at the proxy. It runs the two read-only MCP calls at once and sends
// their results as they finish: search_nodes, answered by the stand-in
// itself, comes back before read_graph, which the real server answers
// while recording, whereas a replay answers both from the trace at once.
// The agent acts again in replay: the file and the shell's output are
// written anew.
TEST(NpmCodingAgents, ClaudeCodeRecordsAndReplaysATurnOfFourTools) {
  ASSERT_NE(npm_dir(), "") << "VORNSTEAD_NPM_DIR does not hold the agent tests' npm packages: run scripts/setup.sh";
  ASSERT_TRUE(std::filesystem::exists(npm_dir() + "/node_modules/@anthropic-ai/claude-code-linux-x64/claude"))
      << "tests/npm's Claude Code did not install its linux-x64 binary";
  AgentDir a;
  // The real server's memory: the graph read_graph returns while recording.
  test::write_file(a.dir + "/memory.jsonl",
                   R"({"type":"entity","name":"Ada","entityType":"person","observations":["likes tea"]})" "\n");
  test::write_file(
      a.dir + "/notes.flow.yaml",
      "name: claude code agent\napp: agent\nagent:\n  command: sh " + std::string(VS_SOURCE_DIR) +
          "/tests/agentflow/npm/claude_code_agent.sh\n  env:\n    HOME: " + a.dir + "/home\n    CLAUDE_CONFIG_DIR: " + a.dir +
          "/home/.claude\n    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: \"1\"\n    DISABLE_TELEMETRY: \"1\"\n"
          "    DISABLE_AUTOUPDATER: \"1\"\n    DISABLE_ERROR_REPORTING: \"1\"\n    TZ: " + noon_zone() +
          "\nmcp:\n  - name: memory\n    command: node " + npm_dir() +
          "/node_modules/@modelcontextprotocol/server-memory/dist/index.js\n    tools:\n      - name: search_nodes\n"
          "        result: {content: [{type: text, text: no match}], structuredContent: {entities: [], relations: []}}\n"
          "steps:\n  - prompt: Note that Ada likes tea\n  - assert: reply contains All four done\n"
          "  - assert_tool_call: Write where file_path contains notes.txt\n"
          "  - assert_tool_call: Bash where command contains tee shell.txt\n"
          "  - assert_tool_call: mcp__memory__read_graph\n"
          "  - assert_tool_call: mcp__memory__search_nodes where query equals Ada\n");
  const std::string prefix = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test",)";
  const std::string usage = R"("stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":5}})";
  const std::string notes = json::write(json::Value(a.dir + "/notes.txt"));
  {
    test::FakeModelServer model;
    model.push(test::ModelReply::raw(
        200, prefix + R"("content":[{"type":"text","text":"On it."},)"
                      R"({"type":"tool_use","id":"toolu_write","name":"Write","input":{"file_path":)" + notes +
                 R"(,"content":"Ada likes tea\n"}},)"
                 R"({"type":"tool_use","id":"toolu_bash","name":"Bash","input":{"command":"echo shell ran | tee shell.txt",)"
                 R"("description":"Note that the shell ran"}},)"
                 R"({"type":"tool_use","id":"toolu_graph","name":"mcp__memory__read_graph","input":{}},)"
                 R"({"type":"tool_use","id":"toolu_search","name":"mcp__memory__search_nodes","input":{"query":"Ada"}}],)"
                 R"("stop_reason":"tool_use",)" + usage));
    model.push(test::ModelReply::raw(
        200, prefix + R"("content":[{"type":"text","text":"All four done."}],"stop_reason":"end_turn",)" + usage));
    test::Ran r = a.vornstead({"record", "notes.flow.yaml"}, model.url());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Two generations and nothing else; the second carries what the tools
    // did, the real server's graph among it.
    const auto seen = model.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& req : seen) EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_NE(seen[1].body.find("shell ran"), std::string::npos) << seen[1].body;
    EXPECT_NE(seen[1].body.find("likes tea"), std::string::npos) << seen[1].body;
  }
  EXPECT_EQ(test::slurp(a.dir + "/notes.txt"), "Ada likes tea\n");
  EXPECT_EQ(test::slurp(a.dir + "/shell.txt"), "shell ran\n");
  EXPECT_NE(test::slurp(a.dir + "/notes.trace.jsonl").find("\"name\": \"read_graph\""), std::string::npos);

  // The replay starts no real server and calls no model: the memory file
  // and what the tools wrote go first.
  for (const char* name : {"/notes.txt", "/shell.txt", "/memory.jsonl"}) std::filesystem::remove(a.dir + name);
  test::Ran r = a.vornstead({"run", "notes.flow.yaml"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS: claude code agent"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(test::slurp(a.dir + "/notes.txt"), "Ada likes tea\n");
  EXPECT_EQ(test::slurp(a.dir + "/shell.txt"), "shell ran\n");
  std::filesystem::remove_all(a.dir);
}

}  // namespace
}  // namespace vs::agentflow
