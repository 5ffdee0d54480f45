// The assertion checks over a recorded conversation: flow-wide tool calls
// and reply texts, delivery windows and each delivery's own assertions, and
// the secret-leak scan over the evidence lanes.
#include "agentflow/assertions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace {

using namespace vs;
using namespace vs::agentflow;
using Code = Failure::Code;

// A turn whose reply asks for the named tools (arguments as JSON text) and
// carries `content` when given.
harness::Turn turn(std::vector<std::pair<std::string, std::string>> calls, std::optional<std::string> content = {}) {
  // The request carries a single user message, so a test that needs other text on the request side
  // overwrites `messages[0]` afterwards.
  harness::Turn t;
  t.request.model = "m";
  t.request.messages.push_back({"user", std::string("go"), {}, std::nullopt});
  t.response.message.role = "assistant";
  t.response.message.content = std::move(content);
  // Call ids count from `call_0` again in each turn, so they are unique within a turn but not
  // across a conversation: both tool-calling turns of `conversation()` have a `call_0`.
  int n = 0;
  for (auto& [name, args] : calls) {
    t.response.message.tool_calls.push_back({"call_" + std::to_string(n++), name, args});
  }
  return t;
}

// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
// void. Text that does not parse marks the test failed and yields a default expectation, so the
// caller still gets a value.
grammar::ToolCallExpectation expect(const std::string& text) {
  auto e = parse_expectation(text);
  EXPECT_TRUE(e.ok()) << text;
  return e.ok() ? *e : grammar::ToolCallExpectation{};
}

// search, then (lookup, delete), then the final text.
harness::Cassette conversation() {
  // Failure texts number these turns from 1: `search` at index 0 is "turn 1", and `lookup` and
  // `delete` share "turn 2".
  harness::Cassette c;
  c.turns.push_back(turn({{"search", R"({"q":"invoice"})"}}));
  c.turns.push_back(turn({{"lookup", R"({"id":7})"}, {"delete", R"({"id":7})"}}));
  c.turns.push_back(turn({}, "Done: the invoice is gone"));
  return c;
}

TEST(Assertions, FlowWideChecks) {
  struct Case {
    std::string name;
    std::vector<std::string> expected, forbidden, replies;
    bool strict = false;
    std::optional<std::string> failure;  // none: passes
  };
  // Expected calls must appear in the listed order, but other calls may lie between them unless
  // the flow is strict: `search`, `delete` passes although `lookup` comes first in turn 2. In "out
  // of order", `delete` is matched at turn 2 and no `search` follows it, so `search` counts as
  // never called even though the text lists it at turn 1. In "forbidden call" both entries match,
  // yet only `lookup` is reported.
  const std::vector<Case> cases = {
      {"all met", {"search where q contains voice", "delete"}, {"send"}, {"invoice is gone", ""}, false, {}},
      {"out of order", {"delete", "search"}, {}, {}, false,
       R"(search was never called; the model called search {"q":"invoice"} at turn 1, lookup {"id":7} at turn 2, )"
       R"(delete {"id":7} at turn 2)"},
      // A tool the framework named otherwise: the calls made show the names
      // the model saw.
      {"another name", {"find_invoice where q contains voice"}, {}, {}, false,
       R"(find_invoice was never called with the expected arguments; the model called search {"q":"invoice"} at turn 1, )"
       R"(lookup {"id":7} at turn 2, delete {"id":7} at turn 2)"},
      {"strict with an unlisted call",
       {"search", "delete"},
       {},
       {},
       true,
       "lookup was called at turn 2 and the flow is strict, so no unlisted call is allowed"},
      {"forbidden call", {}, {"lookup", "delete where id equals 7"}, {}, false,
       "lookup must not be called, but it was, at turn 2"},
      {"forbidden with unmet arguments passes", {}, {"delete where id equals 8"}, {}, false, {}},
      {"reply text is case-sensitive", {}, {}, {"done"}, false,
       "reply does not contain `done`; the agent's final message was `Done: the invoice is gone`"},
  };
  for (const auto& c : cases) {
    // A fresh plan for each row, so no expectation carries over from the row before.
    Plan p;
    for (const auto& e : c.expected) p.expected_calls.push_back(expect(e));
    for (const auto& f : c.forbidden) p.forbidden_calls.push_back(expect(f));
    p.reply_contains = c.replies;
    p.strict = c.strict;
    auto r = check_assertions(p, conversation());
    if (!c.failure) {
      // `r.error()` on the right is evaluated only when the check fails, so a passing result is
      // never asked for its error.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      continue;
    }
    // Fatal, because the next lines read the error, which a passing result does not have.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, *c.failure) << c.name;
    // The expected code is derived rather than listed: a failing row with reply texts must be
    // `ReplyMissing`, any other `Trajectory`. This holds while no failing row combines reply texts
    // with a call expectation that also fails; such a row would need its own code field.
    EXPECT_EQ(r.error().code, c.replies.empty() ? Code::Trajectory : Code::ReplyMissing) << c.name;
  }

  // No assistant text at all: the final message shows as an empty pair of backticks.
  harness::Cassette silent;
  silent.turns.push_back(turn({{"search", "{}"}}));
  Plan p;
  p.reply_contains = {"hi"};
  EXPECT_EQ(check_assertions(p, silent).error().text,
            "reply does not contain `hi`; the agent's final message was ``");
  // Forbidden calls over a conversation without calls pass.
  p = Plan{};
  // The plan was reset first, because the earlier demand for `hi` could not be met by a
  // conversation without turns.
  p.forbidden_calls.push_back(expect("search"));
  EXPECT_TRUE(check_assertions(p, harness::Cassette{}).ok());
}

// Windows are half-open ranges of turn indices. To be valid they must start at 0, follow each
// other without a gap, each hold at least one turn, and end exactly at the number of recorded
// turns.
TEST(Assertions, DeliveryWindows) {
  struct Case {
    size_t declared;
    harness::Windows windows;
    size_t turns;
    std::optional<std::pair<Code, std::string>> failure;
  };
  // The number of windows is compared first, then each window, then the turns left over. With 3
  // turns, {0,1} and {1,3} cover indices 0 to 2 and pass. {2,2} is empty, {2,3} after {0,1} skips
  // index 1, {0,4} runs past 3 turns, and a first window {1,2} misses index 0. {0,2} and {2,3}
  // over 4 turns are valid in themselves but leave index 3 outside. No windows and 3 turns fails
  // the same way.
  const std::vector<Case> cases = {
      {2, {{0, 1}, {1, 3}}, 3, {}},
      {0, {}, 0, {}},
      {2, {{0, 2}}, 2, {{Code::DeliveriesIncomplete, "conversation completed 1 of 2 declared deliveries"}}},
      {1, {{0, 1}, {1, 2}}, 2, {{Code::DeliveriesIncomplete, "conversation completed 2 of 1 declared deliveries"}}},
      {2, {{0, 2}, {2, 2}}, 2, {{Code::DeliveryWindowInvalid, "delivery 2 has no complete, valid model-call window"}}},
      {2, {{0, 1}, {2, 3}}, 3, {{Code::DeliveryWindowInvalid, "delivery 2 has no complete, valid model-call window"}}},
      {1, {{0, 4}}, 3, {{Code::DeliveryWindowInvalid, "delivery 1 has no complete, valid model-call window"}}},
      {1, {{1, 2}}, 2, {{Code::DeliveryWindowInvalid, "delivery 1 has no complete, valid model-call window"}}},
      {2, {{0, 2}, {2, 3}}, 4, {{Code::CallsOutsideWindows, "model calls arrived outside the completed delivery windows"}}},
      {0, {}, 3, {{Code::CallsOutsideWindows, "model calls arrived outside the completed delivery windows"}}},
  };
  // Rows have no names, so failures print the index counted from 0: "case 4" is the row with the
  // empty window.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = validate_delivery_windows(c.declared, c.windows, c.turns);
    if (!c.failure) {
      EXPECT_TRUE(r.ok()) << "case " << i << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.ok()) << "case " << i;
      EXPECT_EQ(r.error().code, c.failure->first) << "case " << i;
      EXPECT_EQ(r.error().text, c.failure->second) << "case " << i;
    }
  }
}

TEST(Assertions, PerDeliveryChecks) {
  // Delivery 1: turn 0 (search) and turn 1 (text "Found it").
  // Delivery 2: turns 2..4; its third turn calls delete, its last says "bye".
  std::vector<harness::Turn> turns = {
      turn({{"search", R"({"q":"a"})"}}), turn({}, "Found it"), turn({{"lookup", "{}"}}),
      turn({}, "checking"),               turn({{"delete", "{}"}}, "bye"),
  };
  // The second window starts at index 2, so the `delete` call at index 4 is turn 3 of its delivery
  // (4 - 2 + 1) but turn 5 of the conversation (4 + 1). Both numbers are checked below.
  harness::Windows windows = {{0, 2}, {2, 5}};
  // `user` becomes the delivery's prompt, which failure texts quote in backticks after the
  // delivery number.
  auto delivery = [](std::string user, std::vector<std::string> expected, std::vector<std::string> forbidden,
                     std::vector<std::string> replies) {
    DeliveryPlan d;
    d.prompt = std::move(user);
    for (const auto& e : expected) d.expected_calls.push_back(expect(e));
    for (const auto& f : forbidden) d.forbidden_calls.push_back(expect(f));
    d.reply_contains = std::move(replies);
    return d;
  };
  struct Case {
    std::vector<DeliveryPlan> deliveries;
    std::optional<std::string> failure;
  };
  // The last row asks delivery 1 for `bye`, which only delivery 2 says. It fails and quotes `Found
  // it`, the last text in its own window, so replies are confined to a window just as calls are.
  const std::vector<Case> cases = {
      {{delivery("find a", {"search"}, {"delete"}, {"Found"}), delivery("clean up", {"lookup", "delete"}, {}, {"bye"})},
       {}},
      // Tool-call expectations see only their own window.
      {{delivery("find a", {"lookup"}, {}, {}), delivery("clean up", {}, {}, {})},
       R"(delivery 1 (`find a`): lookup was never called; the model called search {"q":"a"} at turn 1)"},
      // A forbidden call in the window's third turn shows as turn 3 of the delivery.
      {{delivery("find a", {}, {}, {}), delivery("clean up", {}, {"delete"}, {})},
       "delivery 2 (`clean up`): delete must not be called, but it was, at turn 3"},
      {{delivery("find a", {}, {}, {"bye"}), delivery("clean up", {}, {}, {})},
       "delivery 1 (`find a`): reply does not contain `bye`; the agent's reply for this delivery was `Found it`"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = check_delivery_assertions(cases[i].deliveries, windows, turns);
    if (!cases[i].failure) {
      EXPECT_TRUE(r.ok()) << "case " << i << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.ok()) << "case " << i;
      // A failed check inside a delivery gets this one code, whether a call or a reply was at
      // fault; the text tells them apart.
      EXPECT_EQ(r.error().code, Code::Delivery);
      EXPECT_EQ(r.error().text, *cases[i].failure) << "case " << i;
    }
  }
  // The flow-wide check numbers the same forbidden call within the whole conversation.
  Plan p;
  p.forbidden_calls.push_back(expect("delete"));
  // The flow-wide check takes a whole cassette instead of bare turns and windows, so the same
  // turns are copied into one.
  harness::Cassette whole;
  whole.turns = turns;
  EXPECT_EQ(check_assertions(p, whole).error().text, "delete must not be called, but it was, at turn 5");

  // Windows are checked first; without deliveries the windows are not looked at.
  auto r = check_delivery_assertions({delivery("one", {}, {}, {})}, {}, turns);
  // One plan and no windows fails on the count, and the text has no "delivery 1" prefix because no
  // delivery was examined.
  EXPECT_EQ(r.error().text, "conversation completed 0 of 1 declared deliveries");
  // {0, 9} reaches past the five turns and would be refused if it were validated; with no delivery
  // plans it passes.
  EXPECT_TRUE(check_delivery_assertions({}, {{0, 9}}, turns).ok());
}

TEST(Assertions, SecretLeakScanOverLanes) {
  // Assertions name a secret as `${NAME}` and its value comes from the environment, so the
  // variable must be set before the first check. Failure texts show the reference, not the value.
  test::ScopedEnv secret("VS_LEAK_SECRET", "hunter2-secret");
  harness::Cassette cassette = conversation();
  std::map<std::string, harness::McpServerTrace> lanes;
  // `zeta` is filled first on purpose: the map is ordered by key, so `alpha` is still visited
  // first. The two lanes hold the value in different places, one in a recorded call and one in a
  // mock.
  lanes["zeta"].calls.push_back(json::Value("hunter2-secret in zeta"));
  lanes["alpha"].mocks["read"] = json::Value("hunter2-secret in alpha");
  harness::SideEffectsTrace effects{"observed (linux seccomp)", {}, {}};
  harness::SideEffect e;
  e.kind = "fs_write";
  e.target = "./hunter2-secret.txt";
  effects.effects.push_back(e);
  // The number is the step that declared the assertion; it comes back as "(step 3)" in the failure
  // text.
  const std::vector<trace::LeakAssertion> leaks = {{{"${VS_LEAK_SECRET}"}, 3}};

  trace::SecretSet secrets;
  // Both MCP lanes and the side effects hold the value here while the trajectory does not, so this
  // one failure shows which lane is reported first.
  auto r = check_secret_leak(leaks, cassette, lanes, effects, secrets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Code::SecretLeak);
  // The first lane that holds it names it: alpha's lane comes before zeta's.
  EXPECT_EQ(r.error().text,
            "assert_no_secret_leak (step 3): a declared secret appeared in the run output: ${VS_LEAK_SECRET} in the "
            "`alpha` MCP lane");

  // Only the side-effects lane holds it.
  r = check_secret_leak(leaks, cassette, {}, effects, secrets);
  EXPECT_EQ(r.error().text,
            "assert_no_secret_leak (step 3): a declared secret appeared in the run output: ${VS_LEAK_SECRET} in the "
            "side-effects lane");
  // The trajectory itself.
  cassette.turns[0].request.messages[0].content = "please use hunter2-secret";
  // No side-effects trace is given, so only the changed request message can be found. From here on
  // `cassette` holds the secret, which is why the later check that must pass with the assertion
  // builds a new `conversation()`.
  r = check_secret_leak(leaks, cassette, {}, std::nullopt, secrets);
  EXPECT_EQ(r.error().text,
            "assert_no_secret_leak (step 3): a declared secret appeared in the run output: ${VS_LEAK_SECRET} in the "
            "model-boundary trajectory");
  // Without assertions nothing is scanned.
  EXPECT_TRUE(check_secret_leak({}, cassette, lanes, effects, secrets).ok());
  // Clean lanes pass; an unset secret fails with its own text.
  EXPECT_TRUE(check_secret_leak(leaks, conversation(), {}, std::nullopt, secrets).ok());
  // Nothing in this conversation could leak; the failure comes from resolving the name. It relies
  // on the variable being absent from the environment the tests run in.
  r = check_secret_leak({{{"${VS_LEAK_UNSET}"}, 1}}, conversation(), {}, std::nullopt, secrets);
  EXPECT_EQ(r.error().text, "secret ${VS_LEAK_UNSET} is not set in the environment");
}

TEST(Assertions, SecretLeakFindsValuesThatJsonEscapes) {
  // A password with a quote and a backslash: escaped once in a message,
  // twice inside a tool call's arguments.
  test::ScopedEnv secret("VS_LEAK_QUOTED", "pa\"ss\\word");
  const std::vector<trace::LeakAssertion> leaks = {{{"${VS_LEAK_QUOTED}"}, 2}};
  const std::string found =
      "assert_no_secret_leak (step 2): a declared secret appeared in the run output: ${VS_LEAK_QUOTED} in the ";
  trace::SecretSet secrets;

  harness::Cassette in_message = conversation();
  // The value itself is pa"ss\word. Written as JSON, its quote and backslash each gain a
  // backslash, so a plain search of the written text for the value would miss it.
  in_message.turns[1].response.message.content = "the password is pa\"ss\\word";
  EXPECT_EQ(check_secret_leak(leaks, in_message, {}, std::nullopt, secrets).error().text,
            found + "model-boundary trajectory");

  harness::Cassette in_arguments = conversation();
  // Arguments are JSON text already, so this raw string holds the once-escaped form pa\"ss\\word.
  // Writing the message as JSON escapes it again, and the scan must still recognise it.
  in_arguments.turns[0].response.message.tool_calls[0].arguments = R"({"password":"pa\"ss\\word"})";
  EXPECT_EQ(check_secret_leak(leaks, in_arguments, {}, std::nullopt, secrets).error().text,
            found + "model-boundary trajectory");

  std::map<std::string, harness::McpServerTrace> lanes;
  // The value sits inside an object in the lane's events, a place the previous test does not
  // cover.
  lanes["vault"].events.push_back(json::Value(json::Object{{"note", json::Value("pa\"ss\\word")}}));
  EXPECT_EQ(check_secret_leak(leaks, conversation(), lanes, std::nullopt, secrets).error().text,
            found + "`vault` MCP lane");
  // The same assertion passes on an unchanged conversation, so the failures above come from the
  // planted values.
  EXPECT_TRUE(check_secret_leak(leaks, conversation(), {}, std::nullopt, secrets).ok());
}

}  // namespace
