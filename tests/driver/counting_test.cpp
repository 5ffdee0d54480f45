// Counting matches, visibility now and the composed actionability gate,
// through the scripted driver.
#include "driver/counting.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/scripted_driver.h"

namespace vs::driver {
namespace {

using test_support::Script;
using test_support::ScriptedDriver;
using test_support::ScriptedElement;

// Passing 0 as the position lets rfind match at the start of the entry and nowhere else, so this
// is a prefix test. The comparison adds 0 or 1, and other logged calls such as element_enabled are
// left out.
size_t probes(const Script& s) {
  size_t n = 0;
  for (const auto& entry : s.log) n += entry.rfind("element_exists(", 0) == 0;
  return n;
}

// The driver holds the same script object as the test, so elements, failures and the log can be
// changed after the driver is built. `script` must stay declared above `driver`, whose initializer
// reads it.
struct Counting : ::testing::Test {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver driver{script};
  UiaSelector rows = UiaSelector::by_css("tr");

  void SetUp() override {
    // Adding the same selector three times gives three matches in document order, stored together
    // under the key "css=tr".
    for (int i = 0; i < 3; ++i) script->add(rows);
  }
};

// Counting asks for one match at a time and stops at the limit or at the first miss. With three
// rows, a limit of 50 costs four probes, three hits and the miss that ends the count. A limit of 3
// is reached on the third hit, so no fourth probe is sent, and a limit of 0 sends none.
TEST_F(Counting, LimitsAndProbes) {
  struct Case {
    uint64_t limit;
    uint64_t want;
    size_t want_probes;
  };
  const Case cases[] = {{0, 0, 0}, {2, 2, 2}, {3, 3, 3}, {50, 3, 4}};
  for (const auto& c : cases) {
    // The log grows across calls, so without this the probes of earlier cases would be counted
    // again.
    script->log.clear();
    EXPECT_EQ(count_matching(driver, rows, c.limit).value(), c.want) << c.limit;
    EXPECT_EQ(probes(*script), c.want_probes) << c.limit;
  }
}

TEST_F(Counting, StartsFromTheFirstMatchWhateverNthTheSelectorCarries) {
  UiaSelector fifth = rows;
  // The fifth match does not exist. A count that began there would miss at once and give 0 instead
  // of 3.
  fifth.nth = 5;
  EXPECT_EQ(count_matching(driver, fifth, 50).value(), 3u);
  // The number in the log is 1-based: the carried 5 is replaced by 1 before the first probe.
  EXPECT_EQ(script->log.front(), "element_exists(css=tr,nth=1)");
}

TEST_F(Counting, HiddenAndDisabledMatchesCount) {
  // One match is hidden and another is disabled, so a count that filtered on either property would
  // give 2.
  script->elements["css=tr"][1].visible = false;
  script->elements["css=tr"][2].enabled = false;
  EXPECT_EQ(count_matching(driver, rows, 50).value(), 3u);
}

TEST_F(Counting, AFailureMidwayIsTheResult) {
  script->fail_next("element_exists", DriverError::element_query("x"));  // taken by probe 1
  EXPECT_EQ(count_matching(driver, rows, 50).error().text(), "UIA query failed: x");

  // A failure on the second probe: the first match is not reported.
  script->log.clear();
  // fail_next hits the very next call, so a failure later in the count needs a driver that keeps
  // its own call number.
  struct FailSecond final : AppDriver {
    int calls = 0;
    DriverResult<void> launch(std::string_view, std::string_view,
                              std::chrono::milliseconds) override { return {}; }
    DriverResult<bool> element_exists(const UiaSelector&) override {
      // Call 1 finds a match and call 2 fails. Call 3 would succeed again, so a count that carried
      // on past the error would run up to the limit and return a value.
      if (++calls == 2) return err(DriverError::browser("lost"));
      return true;
    }
    DriverResult<void> invoke(const UiaSelector&) override { return {}; }
    DriverResult<std::string> read_text(const UiaSelector&) override { return std::string(); }
    DriverResult<void> type_text(const UiaSelector&, std::string_view) override { return {}; }
    DriverResult<ScreenSize> screen_size() override { return ScreenSize{}; }
  } failing;
  EXPECT_EQ(count_matching(failing, rows, 50).error().text(), "browser driver failed: lost");
}

// Presence holds existence first and visibility second, as the hidden element shows with {true,
// false}.
TEST(VisibleNow, Cases) {
  auto script = std::make_shared<Script>();
  ScriptedDriver d(script);
  const UiaSelector shown = UiaSelector::by_css("#shown");
  const UiaSelector hidden = UiaSelector::by_css("#hidden");
  const UiaSelector unknown = UiaSelector::by_css("#unknown");
  script->add(shown);
  script->add(hidden, {.visible = false});
  // An empty `visible` stands for a driver that cannot tell. It is read as visible below, so a
  // missing answer does not hide an element.
  script->add(unknown, {.visible = std::nullopt});

  EXPECT_EQ(visible_now(d, UiaSelector::by_css("#absent")).value(), (Presence{false, false}));
  // For an absent element the visibility query is skipped. The whole log is compared, so this
  // check has to come before the other elements are queried.
  EXPECT_EQ(script->log, std::vector<std::string>{"element_exists(css=#absent)"});
  EXPECT_EQ(visible_now(d, shown).value(), (Presence{true, true}));
  EXPECT_EQ(visible_now(d, hidden).value(), (Presence{true, false}));
  EXPECT_EQ(visible_now(d, unknown).value(), (Presence{true, true}));

  // The existence query still succeeds here. The failure of the second query is passed on and not
  // turned into "hidden".
  script->fail_next("element_visible", DriverError::browser("gone"));
  EXPECT_EQ(visible_now(d, shown).error().text(), "browser driver failed: gone");
}

struct Gate : ::testing::Test {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver driver{script};
  UiaSelector button = UiaSelector::by_css("#pay");

  // The reason's text; its code must be the one of the fixed text.
  std::optional<std::string> gate() {
    // An empty result stands for both "ready" and "the call failed". The expectation on the next
    // line keeps them apart by failing the test on an error.
    auto r = composed_actionability_gate(driver, button);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok() || !r.value()) return std::nullopt;
    EXPECT_EQ(*r.value(), gate_reason(r.value()->code));
    return r.value()->text;
  }
};

// The checks run in the order enabled, stable, receives events, and the first one that objects
// gives the reason. The third case breaks all three rules at once and must read "disabled".
TEST_F(Gate, ReasonsInOrder) {
  const Rect box{10, 20, 100, 30};
  struct Case {
    const char* name;
    ScriptedElement element;
    std::optional<std::string> want;
  };
  // `rects` lists the boxes that successive measurements return. With a single entry both
  // measurements see the same box, so the element counts as stable; an explicit nullopt in second
  // place counts as movement. Without a first box there is nothing to compare, and the gate goes
  // on.
  const Case cases[] = {
      {"ready", {.rects = {box}, .receives_events = true}, std::nullopt},
      {"no facts at all", {}, std::nullopt},
      {"disabled wins over moving and covered",
       {.enabled = false, .rects = {box, Rect{11, 20, 100, 30}}, .receives_events = false},
       "disabled"},
      {"moved one pixel", {.rects = {box, Rect{11, 20, 100, 30}}}, "unstable (still moving/animating)"},
      {"changed size", {.rects = {box, Rect{10, 20, 100, 31}}}, "unstable (still moving/animating)"},
      {"second box missing", {.rects = {box, std::nullopt}}, "unstable (still moving/animating)"},
      {"first box missing skips the check", {.rects = {std::nullopt, box}}, std::nullopt},
      {"covered", {.rects = {box}, .receives_events = false},
       "obscured (another element would receive the click)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding appends to the matches of a selector, so without the clear the button of an earlier
    // case would still stand in front of the new one.
    script->elements.clear();
    script->add(button, c.element);
    EXPECT_EQ(gate(), c.want);
  }
}

// The log with its single entry proves the early exit: once the element is disabled, neither its
// box nor its event target is asked for.
TEST_F(Gate, DisabledElementIsNotMeasured) {
  script->add(button, {.enabled = false, .rects = {Rect{}}});
  EXPECT_EQ(gate(), "disabled");
  EXPECT_EQ(script->log, std::vector<std::string>{"element_enabled(css=#pay)"});
}

// A failed enabled query is treated as an unknown fact and the gate goes on, while a failure in
// either later query becomes the result.
TEST_F(Gate, EnabledQueryFailureIsIgnoredOthersAreNot) {
  script->add(button);
  script->fail_next("element_enabled", DriverError::browser("no such node"));
  EXPECT_EQ(gate(), std::nullopt);

  script->fail_next("element_rect", DriverError::browser("detached"));
  // The gate is called directly here because the gate() helper expects success and would fail the
  // test on an error.
  EXPECT_EQ(composed_actionability_gate(driver, button).error().text(),
            "browser driver failed: detached");
  script->fail_next("element_receives_events", DriverError::transport_fault("closed"));
  EXPECT_EQ(composed_actionability_gate(driver, button).error().text(),
            "driver transport fault: closed");
}

TEST_F(Gate, WaitsSixtyMillisecondsBetweenTheTwoBoxes) {
  script->add(button, {.rects = {Rect{1, 1, 1, 1}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gate(), std::nullopt);
  // Just the lower bound is checked, since a loaded machine may take longer. A steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

}  // namespace
}  // namespace vs::driver
