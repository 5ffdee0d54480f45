/*
 * Checks how a StepQueue unrolls when, repeat and in blocks into a flat run of steps, and which
 * guard and loop marker each step carries. The helper record() plays the recording loop: it pops
 * an item, answers the item's condition from a script, and hands the block back to the queue to be
 * expanded until nothing is left. The text it builds shows order, guards and passes at once. The
 * last test checks the guard and repeat records directly, without a queue.
 */
#include "recorder/queue.h"

#include <gtest/gtest.h>

#include <map>

#include "flow/spec.h"

namespace vs::recorder {
namespace {

// Contains double quotes, so the YAML snippets below wrap it in single quotes.
const char kVisible[] = "the \"Done\" field is visible";

// Supplies a fixed head so that each test writes only its steps. The address is never opened: the
// text is parsed and the steps are taken out.
std::vector<flow::FlowStep> flow_steps_of(const std::string& yaml_steps) {
  auto spec = flow::FlowSpec::parse("name: q\napp: web\nurl: http://127.0.0.1:1\nsteps:\n" +
                                    yaml_steps);
  EXPECT_TRUE(spec) << spec.error().text();
  return spec ? spec.value().steps : std::vector<flow::FlowStep>{};
}

// Drives a queue the way the recording loop does, with each condition's
// answers scripted in order (the last answer repeats). Gives one line per
// recorded step: "intent [g0001,g0002] l0001#2", or the error's text.
std::string record(const std::vector<flow::FlowStep>& steps,
                   std::map<std::string, std::vector<bool>> answers) {
  StepQueue queue(steps);
  std::map<std::string, size_t> asked;
  // Each condition keeps its own count of how often it was asked. With answers {false, true}, a
  // third question has index 2, which is cut to 1 and gives true. A condition with no entry is
  // false, which is how a test leaves a block unheld.
  auto holds = [&](const std::string& condition) {
    std::vector<bool>& a = answers[condition];
    size_t i = asked[condition]++;
    return a.empty() ? false : a[std::min(i, a.size() - 1)];
  };
  std::string out;
  // Expanding a block puts its steps back into the queue ahead of what follows, so blocks inside
  // blocks come out through the same loop.
  while (!queue.empty()) {
    Queued item = queue.pop();
    if (const auto* w = item.step.get<flow::WhenSpec>()) {
      queue.expand_when(item, holds(w->when), "web");
    } else if (const auto* r = item.step.get<flow::RepeatSpec>()) {
      auto done = queue.expand_repeat(item, holds(r->until), "web");
      // The lines recorded so far are kept in front of the error, so a test can see how many
      // passes ran before the bound was hit.
      if (!done) return out + "! " + done.error().display();
    } else if (item.step.get<flow::InBlock>()) {
      queue.expand_in(item);
    } else {
      out += item.step.intent() + " [";
      for (size_t i = 0; i < item.guards.size(); ++i)
        out += (i ? "," : "") + item.guards[i].id;
      out += "]";
      if (item.repeat) out += " " + item.repeat->id + "#" + std::to_string(item.repeat->pass);
      out += "\n";
    }
  }
  return out;
}

TEST(StepQueue, WhenBlocksRunFirstAndCountOnlyHeldConditions) {
  auto steps = flow_steps_of(
      "  - when: page shows Welcome\n    steps: [Click \"A\", Click \"B\"]\n"
      "  - Click \"C\"\n"
      "  - when: page shows Sale\n    steps: [Click \"D\"]\n"
      "  - when: the \"Row\" appears 3 times\n    steps: [Click \"E\"]\n"
      "  - when: page shows Again\n    steps: [Click \"F\"]\n");
  // Welcome takes number 1. Sale has no scripted answer, so it does not hold and uses no number.
  // The count condition holds and takes 2 without leaving a guard, so Again becomes g0003.
  EXPECT_EQ(record(steps, {{"page shows Welcome", {true}},
                           {"the \"Row\" appears 3 times", {true}},
                           {"page shows Again", {true}}}),
            "Click \"A\" [g0001]\nClick \"B\" [g0001]\nClick \"C\" []\n"
            // a count is no guard, but it still takes its number
            "Click \"E\" []\nClick \"F\" [g0003]\n");
}

TEST(StepQueue, RepeatPassesMarkersAndBound) {
  auto loop = flow_steps_of(std::string("  - repeat:\n      until: '") + kVisible +
                       "'\n      max: 3\n      steps: [Click \"Next\"]\n  - Click \"End\"\n");
  // The condition is asked before the first pass, so a loop that is already satisfied records none
  // of its steps.
  EXPECT_EQ(record(loop, {{kVisible, {true}}}), "Click \"End\" []\n");
  EXPECT_EQ(record(loop, {{kVisible, {false, false, true}}}),
            "Click \"Next\" [] l0001#1\nClick \"Next\" [] l0001#2\nClick \"End\" []\n");
  // Three passes are recorded, the condition still fails, and the error ends the run, so "End"
  // does not appear.
  EXPECT_EQ(record(loop, {{kVisible, {false}}}),
            "Click \"Next\" [] l0001#1\nClick \"Next\" [] l0001#2\nClick \"Next\" [] l0001#3\n"
            "! assertion 'repeat until the \"Done\" field is visible (max 3)' does not hold while "
            "recording: expected `the \"Done\" field is visible` to hold within 3 passes, it never "
            "did. The bound is the author saying what they believe about the application - if 3 "
            "passes is genuinely too few, raise it; if the condition can never hold, the loop is "
            "not the bug");

  // A bound of zero is accepted by the parser. The condition is still asked, and when it fails the
  // error comes without a single pass.
  auto zero = flow_steps_of(std::string("  - repeat: {until: '") + kVisible + "', max: 0, steps: [a]}\n");
  EXPECT_TRUE(record(zero, {{kVisible, {false}}})
                  .starts_with("! assertion 'repeat until the \"Done\" field is visible (max 0)' "
                               "does not hold while recording: expected `the \"Done\" field is "
                               "visible` to hold within 0 passes"));
}

TEST(StepQueue, NestedBlocksCarryGuardsAndTheOuterMarker) {
  auto steps = flow_steps_of(std::string("  - repeat:\n      until: '") + kVisible +
                        "'\n      max: 2\n      steps:\n"
                        "        - when: page shows Welcome\n          steps: [Click \"W\"]\n"
                        "        - repeat: {until: page shows Inner, max: 2, steps: [Click \"I\"]}\n"
                        "  - repeat: {until: page shows Last, max: 1, steps: [Click \"L\"]}\n");
  // The inner loop's step carries the outer marker l0001#1, not one of its own. The inner loop
  // still takes a number, since the loop that follows is l0003.
  EXPECT_EQ(record(steps, {{kVisible, {false, true}},
                           {"page shows Welcome", {true}},
                           {"page shows Inner", {false, true}},
                           {"page shows Last", {false, true}}}),
            "Click \"W\" [g0001] l0001#1\nClick \"I\" [] l0001#1\nClick \"L\" [] l0003#1\n");
}

TEST(StepQueue, GuardAndRepeatRecords) {
  // The condition is trimmed but keeps its "within 30 seconds", while the expectation's timeout is
  // 0: a guard records what was true at that moment and does not wait. The 4 becomes g0004.
  auto g = guard_for("web", std::string("  ") + kVisible + " within 30 seconds ", 4);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, "g0004");
  EXPECT_EQ(g->condition, std::string(kVisible) + " within 30 seconds");
  EXPECT_EQ(json::write(g->expect), R"({"element_present":true,"timeout_ms":0})");
  ASSERT_EQ(g->selectors.size(), 1u);
  EXPECT_EQ(g->selectors[0].payload.at("text"), json::Value("Done"));

  // A condition about the whole page has no element to find, so it gives a surface scope and no
  // selectors.
  auto surface = guard_for("web", "page shows Welcome", 1);
  ASSERT_TRUE(surface);
  EXPECT_EQ(json::write(surface->expect),
            R"({"scope":"surface","timeout_ms":0,"value_contains":"Welcome"})");
  EXPECT_TRUE(surface->selectors.empty());

  // Two different reasons for having no guard: a count is understood but cannot be one, and the
  // other sentence matches no known form.
  EXPECT_EQ(guard_for("web", "the \"Row\" appears 3 times", 1), std::nullopt);
  EXPECT_EQ(guard_for("web", "no such sentence form at all", 1), std::nullopt);

  // The numbers are, in order, the loop's number, its bound and the current pass, giving l0002, 5
  // and 3.
  auto r = repeat_for("web", kVisible, 2, 5, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "l0002");
  EXPECT_EQ(r->pass, 3u);
  EXPECT_EQ(r->max, 5u);
  EXPECT_EQ(r->condition, kVisible);
  EXPECT_EQ(repeat_for("web", "the \"Row\" appears 3 times", 1, 2, 1), std::nullopt);
}

}  // namespace
}  // namespace vs::recorder
