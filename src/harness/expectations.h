// Tool-call expectations of agent flows: whether one recorded tool call
// satisfies an expectation read by the step grammar (`check`), and whether
// the recorded calls satisfy an ordered list of them (`check_trajectory`).
//
// Patterns of `matches` are compiled with the grammar's own Pattern, so a
// pattern the grammar accepted compiles here too. `equals` compares value
// texts, then numbers: two integer texts exactly, anything else as doubles.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "grammar/tool_calls.h"
#include "harness/cassette.h"

namespace vs::harness {

using grammar::ArgExpectation;
using grammar::ArgMatch;
using grammar::ToolCallExpectation;

struct TrajectoryError {
  enum class Kind : uint8_t {
    NeverCalled,  // no call satisfied `expected` (closest: the first same-named call's reason)
    Unlisted,     // strict flow: a call no expectation accounts for
    Forbidden,    // a call of a forbidden tool
  };
  Kind kind = Kind::NeverCalled;
  ToolCallExpectation expected;
  std::optional<std::string> closest;
  std::string tool;
  uint64_t turn_index = 0;
  // NeverCalled without a closest call: the calls the model made, as the
  // text lists them ("no tool" when none), so a tool the framework named
  // otherwise (a server's prefix) shows.
  std::optional<std::string> made = std::nullopt;

  std::string text() const;
  bool operator==(const TrajectoryError&) const = default;
};

// Nothing when `call` satisfies `e`, else the reason.
std::optional<std::string> check(const ToolCallExpectation& e, const ToolCall& call);
// "equal {}", "contain {}" or "match /{}/".
std::string describe(const ArgMatch& m);
// Expectations met in order, each by a later call; with `strict`, every
// call must be accounted for. An expectation no call meets names the
// closest call's reason, or else lists the calls made: their names as the
// model saw them and their arguments as recorded (the conversation holds
// the run's secrets masked), at most ten.
std::optional<TrajectoryError> check_trajectory(const std::vector<ToolCallExpectation>& expected,
                                                const std::vector<IndexedCall>& calls, bool strict);

}  // namespace vs::harness
