/*
 * Drives resolve_step from a whole flow step to its actions or its refusal. The tests follow the
 * order in which a step can be decided: the table of refused wordings, then the structured checks
 * for SQL, spreadsheets, APIs, screenshots and secret leaks, then dispatch by app name to that
 * app's own grammar. A last group covers actions that are turned down after parsing because their
 * target lies in an iframe. Expected results are debug texts or complete reasons, and the step
 * named in an error is checked too, since each kind of step names itself differently.
 */
#include <gtest/gtest.h>

#include <limits>

#include "grammar/resolver.h"
#include "outcome.h"
#include "printers.h"

namespace vs::grammar {
namespace {

using flow::FlowStep;
using test::outcome;

// These reasons are compared in full, so any rewording in the resolver has to be repeated here.
// Loops, branches and patterns can each be reached through several wordings, which is why the
// texts are shared constants.
constexpr std::string_view kLoop =
    "repetition is a block, not a step: write `repeat:` with an `until:` condition and a `max:` "
    "bound, whose passes are expanded while recording so the trace still holds what happened "
    "rather than a program that decides what to do - a loop written inside a step could not be "
    "expanded, because by the time the step's own text is parsed there is nothing left to expand "
    "it into";
constexpr std::string_view kConditional =
    "a branch is a block, not a step: write `when: <condition>` with `steps:` under it, and the "
    "condition is read once while recording so the trace holds the branch that was actually "
    "taken - if the two branches are two different things to prove, they are still two flows";
constexpr std::string_view kRegex =
    "a capture reads an element's whole text; there is no pattern extraction, because a regex in "
    "the grammar is a second language inside the first - give the value its own element, or "
    "assert against the text you can see";
constexpr std::string_view kBetween =
    "extracting the text between two markers is pattern matching by another name (see the regex "
    "refusal) - 'Remember the \"<target>\" as <name>' reads a whole element, which is the unit a "
    "page actually renders";
constexpr std::string_view kDate =
    "there is no date expression: computed against the wall clock a flow means something "
    "different every day, and computed against a pinned 'browser.clock' it is a constant you can "
    "write by hand - pin the clock and type the literal";
constexpr std::string_view kNoHover =
    "an action that skips the pointer dispatches an event no user could produce, so a flow that "
    "passes with it does not describe anything a person can do - 'Click' already moves the "
    "pointer and is what a user does";
// Unlike the reasons above, this one belongs to no row of the wording table. It is reported as
// Unresolvable, once the sentence has been parsed and its target is known to be framed.
constexpr std::string_view kIframe =
    "this action is not supported inside an iframe. It can only dispatch an untrusted event "
    "(`isTrusted` is false), so an application that checks it does nothing and the step still "
    "passes - the release-without-effect false green. A plain Click or `Press … button` now "
    "works inside a frame (a real trusted click); this specific action does not yet. Drive it "
    "from the page itself, or use an action that sets and verifies a value: Type, Replace, "
    "Clear, Check/Uncheck, Remember, Scroll";

TEST(ResolveStep, RefusalTable) {
  struct Case {
    FlowStep step;
    // The expected reason in full.
    std::string_view reason;  // empty: not refused by the table
  };
  // The query holds the word "else", which is enough for the conditional row: the table also looks
  // at the text of an SQL check, not just at written sentences.
  flow::SqlAssertSpec sql{"db", "select 1 else 2", {}, {}};
  // Rows overlap, so their order is part of the behaviour. "repeat while regex matches" fits both
  // the loop and the regex row and gets the loop reason. Matching ignores case, as "While", "ELSE"
  // and "Regex" show, and covers plain, rules and assertion steps alike. Either form of date
  // placeholder, with or without the dollar sign, is enough for the date row.
  const Case cases[] = {
      {FlowStep::rules("Click \"Save\" until it works"), kLoop},
      {FlowStep::plain("While the spinner turns, wait"), kLoop},
      {FlowStep::plain("Click \"Next\" while it shows"), kLoop},
      {FlowStep::plain("if the banner shows, click \"Close\""), kConditional},
      {FlowStep::plain("Click \"A\" otherwise \"B\""), kConditional},
      {FlowStep::plain("Click \"A\" ELSE \"B\""), kConditional},
      {FlowStep(sql), kConditional},
      {FlowStep::plain("Remember the \"Id\" matching /[0-9]+/ as id"), kRegex},
      {FlowStep::assertion("the \"Id\" shows a Regex"), kRegex},
      {FlowStep::plain("Remember the text between \"(\" and \")\" as id"), kBetween},
      {FlowStep::plain("Remember what lies between \"(\" and \")\" as id"), kBetween},
      {FlowStep::plain("Type ${date:today} into the \"Date\" field"), kDate},
      {FlowStep::plain("Type {date[+1d]} into the \"Date\" field"), kDate},
      {FlowStep::plain("Click \"Menu\" without hovering"), kNoHover},
      {FlowStep::plain("Click \"Menu\" WITHOUT THE POINTER"), kNoHover},
      // The first row that applies wins.
      {FlowStep::plain("repeat while regex matches"), kLoop},
      // A text starting with "wait until" skips every row.
      {FlowStep::plain("Wait until page shows Done until ready else regex within 5 seconds"), ""},
      {FlowStep::plain("wait  until x until y"), ""},
      // "if" needs its space; "between" needs a following quote.
      {FlowStep::plain("Iframe \"x\""), ""},
      {FlowStep::plain("Click \"between\""), ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_step("web", c.step);
    if (c.reason.empty()) {
      // Passing the table does not mean the sentence is understood. It may still fail in the app
      // grammar, so the check rules out one kind of error and does not ask for success.
      EXPECT_TRUE(r.ok() || r.error().kind != RulesError::Kind::Refused) << c.step.intent();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.step.intent();
    // Comparing with a freshly built error checks more than the reason: it has to be a refusal
    // that names the step's own text.
    EXPECT_EQ(r.error(), refused(c.step.intent(), c.reason)) << c.step.intent();
  }
  // The refusal names the one-line text untrimmed.
  auto padded = resolve_step("web", FlowStep::plain("  do it until done "));
  ASSERT_FALSE(padded.ok());
  EXPECT_EQ(padded.error().step, "  do it until done ");
  EXPECT_EQ(padded.error().display(), "cannot resolve step '  do it until done ': " +
                                          std::string(kLoop));
}

TEST(ResolveStep, WaitsSkipTheTable) {
  // Without the exemption for waits, the word "until" in the expected text would bring the loop
  // refusal. The clause at the end becomes 5000 ms, and everything between "shows" and that clause
  // is the text to look for.
  EXPECT_EQ(outcome(resolve_step("web", FlowStep::plain(
                                             "Wait until page shows Done until ready within 5s"))),
            "AssertText { target: Surface, expected: \"Done until ready\", matcher: Contains, "
            "timeout_ms: 5000 }");
}

TEST(ResolveStep, SqlAndSpreadsheetChecks) {
  // The last field is in seconds, so 7 becomes 7000 ms in the action.
  flow::SqlAssertSpec sql{"orders", "select count(*) from orders", "3", 7};
  EXPECT_EQ(outcome(resolve_step("web", FlowStep(sql))),
            "AssertSql { connection: \"orders\", query: \"select count(*) from orders\", equals: "
            "Some(\"3\"), timeout_ms: 7000 }");
  // Multiplying this by 1000 would wrap around to a short timeout; the result has to stay at the
  // maximum instead.
  sql.timeout_seconds = std::numeric_limits<uint64_t>::max();
  auto huge = resolve_step("web", FlowStep(sql));
  // Needed before at(0) below, which requires a successful result.
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->at(0).get<action::AssertSql>()->timeout_ms,
            std::numeric_limits<uint64_t>::max());

  struct Case {
    flow::SpreadsheetAssertSpec spec;
    std::string_view outcome;
  };
  // Arguments stand in the order at, column, row, equals, contains. The rows below pass them by
  // position, and with all five of one type a swapped pair would still compile.
  auto sheet = [](std::optional<std::string> at, std::optional<std::string> column,
                  std::optional<std::string> row, std::optional<std::string> equals,
                  std::optional<std::string> contains) {
    flow::SpreadsheetAssertSpec s;
    s.path = "out/orders.xlsx";
    s.at = std::move(at);
    s.column = std::move(column);
    s.row_contains = std::move(row);
    s.equals = std::move(equals);
    s.contains = std::move(contains);
    return s;
  };
  // A cell is located either by `at` or by column and row text together. In the row with "B2" and
  // "Total", two rules are broken, a mix of both ways and half a pair, and the mix is the one
  // reported. Expected content may be left out, but equals and contains together are refused. No
  // timeout is given, so both good rows show 10000.
  const Case cases[] = {
      {sheet("B2", {}, {}, "7", {}),
       "AssertSpreadsheet { path: \"out/orders.xlsx\", sheet: None, at: Some(\"B2\"), column: "
       "None, row_contains: None, equals: Some(\"7\"), contains: None, timeout_ms: 10000 }"},
      {sheet({}, "Total", "Order 7", {}, "7"),
       "AssertSpreadsheet { path: \"out/orders.xlsx\", sheet: None, at: None, column: "
       "Some(\"Total\"), row_contains: Some(\"Order 7\"), equals: None, contains: Some(\"7\"), "
       "timeout_ms: 10000 }"},
      {sheet({}, {}, {}, {}, {}),
       "refused: assert_spreadsheet needs either `at` or both `column` and `row_contains`"},
      {sheet({}, "Total", {}, {}, {}),
       "refused: assert_spreadsheet's `column` and `row_contains` must be set together"},
      {sheet({}, {}, "Order 7", {}, {}),
       "refused: assert_spreadsheet's `column` and `row_contains` must be set together"},
      {sheet("B2", "Total", {}, {}, {}),
       "refused: assert_spreadsheet sets `at` OR `column`+`row_contains`, not both"},
      {sheet("B2", {}, {}, "7", "7"),
       "refused: assert_spreadsheet sets at most one of equals/contains"},
  };
  for (const auto& c : cases) {
    auto r = resolve_step("web", FlowStep(c.spec));
    EXPECT_EQ(outcome(r), c.outcome);
    if (!r.ok()) {
      // A spreadsheet check has no sentence, so its errors name the workbook's path.
      EXPECT_EQ(r.error().step, "out/orders.xlsx");
    }
  }
}

TEST(ResolveStep, ApiChecks) {
  // Starts from a spec with nothing but the request line, so that each case below adds just the
  // fields that its rule is about.
  auto api = [](std::string request) {
    flow::ApiAssertSpec s;
    s.request = std::move(request);
    return s;
  };
  struct Case {
    flow::ApiAssertSpec spec;
    std::string_view reason;  // empty: resolves
  };
  // Filled step by step instead of listed at once, because many cases build on the one before.
  // Each push stores a copy of the spec, so later changes to s do not reach the cases already
  // stored.
  std::vector<Case> cases;
  cases.push_back({api("GET"), "assert_api request must be '<METHOD> <url>' (e.g. 'GET ${API}/x')"});
  // The spaces around the method do not count as a URL; once trimmed, this is the same request as
  // the case above.
  cases.push_back({api(" GET  "), "assert_api request must be '<METHOD> <url>' (e.g. 'GET ${API}/x')"});
  // The mixed spelling shows that the method is compared without regard to case, so "head" and
  // "Delete" cannot slip past the rule.
  for (auto method : {"GET", "head", "Delete"}) {
    auto s = api(std::string(method) + " /x");
    s.body = json::Value(json::Object{{"a", 1}});
    cases.push_back({s, "assert_api body is only sent for POST/PUT/PATCH"});
  }
  {
    auto s = api("OPTIONS /x");
    s.body = json::Value(json::Object{{"a", 1}});
    cases.push_back({s, ""});
  }
  {
    // The array breaks two rules in turn. Without body_json the missing path is reported first;
    // once the path is set, the same value is refused because it is not a scalar.
    auto s = api("GET /x");
    s.equals = json::Value(json::Array{1});
    cases.push_back({s, "assert_api equals requires body_json (the response path to compare)"});
    s.body_json = "items";
    cases.push_back({s, "assert_api equals must be a string, number, or boolean"});
  }
  {
    auto s = api("GET /x");
    // The order of the changes matters. The count first lacks its path; with the path set, adding
    // count_at_least breaks the rule against having both; removing that again leaves one valid
    // count, so that adding equals reaches the last rule.
    s.count = 2;
    cases.push_back(
        {s, "assert_api count/count_at_least requires body_json (the path to the array)"});
    s.body_json = "items";
    s.count_at_least = 1;
    cases.push_back({s, "assert_api sets at most one of count/count_at_least"});
    s.count_at_least.reset();
    s.equals = json::Value("x");
    cases.push_back({s,
                     "assert_api count/count_at_least cannot pair with equals (a count needs an "
                     "array, equals needs a scalar leaf)"});
  }
  {
    auto s = api("GET /x");
    s.header_contains = "json";
    cases.push_back({s,
                     "assert_api header_equals/header_contains requires header (the response "
                     "header name)"});
    // The header name cures the first complaint. header_contains is still set from above, so
    // adding header_equals makes two tests of one header.
    s.header = "content-type";
    s.header_equals = "application/json";
    cases.push_back({s, "assert_api sets at most one of header_equals/header_contains"});
  }
  {
    auto s = api("GET /x");
    // "id" is a valid entry and "Total" is not, because of its capital letter. The message has to
    // name the offending entry, not simply the first.
    s.capture = {{"id", "items.0.id"}, {"Total", "total"}};
    cases.push_back({s,
                     "assert_api capture 'Total' needs a name matching [a-z][a-z0-9_]* and a "
                     "response path"});
    // Here the name is fine and the path is blank. A path made of spaces counts as missing, and
    // the message is the same one with the other name in it.
    s.capture = {{"id", " "}};
    cases.push_back({s,
                     "assert_api capture 'id' needs a name matching [a-z][a-z0-9_]* and a "
                     "response path"});
  }
  for (const auto& c : cases) {
    auto r = resolve_step("web", FlowStep(c.spec));
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok()) << c.spec.request;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.spec.request;
    // API errors name the request line exactly as it was given, so the spaces in " GET  " are
    // still there.
    EXPECT_EQ(r.error(), unresolvable(c.spec.request, c.reason));
  }

  // Sets as many fields as the rules allow together, to show that they all arrive in the action.
  // The method is put in upper case and the spaces around the URL go, while ${API} and ${KEY} stay
  // as placeholders, so resolving a step does not expand them.
  flow::ApiAssertSpec full = api("post  ${API}/orders ");
  full.headers = {{"x-key", "${KEY}"}};
  full.body = json::Value(json::Object{{"qty", 2}});
  full.status = 201;
  full.body_json = "id";
  full.equals = json::Value(7);
  full.header = "location";
  full.header_contains = "/orders/";
  full.retry = true;
  full.capture = {{"order_id", "id"}};
  full.timeout_seconds = 2;
  // The app is "sap" here and "web" in the cases above; an API check does not depend on the app's
  // sentence grammar.
  EXPECT_EQ(outcome(resolve_step("sap", FlowStep(full))),
            "AssertApi { method: \"POST\", url: \"${API}/orders\", headers: {\"x-key\": "
            "\"${KEY}\"}, body: Some(Object {\"qty\": Number(2)}), status: Some(201), "
            "body_contains: None, body_json: Some(\"id\"), equals: Some(Number(7)), header: "
            "Some(\"location\"), header_equals: None, header_contains: Some(\"/orders/\"), count: "
            "None, count_at_least: None, retry: Some(true), capture: {\"order_id\": \"id\"}, "
            "timeout_ms: 2000 }");
}

TEST(ResolveStep, ScreenshotChecks) {
  auto shot = [](std::string name) {
    // Mask and threshold are the same in every case, so the name alone decides between an action
    // and a refusal.
    flow::ScreenshotAssertSpec s;
    s.name = std::move(name);
    s.mask = {"css:.clock"};
    s.threshold = 0.02;
    return FlowStep(s);
  };
  constexpr std::string_view kPlain =
      "refused: assert_screenshot name must be a plain file name (no path separators)";
  constexpr std::string_view kAt =
      "refused: assert_screenshot name must not contain `@` (reserved for the surface qualifier)";
  // The name is checked but not tidied: " home page " keeps its outer spaces in the action. A name
  // of spaces alone gets the same reason as one with a separator. Both kinds of slash are refused
  // whatever the platform, and `@` has a reason of its own.
  const std::pair<std::string, std::string_view> cases[] = {
      {" home page ",
       "AssertScreenshot { name: \" home page \", masks: [\"css:.clock\"], threshold: "
       "Some(0.02) }"},
      {"  ", kPlain},
      {"a/b", kPlain},
      {"a\\b", kPlain},
      {"..", "AssertScreenshot { name: \"..\", masks: [\"css:.clock\"], threshold: Some(0.02) }"},
      {"home@web", kAt},
  };
  for (const auto& [name, expected] : cases) {
    auto r = resolve_step("windows", shot(name));
    EXPECT_EQ(outcome(r), expected) << name;
    if (!r.ok()) {
      // A screenshot check is named in errors by its own name, which for the blank case is just
      // two spaces.
      EXPECT_EQ(r.error().step, name);
    }
  }
}

TEST(ResolveStep, AppDispatch) {
  flow::SecretLeakStep leak{{"${TOKEN}"}};
  // A leak check succeeds with an empty list of actions, which outcome() shows as an empty string.
  // It is settled before the app name is looked at, so even an empty or unknown app does not make
  // it fail.
  for (auto app : {"web", "api", "", "multi"})
    EXPECT_EQ(outcome(resolve_step(app, FlowStep(leak))), "") << app;

  // App names are matched exactly, so "Web" is as unknown as "fiori". The same sentence resolves
  // for "web", which leaves the name as the only cause of the error.
  for (auto app : {"Web", "api", "multi", "agent", "fiori", ""}) {
    auto r = resolve_step(app, FlowStep::plain("Click \"Save\""));
    ASSERT_FALSE(r.ok()) << app;
    EXPECT_EQ(r.error(), no_rules_for_app(app));
  }
  // The key is turned down while resolving, not when the flow is run, and the reason says what to
  // write instead.
  EXPECT_EQ(outcome(resolve_step("web", FlowStep::plain("Press Shift+F12"))),
            "refused: `F12` cannot be dispatched by the browser adapter (no CDP key definition); "
            "function keys are desktop-only — on web, drive the control itself with `Press the "
            "\"<label>\" button` or `Click \"<text>\"`");
  // The three apps accept the function key and give the same action, in contrast to the web case
  // above.
  for (auto app : {"sap", "vision", "windows"})
    EXPECT_EQ(outcome(resolve_step(app, FlowStep::plain("Press F5"))),
              "PressKey { key: \"F5\", modifiers: [] }")
        << app;
  EXPECT_EQ(outcome(resolve_step("windows", FlowStep::plain("Hover over \"Menu\""))),
            "refused: hover is not implemented for windows apps yet");
  // One sentence can give several actions. The number is typed as button presses, one for each
  // character: "3.5" becomes three, for 3, the separator and 5, in that order.
  EXPECT_EQ(outcome(resolve_step("calc", FlowStep::plain("Type 3.5"))),
            "Press { target: AutomationId(\"num3Button\"), label: \"Three\", dialog: None } ; "
            "Press { target: AutomationId(\"decimalSeparatorButton\"), label: \"Decimal "
            "separator\", dialog: None } ; Press { target: AutomationId(\"num5Button\"), label: "
            "\"Five\", dialog: None }");
  // The sentence names no control, so the notepad grammar supplies the target itself.
  EXPECT_EQ(outcome(resolve_step("notepad", FlowStep::assertion("document contains Hello"))),
            "AssertText { target: AutomationId(\"15\"), expected: \"Hello\", matcher: Contains, "
            "timeout_ms: 10000 }");
  // A rules step reads like a plain one, on every app kind.
  EXPECT_EQ(outcome(resolve_step("web", FlowStep::rules("Select \"Red\", \"Blue\" and \"Green\" "
                                                        "from the \"Colour\" dropdown"))),
            "SelectOptions { target: Text(\"Colour\"), values: [\"Red\", \"Blue\", \"Green\"] }");
  // Forms the app grammars do not read are refused by them.
  auto prompt = resolve_step("web", FlowStep::prompt("hi"));
  ASSERT_FALSE(prompt.ok());
  EXPECT_EQ(prompt.error(), unresolvable("prompt: hi", "handled before app dispatch"));
}

// Being inside a frame is not enough to be refused, and neither is the action alone; the two have
// to meet. Click, Type and Clear pass in a frame, and the same Hover passes in a container. The
// refusal therefore has to look at the resolved target and not at words in the sentence.
TEST(ResolveStep, UntrustedActionsInsideFrames) {
  // An empty second part stands for the iframe refusal. The frame may be given by title or by
  // selector without changing the answer.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Hover over \"Menu\" in the iframe \"Shop\"", ""},
      {"Right-click \"Row\" in the iframe \"Shop\"", ""},
      {"Double-click the \"Row\" in the iframe \"css:#shop\"", ""},
      {"Click \"Buy\" in the iframe \"Shop\"",
       "Press { target: Framed { frame: \"Shop\", inner: Text(\"Buy\") }, label: \"Buy\", dialog: "
       "None }"},
      {"Type 2 into the \"Qty\" in the iframe \"Shop\"",
       "TypeText { target: Framed { frame: \"Shop\", inner: Text(\"Qty\") }, text: \"2\" }"},
      {"Clear the \"Qty\" in the iframe \"Shop\"",
       "Clear { target: Framed { frame: \"Shop\", inner: Text(\"Qty\") } }"},
      {"Hover over \"Menu\" in the item containing \"Shop\"",
       "Hover { target: Scoped { container: \"item\", anchor: \"Shop\", also: [], inner: "
       "Text(\"Menu\") }, label: \"Menu\", dialog: None }"},
  };
  for (const auto& [sentence, expected] : cases) {
    // The added space must not hinder parsing, yet it must reappear in the error. This separates
    // the text that is parsed from the text that is reported.
    std::string padded = " " + std::string(sentence);
    auto r = resolve_step("web", FlowStep::plain(padded));
    if (!expected.empty()) {
      EXPECT_EQ(outcome(r), expected) << sentence;
      continue;
    }
    ASSERT_FALSE(r.ok()) << sentence;
    EXPECT_EQ(r.error(), unresolvable(padded, kIframe)) << sentence;
  }
}

}  // namespace
}  // namespace vs::grammar
