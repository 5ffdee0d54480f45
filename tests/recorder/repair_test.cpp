// Repair: the diagnosis of each recording error kind, the repair call's
// texts, reading the model's answer, the refusal of proposals that change
// what the failing step is, and the two rewrites of the flow text.
#include <gtest/gtest.h>

#include "model/scripted_model_client.h"
#include "recorder/repair.h"

namespace vs::recorder {
namespace {

// Table test: an error built as the recorder builds it goes through diagnose, and category,
// failing intent and detail are compared. Errors that name no step, such as a crashed browser, a
// backend fault or an unset secret, must give a null intent, and propose_patch relies on that null
// to stop early.
TEST(Diagnose, EachErrorKindGetsItsCategoryStepAndDetail) {
  // A clarification carries its own step and reason; diagnose must return them as the failing
  // intent and the detail.
  model::Clarification c;
  c.step = "Pick the plan";
  c.reason = "two buttons match";
  struct Case {
    RecordError error;
    FailureContext want;
  } cases[] = {
      {RecordError(record_error::ElementNotFound{"Click Save", "text=Save"}),
       {"missing-target", "Click Save", "element for step 'Click Save' not found: [text=Save]"}},
      {RecordError::assertion_failed("Total is 5", "5", "found 4"),
       {"wrong-wait-signal", "Total is 5", "assertion 'Total is 5' does not hold: expected 5, found 4"}},
      {RecordError::driver(driver::DriverError::browser("tab crashed")),
       {"page-not-ready", std::nullopt, driver::DriverError::browser("tab crashed").text()}},
      {RecordError::step("Click Save", "covered by a dialog"),
       {"occluded-target", "Click Save", "step 'Click Save': covered by a dialog"}},
      {RecordError::agent(model::AgentError::previous_step("Open cart", "spinner still shown")),
       {"page-not-ready-transient", "Open cart", "spinner still shown"}},
      {RecordError::agent(model::AgentError::backend(model::AgentError::Fault::HttpStatus, "HTTP 500")),
       {"engine-gap", std::nullopt, "backend configuration error: HTTP 500"}},
      {RecordError::clarify(c), {"ambiguous-step", "Pick the plan", "two buttons match"}},
      {RecordError(record_error::SecretNotSet{"API_TOKEN"}),
       {"engine-gap", std::nullopt, "secret ${API_TOKEN} is not set in the environment"}},
  };
  for (const auto& k : cases) {
    FailureContext got = diagnose(k.error);
    EXPECT_EQ(got.category, k.want.category) << k.error.display();
    EXPECT_EQ(got.failing_intent, k.want.failing_intent) << k.error.display();
    // The backend fault takes the else branch, where the detail must equal the error's full
    // display text. The unset secret is an engine gap too, but its kind is not Agent, so it is
    // held to the table's text like the other rows.
    if (k.want.category != "engine-gap" || k.error.kind() != RecordError::Kind::Agent) {
      EXPECT_EQ(got.error_detail, k.want.error_detail);
    } else {
      EXPECT_EQ(got.error_detail, k.error.display());
    }
  }
}

// The scripted reply is one parse_patch would accept, since it has a rationale. The empty call
// list therefore shows that the refusal comes from the missing intent, before any request is sent.
TEST(ProposePatch, NoFailingStepNeverCallsTheModel) {
  test::ScriptedModelClient model({R"({"rationale":"x"})"});
  FailureContext ctx{"page-not-ready", std::nullopt, "tab crashed"};
  auto r = propose_patch(model, "steps: []\n", ctx, {}, 1, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "repair needs a specific failing step, but this failure does not name one: tab crashed");
  EXPECT_TRUE(model.calls().empty());
}

// A full round trip: the context, completed steps, attempt number and earlier attempts become one
// user message, and a reply wrapped in a json code fence is still read as a patch.
TEST(ProposePatch, SendsTheRepairTextsAndReadsTheAnswer) {
  test::ScriptedModelClient model({"```json\n{\"step_yaml\":\"Click \\\"Send\\\"\",\"rationale\":\"renamed\"}\n```"});
  FailureContext ctx{"missing-target", "Click \"Submit\"", "element for step 'Click \"Submit\"' not found: [x]"};
  auto r = propose_patch(model, "name: f\nsteps:\n- Click \"Submit\"\n", ctx, {"Open \"a\\b\"", "Tab\there"}, 2,
                         {"first try"});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->step_yaml, "Click \"Send\"");
  ASSERT_EQ(model.calls().size(), 1u);
  EXPECT_EQ(model.calls()[0].system, repair_system_text());
  // The size pins the whole system text, so any edit that changes its length fails here and has to
  // be made on purpose, even if the sentences quoted below survive.
  EXPECT_EQ(repair_system_text().size(), 1672u);
  // The message is compared byte for byte. The flow text already ends in a newline and another
  // follows it, hence the blank line before the closing fence. Step lists are written as JSON
  // strings, so a quote, a backslash and a tab inside a step arrive escaped and cannot break up
  // the line.
  EXPECT_EQ(model.calls()[0].user,
            "Flow file:\n```yaml\nname: f\nsteps:\n- Click \"Submit\"\n\n```\n\n"
            "Failing step: Click \"Submit\"\n"
            "Diagnosis category: missing-target\n"
            "Error detail: element for step 'Click \"Submit\"' not found: [x]\n"
            "Steps completed before the failure: [\"Open \\\"a\\\\b\\\"\", \"Tab\\there\"]\n"
            "Repair attempt: 2 of budget\n"
            "Previous attempts on this same failure that did NOT fix it: [\"first try\"]\n"
            "Propose something materially different, or set engine_gap if nothing left is worth trying.\n");
  for (std::string_view quoted :
       {"You may propose an edit to exactly ONE step of the `steps:` list — the one that failed.",
        "You must never remove or weaken a business-outcome assertion just to make the step pass.",
        "Reply with ONLY a JSON object, no markdown fences, no prose: {\"step_yaml\": string or null, \"rationale\": "
        "string, \"engine_gap\": string or null, \"widen_timeout_seconds\": number or null}.",
        "Exactly ONE of step_yaml, engine_gap, or widen_timeout_seconds should be non-null.",
        "set widen_timeout_seconds to a larger number of seconds for the SAME wait condition, and leave step_yaml null.",
        "Set step_yaml and widen_timeout_seconds to null and engine_gap to a short explanation if this is not fixable "
        "by editing the flow."}) {
    EXPECT_NE(repair_system_text().find(quoted), std::string_view::npos) << quoted;
  }

  // The context still names a failing step, so this call does reach the model. The client's
  // failure must come back as kind Agent with its text unchanged, not as a bad patch.
  test::ScriptedModelClient failing;
  failing.fail(model::AgentError::backend(model::AgentError::Fault::HttpStatus, "HTTP 503"));
  auto down = propose_patch(failing, "steps: []\n", ctx, {}, 1, {});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind, RepairError::Kind::Agent);
  EXPECT_EQ(down.error().display(), "backend configuration error: HTTP 503");
}

// Columns in the error texts count from 1 and show where reading stopped: 17 is the closing brace
// of the object that lacks a rationale, 28 the end of the repeated key, and 19 the first letter
// after the object and a space. The raw answer is appended to the message.
TEST(ParsePatch, AnswersAndTheirRefusals) {
  struct Case {
    const char* answer;
    const char* want;  // "=" and the fields, or "!" and the error text
  } cases[] = {
      {"  ```json\n {\"rationale\":\"r\",\"engine_gap\":\"no\"} \n```  ", "= gap=no"},
      {"```\n{\"rationale\":\"r\",\"widen_timeout_seconds\":30}\n```", "= widen=30"},
      {R"({"rationale":"r","step_yaml":null,"extra":[1,2]})", "= none"},
      {R"(["Click \"A\"","r",null,null])", "= step=Click \"A\""},
      {R"({"step_yaml":"x"})", "! model did not return a usable patch: missing field `rationale` at line 1 column 17: {\"step_yaml\":\"x\"}"},
      {R"({"rationale":"a","rationale":"b"})",
       "! model did not return a usable patch: duplicate field `rationale` at line 1 column 28: "
       "{\"rationale\":\"a\",\"rationale\":\"b\"}"},
      {R"({"rationale":"a"} more)", "! model did not return a usable patch: trailing characters at line 1 column 19: "
                                    "{\"rationale\":\"a\"} more"},
      {"I think you should click Send", "! model did not return a usable patch: expected value at line 1 column 1: "
                                        "I think you should click Send"},
  };
  for (const auto& c : cases) {
    auto r = parse_patch(c.answer);
    std::string got;
    if (!r.ok()) {
      got = "! " + r.error().display();
    } else {
      got = "=";
      if (r->step_yaml) got += " step=" + *r->step_yaml;
      if (r->engine_gap) got += " gap=" + *r->engine_gap;
      if (r->widen_timeout_seconds) got += " widen=" + std::to_string(*r->widen_timeout_seconds);
      // An explicit null counts as absent and an unknown key is ignored, so the answer with a null
      // step_yaml and an extra array yields no proposal, yet still parses.
      if (got == "=") got += " none";
      // Accepted answers in the table carry "r" as their rationale. For the array form this also
      // shows that fields are read by position, the step first and the rationale second.
      EXPECT_EQ(r->rationale, std::string(c.answer).find("\"r\"") != std::string::npos ? "r" : r->rationale);
    }
    EXPECT_EQ(got, c.want) << c.answer;
  }
}

// Shared by the apply and widen tests, which address steps from 0: step 0 has no wait window, step
// 1 is plain text with 5s, and step 2 is a mapping whose value holds 10s.
constexpr std::string_view kFlow =
    "# the order flow\n"
    "name: orders\n"
    "app: web\n"
    "url: http://127.0.0.1/\n"
    "steps:\n"
    "  - Go to http://127.0.0.1/orders   # first\n"
    "  - Click \"Submit\" within 5s\n"
    "  - assert: the page shows \"Saved\" within 10s\n";

TEST(ApplyPatch, ReplacesOneStepAndWritesTheDocumentAgain) {
  // The proposal arrives with a list dash, which must be dropped rather than nested as a list. The
  // document is written out anew, so comments and the indent of the list are lost while the other
  // steps keep their content.
  auto r = apply_patch(kFlow, 1, "- Click \"Send\"");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r,
            "name: orders\napp: web\nurl: http://127.0.0.1/\nsteps:\n- Go to http://127.0.0.1/orders\n"
            "- Click \"Send\"\n- assert: the page shows \"Saved\" within 10s\n");

  // A proposal that parses as a mapping must go in as one, not as a quoted string.
  auto mapping = apply_patch(kFlow, 2, "assert: the page shows \"Stored\"");
  ASSERT_TRUE(mapping.ok());
  EXPECT_NE(mapping->find("- assert: the page shows \"Stored\"\n"), std::string::npos) << *mapping;

  // Index 3 is one past the last step. A steps key that holds a mapping is refused just like a
  // missing one. A null want marks YAML that does not parse, in the flow or in the step, where the
  // parser's own wording is left open.
  struct Case {
    std::string_view flow;
    size_t index;
    std::string_view step;
    const char* want;
  } refusals[] = {
      {kFlow, 3, "x", "no step in the flow matches the failing intent 'index 3 out of range (3 steps)'"},
      {"name: x\n", 0, "x", "model did not return a usable patch: flow yaml has no `steps:` sequence"},
      {"steps: {a: 1}\n", 0, "x", "model did not return a usable patch: flow yaml has no `steps:` sequence"},
      {"steps: [a\n", 0, "x", nullptr},
      {kFlow, 0, "a: [", nullptr},
  };
  for (const auto& c : refusals) {
    auto bad = apply_patch(c.flow, c.index, c.step);
    ASSERT_FALSE(bad.ok()) << c.flow;
    if (c.want) {
      EXPECT_EQ(bad.error().display(), c.want);
    } else {
      EXPECT_EQ(bad.error().kind, RepairError::Kind::Yaml);
      // Finding the prefix at position 0 is a starts-with test.
      EXPECT_EQ(bad.error().display().rfind("flow yaml error: ", 0), 0u);
    }
  }
}

TEST(WidenTimeout, RewritesTheFirstWindowClampedAndOnlyLonger) {
  auto r = widen_timeout(kFlow, 1, 30);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_NE(r->find("- Click \"Submit\" within 30s\n"), std::string::npos) << *r;

  // The requested 300 is capped at 120, and the second window in the same step keeps its 7s.
  auto clamped = widen_timeout("steps:\n- Wait for \"A\" within 5s or within 7s\n", 0, 300);
  ASSERT_TRUE(clamped.ok());
  EXPECT_EQ(*clamped, "steps:\n- Wait for \"A\" within 120s or within 7s\n");

  // For a mapping step the window is found inside the value, and the key stays as it was.
  auto mapping = widen_timeout(kFlow, 2, 40);
  ASSERT_TRUE(mapping.ok());
  EXPECT_NE(mapping->find("- assert: the page shows \"Saved\" within 40s\n"), std::string::npos);

  auto none = widen_timeout(kFlow, 0, 30);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "model did not return a usable patch: step has no `within Ns` wait window to widen");
  // The unit must be the short form: "5 seconds" does not count as a window.
  auto spelled = widen_timeout("steps:\n- Wait for \"A\" within 5 seconds\n", 0, 30);
  EXPECT_FALSE(spelled.ok());

  // A widening must lengthen the wait.
  for (uint64_t s : {5u, 3u}) {
    // Step 1 waits 5s, so 5 tests the equal case and 3 the shorter one; both are refused.
    auto shorter = widen_timeout(kFlow, 1, s);
    ASSERT_FALSE(shorter.ok()) << s;
    EXPECT_EQ(shorter.error().kind, RepairError::Kind::BadPatch);
  }
  // The cap applies before the comparison: 300 becomes 120, which is no longer than the present
  // 120s, so the call is refused.
  EXPECT_FALSE(widen_timeout("steps:\n- Click \"A\" within 120s\n", 0, 300).ok());
}

// An action may become another action, and an assertion may become a wait, since both check the
// page. Crossing between acting and checking is refused in both directions, even when the category
// is wrong-wait-signal.
TEST(CheckPatch, ProposalsThatChangeWhatTheStepIsAreRefused) {
  // The flow refers to SHOP_USER, so a proposal may use that reference again. ADMIN_PASSWORD
  // appears nowhere in it, and the step that brings it in is refused although it is an ordinary
  // Type action.
  constexpr std::string_view flow =
      "name: orders\napp: web\nurl: http://127.0.0.1/\nsteps:\n"
      "  - Type \"${SHOP_USER}\" into \"User\"\n"
      "  - Click \"Submit\"\n"
      "  - assert: the page shows \"Saved\"\n"
      "  - Wait until page shows \"Total 5\"\n";
  struct Case {
    size_t index;
    std::string_view category;
    std::string_view step;
    bool ok;
  } cases[] = {
      {1, "missing-target", "Click \"Send\"", true},
      {1, "missing-target", "Type \"${SHOP_USER}\" into \"Login\"", true},
      {2, "wrong-wait-signal", "assert: the page shows \"Stored\"", true},
      {2, "wrong-wait-signal", "Wait until page shows \"Stored\"", true},
      {2, "wrong-wait-signal", "Click \"Saved\"", false},
      {3, "wrong-wait-signal", "Click \"Total\"", false},
      {1, "missing-target", "assert: the page shows \"Submit\"", false},
      {1, "missing-target", "assert_sql:\n  query: select 1\n  expect: 1", false},
      {1, "missing-target", "Type \"${ADMIN_PASSWORD}\" into \"Password\"", false},
  };
  for (const auto& c : cases) {
    auto r = check_patch(flow, c.index, c.step, "web", c.category);
    EXPECT_EQ(r.ok(), c.ok) << c.step << ": " << (r.ok() ? "" : r.error().display());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, RepairError::Kind::BadPatch);
    }
  }
}

// The same report is written in two key orders: report_content puts the attempt number first,
// while report_value sorts keys by bytes at both levels. A missing rationale is written as null
// instead of being left out.
TEST(RepairReportJson, FileOrderAndByteOrder) {
  RepairReport r;
  r.attempts.push_back(RepairAttempt{1, "missing-target", "Click", "detail", std::nullopt, false});
  r.outcome = RepairOutcome::budget_exhausted("boom");
  EXPECT_EQ(json::write(report_content(r)),
            R"({"attempts":[{"attempt":1,"category":"missing-target","failing_intent":"Click","error_detail":"detail",)"
            R"("rationale":null,"applied":false}],"outcome":{"outcome":"budget-exhausted","last_error":"boom"}})");
  EXPECT_EQ(json::write(report_value(r)),
            R"({"attempts":[{"applied":false,"attempt":1,"category":"missing-target","error_detail":"detail",)"
            R"("failing_intent":"Click","rationale":null}],"outcome":{"last_error":"boom","outcome":"budget-exhausted"}})");
  // The keys depend on the outcome: passed has nothing beside its tag, an engine gap adds a
  // reason, and an exhausted budget adds the last error.
  EXPECT_EQ(json::write(outcome_content(RepairOutcome::passed())), R"({"outcome":"passed"})");
  EXPECT_EQ(json::write(outcome_content(RepairOutcome::engine_gap("x"))), R"({"outcome":"engine-gap","reason":"x"})");
}

}  // namespace
}  // namespace vs::recorder
