// Small builders for the step-machinery tests: trace records from JSON text,
// and a scripted driver with its script at hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "support/scripted_driver.h"
#include "trace/step.h"

namespace vs::replay::testing {

using test_support::Script;
using test_support::ScriptedDriver;
using test_support::ScriptedElement;

// A readiness answer of the scripted gate.
inline driver::GateReason gate(driver::GateCode code, std::string text) {
  return driver::GateReason{code, std::move(text)};
}

// A rung from its tier name and payload JSON.
inline trace::Selector rung(const std::string& tier, const std::string& payload) {
  auto s = codec::from_json_text<trace::Selector>(R"({"tier":")" + tier + R"(","provenance":"web","payload":)" +
                                                  payload + "}");
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return s.ok() ? std::move(s).value() : trace::Selector{};
}

inline trace::Selector css_rung(const std::string& css, const std::string& tier = "native_id") {
  return rung(tier, R"({"css":")" + css + R"("})");
}

// A step from its action JSON, its ladder and its sync JSON.
inline trace::Step step(const std::string& action, std::vector<trace::Selector> ladder = {},
                        const std::string& sync = R"({"pre":[],"post":[]})") {
  auto s = codec::from_json_text<trace::Step>(R"({"id":"s0001","intent":"i","action":)" + action +
                                              R"(,"selectors":[],"sync":)" + sync + R"(,"artifacts":{}})");
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  trace::Step out = s.ok() ? std::move(s).value() : trace::Step{};
  out.selectors = std::move(ladder);
  return out;
}

inline trace::Condition condition(const std::string& json) {
  auto c = codec::from_json_text<trace::Condition>(json);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.ok() ? std::move(c).value() : trace::Condition{};
}

// A scripted driver and its script.
struct Scripted {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver driver{script};

  ScriptedElement& add_css(const std::string& css, ScriptedElement e = {}) {
    return script->add(driver::UiaSelector::by_css(css), std::move(e));
  }
  // The log entries that begin with `op(`.
  std::vector<std::string> calls(const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& line : script->log) {
      if (line.rfind(op + "(", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

}  // namespace vs::replay::testing
