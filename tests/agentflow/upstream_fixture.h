// What the agent-flow tests that record against a fake model share: the
// model variables of the engine's environment cleared (and restored after
// the test), the upstream pointed at a fake model server on loopback, a
// folder for the traces and limits that let a finished agent go quickly.
//
// Contract: header only; one fixture per test, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "agentflow/record.h"
#include "base/env.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace vs::test {

// The model variables of the engine's environment, cleared for a test and
// restored when this goes.
struct CleanModelEnv {
  EnvSaver env;
  CleanModelEnv() {
    for (std::string_view v : {agentflow::kUpstreamVar, agentflow::kOpenAiBaseVar, agentflow::kAgentKeyVar,
                               agentflow::kAnthropicKeyVar, agentflow::kOpenAiKeyVar})
      env.unset(v);
  }
};

// A fake model upstream the recordings reach and a folder for the traces.
class ModelUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clean_.env.set(agentflow::kUpstreamVar, model_.url("/v1"));
    limits_.runner.drain_wait = std::chrono::seconds(2);
  }
  std::string trace() const { return dir_ / "t.trace.jsonl"; }

  CleanModelEnv clean_;
  FakeModelServer model_;
  TempDir dir_;
  agentflow::AgentLimits limits_;
  trace::SecretSet secrets_;
};

}  // namespace vs::test
