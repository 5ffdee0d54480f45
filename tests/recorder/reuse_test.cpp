// Reading earlier trace steps back into actions, and grouping them by the
// spec step that produced them.

#include "recorder/reuse.h"

#include <gtest/gtest.h>

#include "codec/json.h"
#include "grammar/resolved.h"
#include "recorder/encode.h"

namespace vs::recorder {
namespace {

// A step read from its trace line.
trace::Step step_of(const std::string& line) {
  // A line that fails to parse is reported by EXPECT and replaced by an empty value, because the
  // ASSERT macros cannot be used in a function that returns a value. The test then goes on with a
  // default step.
  auto v = json::parse(line);
  EXPECT_TRUE(v.ok()) << line;
  auto s = trace::step_from_value(v.ok() ? *v : json::Value());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error()) << "\n" << line;
  return s.ok() ? *s : trace::Step{};
}

// Turns the result into text so that a table row can state either an action or a refusal; "none"
// means that decode_step gave nothing back.
std::string decoded(const std::string& line) {
  auto a = decode_step(step_of(line));
  return a ? grammar::debug_text(*a) : "none";
}

// The arguments are pasted into the JSON unescaped. The action and selectors must be complete JSON
// values, and an intent holding a quote or a backslash would have to arrive already escaped.
std::string step_line_text(const std::string& action, const std::string& selectors = "[]", const std::string& intent = "Do it") {
  return R"({"id":"s0001","intent":")" + intent + R"(","action":)" + action + R"(,"selectors":)" + selectors +
         R"(,"sync":{"pre":[],"post":[]},"artifacts":{}})";
}

const std::string kCss = R"([{"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#ok"}}])";

TEST(Reuse, DecodesWhatCanBePerformedAgainAndRefusesTheRest) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // The rows cover three outcomes: an action, a refusal, and an action with a bad detail dropped
  // or replaced. A press needs a selector that yields an address, and its label comes from the
  // step's intent. Typed text with "replace" is refused unless the text is empty, when it reads as
  // Clear. A timeout of -5 falls back to 10000, while an expectation on "checked" is refused
  // outright. A screenshot's name is its baseline without ".png", so "login.png" gives "login" and
  // "login.jpg" gives none.
  const Case cases[] = {
      {step_line_text(R"({"type":"click","params":{}})", kCss), R"(Press { target: Css("#ok"), label: "Do it", dialog: None })"},
      {step_line_text(R"({"type":"click","params":{}})",
            R"([{"tier":"text_anchor","provenance":"web","confidence":0.5,"payload":{"text":"Edit","nth":3}}])"),
       R"(Press { target: Nth(3, Text("Edit")), label: "Do it", dialog: None })"},
      {step_line_text(R"({"type":"click","params":{}})",
            R"([{"tier":"structural","provenance":"web","confidence":0.7,"payload":{"text":"Edit"}}])"),
       "none"},
      // The accessibility rung in front holds no address; the rung behind does.
      {step_line_text(R"({"type":"click","params":{}})",
            R"([{"tier":"a11y","provenance":"web","confidence":1.0,"payload":{"name":"OK","role":"button"}},)"
            R"({"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#ok"}}])"),
       R"(Press { target: Css("#ok"), label: "Do it", dialog: None })"},
      {step_line_text(R"({"type":"click","params":{}})",
            R"([{"tier":"a11y","provenance":"web","confidence":1.0,"payload":{"name":"OK","role":"button"}}])"),
       "none"},
      // An unreadable dialog is dropped; the click is still reused.
      {step_line_text(R"({"type":"click","params":{"dialog":{"disposition":"accept","match":"contains","bogus":1}}})", kCss),
       R"(Press { target: Css("#ok"), label: "Do it", dialog: None })"},
      {step_line_text(R"({"type":"launch","params":{"reload":false,"url":"/orders"}})"), R"(Navigate { path: "/orders" })"},
      {step_line_text(R"({"type":"launch","params":{"reload":true}})"), "Reload"},
      {step_line_text(R"({"type":"launch","params":{}})"), "none"},
      {step_line_text(R"({"type":"type_text","params":{"text":"abc","replace":true}})", kCss), "none"},
      {step_line_text(R"({"type":"type_text","params":{"text":"","replace":true}})", kCss), R"(Clear { target: Css("#ok") })"},
      {step_line_text(R"({"type":"type_text","params":{"text":"abc"}})"), R"(TypeFocused { text: "abc" })"},
      // A selection keeps every value it chose.
      {step_line_text(R"({"type":"type_text","params":{"text":"Red","values":["Red","Blue"]}})", kCss),
       R"(SelectOptions { target: Css("#ok"), values: ["Red", "Blue"] })"},
      {step_line_text(R"({"type":"scroll","params":{"to_px":300}})"), "none"},
      {step_line_text(R"({"type":"scroll","params":{"to":"top"}})"), "Scroll { target: None, to: Top }"},
      {step_line_text(R"({"type":"assert","params":{"kind":"element_state","expect":{"value_contains":"Hi","timeout_ms":-5}}})",
            kCss),
       R"(AssertText { target: Css("#ok"), expected: "Hi", matcher: Contains, timeout_ms: 10000 })"},
      {step_line_text(R"({"type":"assert","params":{"kind":"element_state","expect":{"checked":true,"timeout_ms":5}}})", kCss),
       "none"},
      {step_line_text(R"({"type":"assert","params":{"kind":"visual_diff","baseline":"login.png"}})"),
       R"(AssertScreenshot { name: "login", masks: [], threshold: None })"},
      {step_line_text(R"({"type":"assert","params":{"kind":"visual_diff","baseline":"login.jpg"}})"), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.line), c.expected) << c.line;
}

TEST(Reuse, AReusedStepEncodesAsItWasRecorded) {
  // A click and a multi-select written by the encoder come back as the
  // same trace step.
  const grammar::ResolvedAction actions[] = {
      grammar::action::Press{grammar::Target::css("#ok"), "Do it", std::nullopt},
      grammar::action::SelectOptions{grammar::Target::css("#colours"), {"Red", "Blue"}},
      grammar::action::PressKey{"Enter", {}},
  };
  for (const auto& a : actions) {
    // Both encodings use the same number, intent, app and final argument, so a difference between
    // the two lines can come only from the decoded action.
    const trace::Step first = step_for(1, "Do it", "web", a, 5000);
    auto back = decode_step(first);
    ASSERT_TRUE(back.has_value()) << grammar::debug_text(a);
    // Comparing whole trace lines also covers the selectors and sync that the encoder derives from
    // the action, which a comparison of the action's own text would miss.
    EXPECT_EQ(trace::step_line(step_for(1, "Do it", "web", *back, 5000)), trace::step_line(first));
  }
}

TEST(Reuse, GroupsFollowTheSpecStepsAndOnlyMoveForward) {
  auto with = [](const std::string& intent, const std::string& extra = "", const std::string& key = "Tab") {
    std::string l = step_line_text(R"({"type":"press_key","params":{"key":")" + key + R"("}})", "[]", intent);
    // Inserts the extra field just before the line's closing brace, which makes it a member of the
    // step itself and not of its action.
    if (!extra.empty()) l.insert(l.size() - 1, "," + extra);
    return step_of(l);
  };
  const std::string pass1 = R"("repeat":{"id":"l1","pass":1,"max":3,"condition":"c","expect":{},"selectors":[]})";
  const std::string pass2 = R"("repeat":{"id":"l1","pass":2,"max":3,"condition":"c","expect":{},"selectors":[]})";
  ReuseCursor cursor({with("A"), with("A", "", "Enter"), with("B"), with("A"), with("C", pass1), with("C", pass2)});
  // The six steps form five groups: A with Tab and Enter, then B, A, C in pass 1 and C in pass 2.
  // Neighbours with the same intent join when their actions differ.
  ASSERT_EQ(cursor.groups().size(), 5u);
  EXPECT_EQ(cursor.groups()[0].steps.size(), 2u);
  // The later A stays apart from the first group, since B lies between them; an equal intent joins
  // neighbours only.
  EXPECT_EQ(cursor.groups()[2].intent, "A");
  // Two passes of a repeat are two spec steps, never one group.
  EXPECT_EQ(cursor.groups()[3].steps.size(), 1u);
  // The search may skip groups that were not taken: B is found at 1 while group 0 is still unused.
  EXPECT_EQ(cursor.find("B"), std::optional<size_t>(1));
  cursor.take(2);
  EXPECT_EQ(cursor.reused(), 1u);
  // Taking group 2 moves the cursor past it, so B at 1 is out of reach although it was never
  // taken. The same holds for the first A at 0.
  EXPECT_EQ(cursor.find("B"), std::nullopt);
  EXPECT_EQ(cursor.find("A"), std::nullopt);
  // Both passes of C lie ahead, and the search returns the nearer one, at 3.
  EXPECT_EQ(cursor.find("C"), std::optional<size_t>(3));

  // Two adjacent spec steps "Press Tab" recorded the same action: two groups.
  ReuseCursor twice({with("Press Tab"), with("Press Tab")});
  // The intent and the action are both equal here, and that repetition is what splits the steps.
  // In the first cursor, Tab followed by Enter under one intent stayed a single group.
  EXPECT_EQ(twice.groups().size(), 2u);

  // A group of two steps taken by two spec steps of one action each: the
  // first takes one step and leaves the other to the second.
  ReuseCursor shared({with("A"), with("A", "", "Enter"), with("B")});
  ASSERT_EQ(shared.groups()[0].steps.size(), 2u);
  // The second argument limits how many steps are taken. One of two leaves the group open, so the
  // next search for A finds index 0 again.
  shared.take(0, 1);
  EXPECT_EQ(shared.reused(), 1u);
  ASSERT_EQ(shared.find("A"), std::optional<size_t>(0));
  ASSERT_EQ(shared.groups()[0].steps.size(), 1u);
  // Steps leave from the front: Tab has gone and Enter remains, so the recorded order is kept for
  // the next spec step.
  EXPECT_EQ(trace::step_line(shared.groups()[0].steps[0]), trace::step_line(with("A", "", "Enter")));
  shared.take(0, 1);
  EXPECT_EQ(shared.reused(), 2u);
  EXPECT_EQ(shared.find("A"), std::nullopt);
  // Group 0 is now used up but keeps its place in the list, so B is still at index 1. An index
  // returned by find therefore stays valid after a take.
  EXPECT_EQ(shared.find("B"), std::optional<size_t>(1));
}

}  // namespace
}  // namespace vs::recorder
