// Replaying an agent flow: refusals before anything starts, the recorded
// number of calls enforced, the checks taken from the current spec over the
// stored conversation, and the tool mocks taken from the trace.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "agentflow/record.h"
#include "agentflow/replay.h"
#include "base/env.h"
#include "specs.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "upstream_fixture.h"

namespace vs::agentflow {
namespace {

using namespace std::chrono_literals;

using vs::test::kFakeAgent;

// Exercises record and replay as a pair over one trace path: record_ok runs a flow against model
// replies queued beforehand and leaves the trace, and replay_failure runs a possibly edited spec
// over that trace and hands back the failure text, or nullopt on a pass. Replies have to be pushed
// before record_ok, one for each model call. Specs are built as text and parsed by the real
// loader, so an edit made after recording is just a different string.
flow::FlowSpec spec_from_text(const std::string& text) {
  auto flow = flow::FlowSpec::parse(text);
  EXPECT_TRUE(flow.ok()) << (flow.ok() ? "" : flow.error().text());
  return flow.ok() ? std::move(*flow) : flow::FlowSpec{};
}

// `extra` lands between the agent line and `steps:`, so it must be whole top-level YAML lines
// ending in a newline. The agent arguments sit inside a flow mapping, where a comma or a closing
// brace would end the command early.
std::string spec_text(const std::string& agent_args, const std::string& steps, const std::string& extra = "") {
  return "name: t\napp: agent\nagent: {command: " + kFakeAgent + " " + agent_args + "}\n" + extra + "steps:\n" + steps;
}

class Replay : public test::ModelUpstreamTest {
 protected:
  // The assertion returns from this helper only: after a failed recording the test is marked
  // failed, but its body goes on to the replay.
  void record_ok(const flow::FlowSpec& spec) {
    const AgentOutcome out = record(spec, trace(), secrets_, limits_, upstream_settings(env_get));
    ASSERT_TRUE(out.passed()) << *out.failure;
  }
  std::optional<std::string> replay_failure(const flow::FlowSpec& spec) {
    return replay(spec, trace(), secrets_, limits_).failure;
  }
};

TEST_F(Replay, UnreadableTracesAreRefusedBeforeAnythingStarts) {
  // The agent would fail loudly if it were started.
  const flow::FlowSpec spec = spec_from_text(spec_text("fail --exit 9", "  - prompt: hi\n"));
  // rfind from position 0 can match only at the start, so 0 means the message begins with this
  // text.
  EXPECT_EQ(replay_failure(spec)->rfind("reading " + trace() + ": No such file or directory", 0), 0u);
  {
    std::ofstream f(trace());
    // Well-formed JSON that lacks only `cassette` here, so the refusal is about the trace's shape,
    // not its syntax.
    f << R"({"app": "agent", "mocks": {}})";
  }
  const std::string text = *replay_failure(spec);
  EXPECT_EQ(text.rfind(trace() + " is not an agent trace: missing field `cassette`", 0), 0u) << text;
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(Replay, TheAgentMustMakeTheRecordedCalls) {
  model_.push(test::ModelReply::answer("go on"));
  model_.push(test::ModelReply::answer("Hello"));
  record_ok(spec_from_text(spec_text("oneshot --calls 2", "  - prompt: hi\n")));
  // Same prompt, one call fewer: the first call still matches.
  EXPECT_EQ(replay_failure(spec_from_text(spec_text("oneshot --calls 1", "  - prompt: hi\n"))),
            std::optional<std::string>("the agent made 1 model calls, the recording has 2"));
  // A changed prompt diverges at the first turn.
  const std::string diverged = *replay_failure(spec_from_text(spec_text("oneshot --calls 2", "  - prompt: bye\n")));
  EXPECT_EQ(diverged.rfind("turn 1: ", 0), 0u) << diverged;
}

TEST_F(Replay, ChecksComeFromTheCurrentSpec) {
  model_.push(test::ModelReply::answer("Hello there"));
  record_ok(spec_from_text(spec_text("oneshot", "  - prompt: hi\n")));
  // Neither assert was in the recorded flow, yet both are judged against the stored `Hello there`.
  EXPECT_EQ(replay_failure(spec_from_text(spec_text("oneshot", "  - prompt: hi\n  - assert: reply contains Goodbye\n"))),
            std::optional<std::string>(
                "reply does not contain `Goodbye`; the agent's final message was `Hello there`"));
  EXPECT_EQ(replay_failure(spec_from_text(spec_text("oneshot", "  - prompt: hi\n  - assert: reply contains there\n"))),
            std::nullopt);
  // Not certifiable here, whatever the recording held.
  const AgentOutcome egress = replay(spec_from_text(spec_text("oneshot", "  - prompt: hi\n  - assert_no_egress\n")), trace(),
                                     secrets_, limits_);
  ASSERT_FALSE(egress.passed());
  EXPECT_NE(egress.failure->find("cannot certify"), std::string::npos) << *egress.failure;
  EXPECT_EQ(egress.containment.reason,
            "egress containment is not available on this platform; it is enforced on Linux (seccomp) and in progress "
            "on Windows");
}

TEST_F(Replay, ToolResultsComeFromTheTraceNotTheSpec) {
  model_.push(test::ModelReply::tool_use("lookup", R"({"q":"x"})"));
  model_.push(test::ModelReply::answer("done"));
  const std::string steps = "  - prompt: hi\n  - assert_tool_call: lookup\n";
  record_ok(spec_from_text(spec_text("oneshot --calls 2 --tool lookup", steps, "tools:\n  - {name: lookup, result: first}\n")));
  // A pass means the agent was given the recorded `first`, although the spec now says `edited`.
  EXPECT_EQ(replay_failure(spec_from_text(
                spec_text("oneshot --calls 2 --tool lookup", steps, "tools:\n  - {name: lookup, result: edited}\n"))),
            std::nullopt);
}

}  // namespace
}  // namespace vs::agentflow
