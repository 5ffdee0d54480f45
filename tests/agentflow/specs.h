// Agent flows for the agentflow tests: a spec read from YAML text by the
// real loader, and the text of a small agent flow.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "flow/spec.h"

namespace vs::test {

// The command line of the scripted stand-in agent (VS_FAKE_AGENT, set for
// this test program).
inline const std::string kFakeAgent = std::string("python3 ") + VS_FAKE_AGENT;

inline flow::FlowSpec spec_of(const std::string& yaml) {
  auto s = flow::FlowSpec::parse(yaml);
  EXPECT_TRUE(s.ok()) << yaml << "\n" << (s.ok() ? "" : s.error().text());
  return s.ok() ? std::move(s).value() : flow::FlowSpec{};
}

inline std::string agent_flow(const std::string& agent, const std::string& steps, const std::string& extra = "") {
  return "name: a\napp: agent\nagent: " + agent + "\n" + extra + "steps:\n" + steps;
}

}  // namespace vs::test
