// Recording and replaying a small coding agent (coding_agent.py) on both
// wire protocols, streamed and not: what the model saw is what the replay
// compares. A picture that changed diverges, in a tool result and in the
// prompt, and so does one added to a conversation recorded without any,
// while a trace written before pictures were kept replays as it did;
// results of one reply's calls sent in the order their tools finish replay
// alike; each reply has its own id, so an agent that joins replies sharing
// one sends the conversation it would send a provider; a divergence shows
// where two long texts differ and names the call a changed result answers,
// in the program's verdict, its JSON form and the run record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agentflow/record.h"
#include "agentflow/replay.h"
#include "base/env.h"
#include "base/hash.h"
#include "codec/json.h"
#include "commands/test_files.h"
#include "specs.h"
#include "support/fake_model_server.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "upstream_fixture.h"

namespace vs::agentflow {
namespace {

using namespace std::chrono_literals;

const std::string kAgent = std::string("python3 ") + VS_CODING_AGENT;

// One wire form the agent speaks.
struct Wire {
  bool anthropic = false;
  bool stream = false;
  std::string name() const { return std::string(anthropic ? "anthropic" : "openai") + (stream ? " streamed" : ""); }
  std::string flags() const { return std::string(anthropic ? " --anthropic" : "") + (stream ? " --stream" : ""); }
};
const Wire kWires[] = {{false, false}, {false, true}, {true, false}, {true, true}};

struct Call {
  std::string id;
  std::string name;
  std::string input;  // JSON text
};

// A provider's plain answer of `wire`'s protocol: `text` and `calls`, under
// the reply id `id`.
test::ModelReply reply(const Wire& wire, const std::string& id, const std::vector<Call>& calls,
                       const std::string& text = "") {
  json::Value out = json::Value::object();
  out["id"] = id;
  if (wire.anthropic) {
    json::Array blocks;
    if (!text.empty()) {
      json::Value b = json::Value::object();
      b["text"] = text;
      b["type"] = "text";
      blocks.push_back(std::move(b));
    }
    for (const Call& c : calls) {
      json::Value b = json::Value::object();
      b["id"] = c.id;
      b["input"] = *json::parse(c.input);
      b["name"] = c.name;
      b["type"] = "tool_use";
      blocks.push_back(std::move(b));
    }
    out["content"] = json::Value(std::move(blocks));
    out["model"] = "claude-test";
    out["role"] = "assistant";
    out["stop_reason"] = calls.empty() ? "end_turn" : "tool_use";
    out["type"] = "message";
    out["usage"]["input_tokens"] = 10;
    out["usage"]["output_tokens"] = 5;
  } else {
    json::Value message = json::Value::object();
    message["content"] = text.empty() ? json::Value(nullptr) : json::Value(text);
    message["role"] = "assistant";
    if (!calls.empty()) {
      json::Array list;
      for (const Call& c : calls) {
        json::Value call = json::Value::object();
        call["function"]["arguments"] = c.input;
        call["function"]["name"] = c.name;
        call["id"] = c.id;
        call["type"] = "function";
        list.push_back(std::move(call));
      }
      message["tool_calls"] = json::Value(std::move(list));
    }
    json::Value choice = json::Value::object();
    choice["finish_reason"] = calls.empty() ? "stop" : "tool_calls";
    choice["index"] = 0;
    choice["message"] = std::move(message);
    out["choices"] = json::Value(json::Array{std::move(choice)});
    out["created"] = 1;
    out["model"] = "qwen-test";
    out["object"] = "chat.completion";
  }
  return test::ModelReply::raw(200, json::write(out));
}

class CodingAgent : public test::ModelUpstreamTest {
 protected:
  std::string root() const { return dir_.path(); }
  void write(const std::string& name, const std::string& bytes) const { test::write_file(dir_ / name, bytes); }
  flow::FlowSpec spec(const Wire& wire, const std::string& flags, const std::string& files) const {
    return test::spec_of(test::agent_flow("{command: " + kAgent + wire.flags() + " --root " + files + flags + "}",
                                          "  - prompt: Look at the picture\n"));
  }
  std::optional<std::string> record_failure(const Wire& wire, const std::string& flags = "") {
    return record(spec(wire, flags, root()), trace(), secrets_, limits_, upstream_settings(env_get)).failure;
  }
  // The replay of `trace_path` (the recording by default) with the
  // agent's files under `files` (the test's folder by default).
  std::optional<std::string> replay_failure(const Wire& wire, const std::string& flags = "",
                                            const std::string& trace_path = "", const std::string& files = "") {
    return replay(spec(wire, flags, files.empty() ? root() : files), trace_path.empty() ? trace() : trace_path,
                  secrets_, limits_)
        .failure;
  }
};

// The n-th call id of a wire's protocol, as the provider names it.
std::string call_id(const Wire& wire, int n) { return (wire.anthropic ? "toolu_" : "call_") + std::to_string(n); }

// What the agent reads and attaches, and the parts they become.
const std::string kRed = "\x89PNG red square";
const std::string kBlue = "\x89PNG blue square";
const std::string kRedPart = "image, image/png, sha256 " + sha256_hex(kRed);
const std::string kBluePart = "image, image/png, sha256 " + sha256_hex(kBlue);

// The picture a tool result carries and the one the prompt carries are
// compared like text: a replay with either changed fails, naming the
// message (a tool result by its call) and the part; so does a picture left
// out.
TEST_F(CodingAgent, APictureThatChangedDiverges) {
  for (const Wire& wire : kWires) {
    SCOPED_TRACE(wire.name());
    write("picture.png", kRed);
    write("photo.png", kRed);
    model_.push(reply(wire, "msg_1", {{call_id(wire, 1), "read", R"({"path":"picture.png"})"}}));
    model_.push(reply(wire, "msg_2", {}, "A red square"));
    ASSERT_EQ(record_failure(wire, " --attach photo.png"), std::nullopt);
    EXPECT_EQ(replay_failure(wire, " --attach photo.png"), std::nullopt);

    // Message 0 is the system prompt, 1 the prompt, 3 the tool result.
    write("picture.png", kBlue);
    EXPECT_EQ(replay_failure(wire, " --attach photo.png"),
              "turn 2: message 3 (tool, call " + call_id(wire, 1) + ") part 0 changed\n  recorded: " + kRedPart +
                  "\n  replayed: " + kBluePart);
    write("picture.png", kRed);
    write("photo.png", kBlue);
    EXPECT_EQ(replay_failure(wire, " --attach photo.png"),
              "turn 1: message 1 (user) part 0 changed\n  recorded: " + kRedPart + "\n  replayed: " + kBluePart);
    if (!wire.anthropic || wire.stream) continue;
    EXPECT_EQ(replay_failure(wire),
              "turn 1: message 1 (user) part 0 changed\n  recorded: " + kRedPart + "\n  replayed: (absent)");
  }
}

// A conversation recorded without any picture still compares pictures: a
// replay whose agent now sends one with the prompt fails, naming the
// message and the part the recording never had.
TEST_F(CodingAgent, APictureAddedToAConversationWithoutAnyDiverges) {
  for (const Wire& wire : {Wire{true, true}, Wire{false, false}}) {
    SCOPED_TRACE(wire.name());
    write("photo.png", kRed);
    model_.push(reply(wire, "msg_1", {}, "Nothing to see"));
    ASSERT_EQ(record_failure(wire), std::nullopt);
    EXPECT_EQ(replay_failure(wire), std::nullopt);
    EXPECT_EQ(replay_failure(wire, " --attach photo.png"),
              "turn 1: message 1 (user) part 0 changed\n  recorded: (absent)\n  replayed: " + kRedPart);
  }
}

// A trace recorded before pictures were kept (the fixture: Anthropic,
// streamed, a picture in the prompt and one in a tool result) replays as it
// did, whatever the pictures hold now.
TEST_F(CodingAgent, ATraceWithoutPicturesReplaysAsBefore) {
  const std::string fixture = std::string(VS_FIXTURES) + "/agent/pictures.trace.jsonl";
  ASSERT_EQ(test::slurp(fixture).find("sha256"), std::string::npos);
  const Wire wire{true, true};
  const std::string files = std::string(VS_FIXTURES) + "/agent";
  EXPECT_EQ(replay_failure(wire, " --attach photo.png", fixture, files), std::nullopt);
  write("picture.png", kBlue);
  write("photo.png", kBlue);
  EXPECT_EQ(replay_failure(wire, " --attach photo.png", fixture, root()), std::nullopt);
}

// The results of one reply's three calls, sent in the order their tools
// finished, answer the recorded ones by call id: the replay passes, and a
// result that did change is named by its call.
TEST_F(CodingAgent, ResultsInTheOrderTheirToolsFinishedReplay) {
  for (const Wire& wire : {Wire{true, true}, Wire{false, false}}) {
    SCOPED_TRACE(wire.name());
    write("a.txt", "ay");
    write("b.txt", "bee");
    model_.push(reply(wire, "msg_1",
                      {{call_id(wire, 1), "read", R"({"path":"a.txt"})"},
                       {call_id(wire, 2), "read", R"({"path":"b.txt"})"},
                       {call_id(wire, 3), "shell", R"({"command":"ls"})"}}));
    model_.push(reply(wire, "msg_2", {}, "Read them"));
    ASSERT_EQ(record_failure(wire), std::nullopt);
    EXPECT_EQ(replay_failure(wire, " --order reverse"), std::nullopt);
    write("b.txt", "buzz");
    EXPECT_EQ(replay_failure(wire, " --order reverse"),
              "turn 2: message 4 (tool, call " + call_id(wire, 2) + ") content changed\n  recorded: bee\n  replayed: buzz");
  }
}

// The roles of the conversation a request sent.
std::vector<std::string> roles(const test::ModelRequest& request) {
  std::vector<std::string> out;
  auto body = json::parse(request.body);
  if (!body.ok()) return out;
  if (const json::Value* system = body->get("system"); system && system->is_string()) out.push_back("system");
  if (const json::Value* messages = body->get("messages"); messages && messages->is_array())
    for (const json::Value& m : messages->as_array())
      if (const json::Value* role = m.get("role"); role && role->is_string()) out.push_back(role->as_string());
  return out;
}

// An agent that joins the replies sharing an id (with their results) sends
// the provider, through a recording, the conversation it sends without one;
// and a replay, streamed or not, hands it replies it keeps apart as it did.
TEST_F(CodingAgent, EachReplyHasItsOwnId) {
  for (const bool anthropic : {true, false}) {
    const std::vector<std::string> apart =
        anthropic ? std::vector<std::string>{"system", "user", "assistant", "user", "assistant", "user"}
                  : std::vector<std::string>{"system", "user", "assistant", "tool", "assistant", "tool"};
    for (const bool stream : {false, true}) {
      const Wire wire{anthropic, stream};
      SCOPED_TRACE(wire.name());
      write("a.txt", "ay");
      model_.push(reply(wire, "msg_1", {{call_id(wire, 1), "shell", R"({"command":"make"})"}}));
      model_.push(reply(wire, "msg_2", {{call_id(wire, 2), "read", R"({"path":"a.txt"})"}}));
      model_.push(reply(wire, "msg_3", {}, "Built"));
      const size_t before = model_.request_count();
      ASSERT_EQ(record_failure(wire, " --join"), std::nullopt);
      const std::vector<test::ModelRequest> seen = model_.requests();
      ASSERT_EQ(seen.size(), before + 3);
      EXPECT_EQ(roles(seen.back()), apart);
      for (const Wire& again : {Wire{anthropic, false}, Wire{anthropic, true}}) {
        if (stream && !again.stream) continue;
        EXPECT_EQ(replay_failure(again, " --join"), std::nullopt) << again.name();
      }
    }
  }
}

// A long system prompt or tool result that changed late shows both texts
// from the first character that differs, and a changed result names the
// call it answers (the program's test below does the same in chat
// completions).
TEST_F(CodingAgent, ADivergenceShowsWhatDiffers) {
  const Wire wire{true, true};
  model_.push(reply(wire, "msg_1", {{"toolu_1", "shell", R"({"command":"ls"})"}}));
  model_.push(reply(wire, "msg_2", {}, "Listed"));
  ASSERT_EQ(record_failure(wire, " --date 2025-06-01 --pgid 4027"), std::nullopt);
  EXPECT_EQ(replay_failure(wire, " --date 2025-06-02 --pgid 4027"),
            "turn 1: message 0 (system) content changed\n  recorded: ...1\n  replayed: ...2");
  EXPECT_EQ(replay_failure(wire, " --date 2025-06-01 --pgid 5130"),
            "turn 2: message 3 (tool, call toolu_1) content changed\n  recorded: ...4027\n  replayed: ...5130");
}

// The program's verdict, its JSON form and the run record of a flow with a
// control all carry the divergence as it is shown.
TEST_F(CodingAgent, TheProgramShowsWhatDiffers) {
  const Wire wire{false, true};
  const std::string dir = root() + "/flows";
  std::filesystem::create_directories(dir);
  auto flow = [&](const std::string& pgid) {
    return "name: shell agent\napp: agent\ncontrol: {id: ai.shell}\nagent:\n  command: " + kAgent + wire.flags() +
           " --root " + root() + " --pgid " + pgid + "\nsteps:\n  - prompt: List the files\n";
  };
  auto vornstead = [&](std::vector<std::string> args) {
    return test::run_program(VORNSTEAD_EXE, std::move(args),
                             {.cwd = dir,
                              .env = {"VORNSTEAD_AGENT_UPSTREAM=" + model_.url("/v1"), "OPENAI_BASE_URL",
                                      "VORNSTEAD_AGENT_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                      "VORNSTEAD_NO_UPDATE_CHECK=1"}});
  };
  test::write_file(dir + "/shell.flow.yaml", flow("4027"));
  model_.push(reply(wire, "msg_1", {{"call_1", "shell", R"({"command":"ls"})"}}));
  model_.push(reply(wire, "msg_2", {}, "Listed"));
  test::Ran r = vornstead({"record", "shell.flow.yaml"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  test::write_file(dir + "/shell.flow.yaml", flow("5130"));
  const std::string shown = "turn 2: message 3 (tool, call call_1) content changed\n  recorded: ...4027\n  replayed: ...5130";
  r = vornstead({"run", "shell.flow.yaml"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("FAIL: shell agent \u2014 " + shown + "\n"), std::string::npos) << r.out;
  std::string quoted;
  json::write_string(quoted, shown);
  r = vornstead({"run", "shell.flow.yaml", "--json"});
  EXPECT_NE(r.out.find("\"error\": " + quoted), std::string::npos) << r.out;
  std::string record;
  for (const auto& run : std::filesystem::directory_iterator(dir + "/.vornstead/runs"))
    record += test::slurp(run.path().string() + "/report.json");
  EXPECT_NE(record.find(quoted.substr(0, quoted.size() - 1)), std::string::npos) << record;
}

}  // namespace
}  // namespace vs::agentflow
