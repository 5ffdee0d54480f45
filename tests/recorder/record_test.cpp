// The recording loop against the scripted driver: what a recording writes
// (steps, header, routing), the authoring routes, the texts it fails with,
// and that a failure leaves an earlier trace as it was.

#include "recorder/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "codec/json.h"
#include "driver/field.h"
#include "evidence/baselines.h"
#include "model/backend.h"
#include "model/client.h"
#include "recorder/authoring.h"
#include "replay/load_trace.h"
#include "trace/params.h"
#include "trace/trace_line.h"
#include "support/fake_model_server.h"
#include "support/scoped_env.h"
#include "support/scripted_driver.h"
#include "support/temp_dir.h"

namespace vs::recorder {
namespace {

using driver::UiaSelector;
using test_support::Script;
using test_support::ScriptedDriver;

class Record : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver driver{script};
  std::unique_ptr<model::HttpModelClient> client;
  std::ostringstream live_out;
  std::string trace_path = dir.path() + "/out/flow.trace.jsonl";
  uint64_t step_timeout_ms = 0;
  // The steps of the trace a heal records again.
  const std::vector<trace::Step>* held = nullptr;

  flow::FlowSpec spec(const std::string& yaml) {
    auto s = flow::FlowSpec::parse(yaml);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return s.ok() ? *s : flow::FlowSpec{};
  }

  Result<RecordSummary, RecordError> record(const flow::FlowSpec& flow, Author author = Author::Rules,
                                            const std::vector<trace::Step>* reuse = nullptr, bool live = false) {
    RecordSettings settings;
    settings.step_timeout_ms = step_timeout_ms;
    RecordRequest request{flow,   driver,       trace_path,     author, RecordingOptions::of(false, false, RecordingDetail::Off),
                          client.get(), reuse, nullptr, settings, held};
    LiveSteps lines(live, nullptr, live_out);
    auto r = record_steps(request, lines);
    if (!r.ok()) lines.finish("FAIL");
    return r;
  }

  replay::LoadedTrace written() {
    auto t = replay::load_trace(trace_path);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text());
    return t.ok() ? *t : replay::LoadedTrace{};
  }

  void use_model(test::FakeModelServer& server) {
    model::BackendConfig cfg;
    cfg.provider = model::ModelProvider::Anthropic;
    cfg.base_url = server.url();
    cfg.api_key = "sk-test";
    cfg.model = "claude-test";
    client = std::make_unique<model::HttpModelClient>(cfg);
  }
};

constexpr const char* kForm = R"(name: Form
app: web
url: https://shop.test/form
steps:
  - Type "Ada" into "#name"
  - Click "Save"
  - assert: the page shows Saved
)";

TEST_F(Record, EachActionBecomesOneStepAndTheHeaderDescribesTheFlow) {
  script->add(UiaSelector::by_css("#name"));
  script->add(UiaSelector::by_name("Save"));
  script->add(UiaSelector::by_name("Saved"), {.text = "Saved"});
  auto r = record(spec(kForm));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->steps, 3u);
  EXPECT_EQ(r->reused_steps, 0u);
  ASSERT_EQ(r->routing.size(), 3u);
  EXPECT_EQ(json::write(summary_value(*r)).find("\"warning\""), std::string::npos);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->routing[i].step, i + 1);
    EXPECT_EQ(r->routing[i].route, StepAuthoringRoute::Rules);
  }
  EXPECT_EQ(script->launches.at(0).target, "https://shop.test/form");
  auto t = written();
  ASSERT_EQ(t.steps.size(), 3u);
  EXPECT_EQ(t.steps[0].id, "s0001");
  EXPECT_EQ(t.steps[2].id, "s0003");
  EXPECT_EQ(t.steps[1].intent, "Click \"Save\"");
  EXPECT_EQ(t.header.app.name, "web");
  EXPECT_EQ(t.header.app.url, "https://shop.test/form");
  EXPECT_EQ(t.header.env.os, "linux");
  EXPECT_EQ(t.header.spec->name, "Form");
  EXPECT_FALSE(t.header.agent.has_value());
  EXPECT_FALSE(t.header.recording.has_value());
  EXPECT_EQ(t.header.trace_id.size(), 36u);
}

TEST_F(Record, TheHeaderKeepsReferencesAndTheSetupBlocksAsWritten) {
  test::ScopedEnv host("VS_REC_HOST", "https://secret-host.test");
  test::ScopedEnv token("VS_REC_TOKEN", "tok-123456");
  script->add(UiaSelector::by_name("Go"));
  auto r = record(spec(R"(name: Refs
app: web
url: ${VS_REC_HOST}/start
session:
  cookies:
    - {name: sid, value: "${VS_REC_TOKEN}", domain: shop.test}
mock:
  - {url_contains: /api/x, status: 200, body: "{}"}
redact:
  - {target: {css: "#card"}, mode: mask}
control:
  id: ac.1
steps:
  - Click "Go"
)"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(script->launches.at(0).target, "https://secret-host.test/start");
  const std::string text = *read_text_file(trace_path);
  EXPECT_EQ(text.find("secret-host"), std::string::npos);
  EXPECT_EQ(text.find("tok-123456"), std::string::npos);
  auto t = written();
  EXPECT_EQ(t.header.app.url, "${VS_REC_HOST}/start");
  ASSERT_TRUE(t.header.session.has_value());
  EXPECT_EQ(t.header.mock.size(), 1u);
  EXPECT_EQ(t.header.redaction.size(), 1u);
  ASSERT_TRUE(t.header.control.has_value());
  EXPECT_EQ(t.header.control->id, "ac.1");
}

TEST_F(Record, AFailedRecordingLeavesTheEarlierTraceAndPrintsItsLines) {
  ASSERT_TRUE(create_dir_all(dir.path() + "/out").ok());
  ASSERT_TRUE(atomic_write(trace_path, "old trace\n").ok());
  script->add(UiaSelector::by_css("#name"));
  // A field is asked for as one (a field's text names the element that
  // takes typed text).
  UiaSelector name_field = UiaSelector::by_name("Name");
  name_field.control_type = std::string(driver::kFieldControl);
  script->add(name_field);
  script->add(UiaSelector::by_name("Save"));
  // "Publish" is not on the page.
  // A Replace step records two trace steps; the lines number steps as the
  // trace does.
  auto r = record(spec("name: F\napp: web\nurl: https://x.test/\nsteps:\n  - Type \"Ada\" into \"#name\"\n"
                       "  - Replace the \"Name\" field with Bea\n  - Click \"Save\"\n  - Click \"Publish\"\n"),
                  Author::Rules, nullptr, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RecordError::Kind::ElementNotFound);
  EXPECT_EQ(*read_text_file(trace_path), "old trace\n");
  const std::string lines = live_out.str();
  EXPECT_EQ(lines.find("  [PASS] s0001 Type \"Ada\" into \"#name\" ("), 0u) << lines;
  EXPECT_NE(lines.find("  [PASS] s0002-s0003 Replace the \"Name\" field with Bea ("), std::string::npos) << lines;
  EXPECT_NE(lines.find("  [PASS] s0004 Click \"Save\" ("), std::string::npos) << lines;
  EXPECT_NE(lines.find("  [FAIL] s0005 Click \"Publish\" ("), std::string::npos) << lines;
  EXPECT_EQ(r.error().display(), "element for step 'Click \"Publish\"' not found: [name=Publish]");
}

// A click that loads another page leaves the old one on the screen until
// the server has answered: the next action waits for its element, up to
// the step budget, as the replay of its trace will.
TEST_F(Record, AnActionWaitsForItsElementUpToTheStepBudget) {
  const UiaSelector add = UiaSelector::by_name("Add order");
  const std::string flow = "name: F\napp: web\nurl: https://x.test/\nsteps:\n  - Click \"Add order\"\n";
  const auto probes = [&] {
    return std::count(script->log.begin(), script->log.end(), "element_exists(name=Add order)");
  };
  script->add(add, {.hidden_probes = 2});
  step_timeout_ms = 3000;
  auto late = record(spec(flow));
  ASSERT_TRUE(late.ok()) << late.error().display();
  EXPECT_GE(probes(), 3);

  // Past the budget the step fails as before.
  script->log.clear();
  script->elements.clear();
  script->add(add, {.hidden_probes = 100});
  step_timeout_ms = 300;
  auto missing = record(spec(flow));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), RecordError::Kind::ElementNotFound);
  EXPECT_GE(probes(), 2);
}

// A check that something is absent, made after an action, is judged once
// the page has settled: the recording asks the driver to settle first, and
// fails while a navigation is still under way rather than write a trace
// whose check held on the page the action was leaving. A check that
// something is there does not wait for that.
TEST_F(Record, AnAbsenceCheckAfterAnActionWaitsForThePageToSettle) {
  struct Case {
    std::string check;
    bool settles;
  };
  const Case cases[] = {
      {"page does not show Sold out", true},
      {"the \"css:#promo\" is not visible", true},
      {"the \"css:.error\" appears 0 times", true},
      {"page shows Welcome", false},
      {"the \"css:#banner\" is visible", false},
  };
  script->add(UiaSelector::by_name("Welcome"), {.text = "Welcome"});
  script->add(UiaSelector::by_css("#banner"));
  for (const Case& c : cases) {
    const std::string flow = "name: F\napp: web\nurl: https://x.test/\nsteps:\n  - Press Enter\n  - assert: " + c.check + "\n";
    script->log.clear();
    script->settling = driver::Settling::Settled;
    auto r = record(spec(flow));
    ASSERT_TRUE(r.ok()) << c.check << ": " << r.error().display();
    EXPECT_EQ(std::count(script->log.begin(), script->log.end(), "settle_after()"), c.settles ? 1 : 0) << c.check;
    if (!c.settles) continue;
    script->settling = driver::Settling::StillNavigating;
    auto loading = record(spec(flow));
    ASSERT_FALSE(loading.ok()) << c.check;
    EXPECT_NE(loading.error().display().find("expected the page to settle before judging what it does not show, it "
                                             "was still navigating after "),
              std::string::npos)
        << loading.error().display();
  }
}

// The route of each case and the error it fails with, by mode and step.
TEST_F(Record, AuthoringRoutesWithoutAModel) {
  struct Case {
    const char* name;
    Author author;
    const char* app;
    const char* step;
    const char* outcome;  // the route, or the error's text
  };
  const Case cases[] = {
      {"rules mode", Author::Rules, "web", "'Click \"Save\"'", "rules"},
      {"auto falls back", Author::Auto, "web", "'Click \"Save\"'", "fallback"},
      {"rules step in llm mode", Author::Llm, "web", "rules: 'Click \"Save\"'", "rules"},
      {"assert step in llm mode", Author::Llm, "web", "assert: the page shows Save", "rules"},
      {"auto cannot fall back", Author::Auto, "web", "'Frobnicate the widget'",
       "cannot author step 'Frobnicate the widget' (no model backend): no model backend is configured, and the "
       "visible deterministic fallback could not author this step: cannot resolve step 'Frobnicate the widget': "
       "expected 'Type <text> into the <id>|\"<label>\" field', 'Press the <id>|\"<label>\" button', 'Click "
       "\"<text>\"', 'Clear the … field', 'Press <Key>', or 'Wait until page shows <text>' — a structured "
       "clarification payload with the live-screen inventory is available via `record --json` or the MCP record "
       "tool"},
      {"api has no rules", Author::Rules, "api", "'Click \"Save\"'",
       "no rules for app 'api' (supported: calc, notepad, web, sap, vision, windows)"},
      {"llm without a model", Author::Llm, "web", "'Click \"Save\"'",
       "cannot author step 'Click \"Save\"' (no model backend): --author llm was requested, but no model backend is "
       "configured (run `vornstead config ai` or set VORNSTEAD_AI_PROVIDER / VORNSTEAD_AI_API_KEY) — a structured "
       "clarification payload with the live-screen inventory is available via `record --json` or the MCP record "
       "tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script->add(UiaSelector::by_name("Save"), {.text = "Save"});
    std::string yaml = std::string("name: R\napp: ") + c.app + "\n";
    if (std::string(c.app) == "web") yaml += "url: https://x.test/\n";
    yaml += std::string("steps:\n  - ") + c.step + "\n";
    auto r = record(spec(yaml), c.author);
    std::string got = r.ok() ? std::string(route_name(r->routing.at(0).route)) : r.error().display();
    EXPECT_EQ(got, c.outcome);
    if (r.ok() && r->routing[0].route == StepAuthoringRoute::Fallback) {
      EXPECT_EQ(r->routing[0].warning, kFallbackWarning);
    }
    std::filesystem::remove(trace_path);
  }
}

TEST_F(Record, ABlankStartNeedsAnAddress) {
  script->add(UiaSelector::by_name("Save"));
  auto r = record(spec("name: B\napp: web\nsteps:\n  - Click \"Save\"\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "step 'Click \"Save\"' has no page to work on: the flow has no `url:`, so the browser opened blank. "
            "Start with `Go to https://…` (a full address), or set the flow's `url:`");
  EXPECT_FALSE(std::filesystem::exists(trace_path));

  script->url.clear();
  auto ok = record(spec("name: B\napp: web\nsteps:\n  - Go to https://x.test/a\n  - Click \"Save\"\n"));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->routing[0].route, StepAuthoringRoute::Rules);
  EXPECT_EQ(script->launches.back().target, "about:blank");
}

TEST_F(Record, GuardsRepeatsAndLeakAssertionsBeforeLaunch) {
  // A leak assertion on a flow kind with no corpus fails before launching.
  auto leak = record(spec("name: L\napp: calc\nsteps:\n  - assert_no_secret_leak: ${VS_X}\n"));
  ASSERT_FALSE(leak.ok());
  EXPECT_EQ(leak.error().kind(), RecordError::Kind::Message);
  EXPECT_TRUE(script->launches.empty());

  // A `when` that holds guards its steps; a repeat whose condition never
  // holds fails at its bound.
  script->add(UiaSelector::by_name("Banner"), {.text = "Banner"});
  script->add(UiaSelector::by_name("Close"));
  script->add(UiaSelector::by_name("More"));
  auto r = record(spec(R"(name: G
app: web
url: https://x.test/
steps:
  - when: 'the "Banner" is visible'
    steps:
      - Click "Close"
  - repeat:
      until: 'the "Done" is visible'
      max: 2
      steps:
        - Click "More"
)"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RecordError::Kind::AssertionFailed);
  EXPECT_NE(r.error().display().find("to hold within 2 passes"), std::string::npos) << r.error().display();
}

TEST_F(Record, TheModelAuthorsAPlainStepOnceAndReuseSkipsItNextTime) {
  test::FakeModelServer server;
  use_model(server);
  server.push(test::ModelReply::answer(R"([{"action":"click","target":"css:#go"}])"));
  script->add(UiaSelector::by_css("#go"));
  script->scene = R"([{"target":"css:#go","css":"#go","tag":"button","actionable":true,"label":"Go"}])";
  const flow::FlowSpec flow = spec("name: M\napp: web\nurl: https://x.test/\nsteps:\n  - Start the order\n");
  auto r = record(flow, Author::Auto);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(r->routing.at(0).route, StepAuthoringRoute::Llm);
  auto t = written();
  ASSERT_TRUE(t.header.agent.has_value());
  EXPECT_EQ(t.header.agent->model, "claude-test");

  auto again = record(flow, Author::Auto, &t.steps);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(again->reused_steps, 1u);
  EXPECT_EQ(again->routing.at(0).route, StepAuthoringRoute::Reused);
  EXPECT_FALSE(written().header.agent.has_value());
}

TEST_F(Record, AModelThatNeverFinishesEndsAfterThreeContinuations) {
  test::FakeModelServer server;
  use_model(server);
  for (int i = 0; i < 4; ++i)
    server.push(test::ModelReply::answer(R"([{"action":"click","target":"css:#go"},{"action":"step_continues"}])"));
  script->add(UiaSelector::by_css("#go"));
  script->scene = R"([{"target":"css:#go","css":"#go","tag":"button","actionable":true,"label":"Go"}])";
  auto r = record(spec("name: M\napp: web\nurl: https://x.test/\nsteps:\n  - Keep going\n"), Author::Llm);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(r.error().display(),
            "assertion 'Keep going' does not hold while recording: expected the step to finish within" +
                std::string(36, ' ') + "its continuations, it still had more to do after 3 of them;" +
                std::string(30, ' ') + "the last reply asked for another screen");
}

// What identifies a clicked element is read before the click takes it
// away. A heal, recording the flow again, holds "Save" to the exact caption
// its trace recorded and, "Save" being gone, finds the control the trace
// observed by its kind and form name, records the step under its new
// caption and says so on the step's authoring line.
TEST_F(Record, AHealRecordsARenamedControlUnderItsNewCaption) {
  const trace::Fingerprint save{"input[submit]", "_save", std::nullopt, "Form", std::nullopt};
  script->add(UiaSelector::by_css("#name"));
  script->add(UiaSelector::by_name("Save"), {.a11y = driver::A11yHints{"button", "Save"}, .fingerprint = save})
      .on_click.remove = {"name=Save"};
  script->add(UiaSelector::by_name("Saved"), {.text = "Saved"});
  ASSERT_TRUE(record(spec(kForm)).ok());
  const trace::Step recorded = written().steps.at(1);
  ASSERT_TRUE(recorded.observed && recorded.observed->fingerprint);
  EXPECT_EQ(recorded.observed->fingerprint->name, "_save");
  ASSERT_EQ(recorded.selectors.size(), 2u);
  EXPECT_EQ(recorded.selectors[0].tier, trace::SelectorTier::A11y);

  // The button now reads "Store"; the trace healed recorded "Save" exactly.
  auto healed_line = trace::parse_trace_line(
      R"({"id":"s0002","intent":"Click \"Save\"","action":{"type":"click","params":{}},"selectors":[)"
      R"({"tier":"text_anchor","provenance":"web","confidence":1.0,"payload":{"match":"exact","text":"Save"}}],)"
      R"("sync":{"pre":[],"post":[]},"artifacts":{},"observed":{"fingerprint":{"kind":"input[submit]","name":"_save"}}})");
  ASSERT_TRUE(healed_line.ok()) << healed_line.error().text();
  const std::vector<trace::Step> old_steps = {std::get<trace::Step>(*healed_line)};
  held = &old_steps;
  script->elements.clear();
  script->add(UiaSelector::by_css("#name"));
  script->add(UiaSelector::by_css(R"(input[name="_save"])"),
              {.a11y = driver::A11yHints{"button", "Store"}, .fingerprint = save});
  script->add(UiaSelector::by_name("Store"), {.fingerprint = save});
  script->add(UiaSelector::by_name("Saved"), {.text = "Saved"});
  auto r = record(spec(kForm));
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->routing.size(), 3u);
  EXPECT_EQ(r->routing[1].warning, "\"Save\" is no longer on the page; the control that showed it reads \"Store\" now");
  const trace::Step step = written().steps.at(1);
  EXPECT_EQ(step.intent, "Click \"Save\"");
  ASSERT_FALSE(step.selectors.empty());
  EXPECT_EQ(trace::payload_of(step.selectors.back()).text->value, "Store");

  // Without the observed control to go by, the step fails as not found.
  script->elements.erase(R"(css=input[name="_save"])");
  auto gone = record(spec(kForm));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().display(), "element for step 'Click \"Save\"' not found: [name=Save]");
}

// A page that shows a typed secret in an element's accessible name or in
// its named ancestor's: those rungs are left out of the ladder and the
// others carry the step; a step left with no rung is not recorded.
TEST_F(Record, RungsThatWouldHoldASecretAreLeftOut) {
  test::ScopedEnv email("VS_REC_EMAIL", "alice@corp.example");
  script->add(UiaSelector::by_css("#email"));
  script->add(UiaSelector::by_css("#signout"), {.a11y = driver::A11yHints{"button", "Sign out alice@corp.example"}});
  script->add(UiaSelector::by_css("#home"),
              {.a11y = driver::A11yHints{"link", "Home", "document", "Hello alice@corp.example"}});
  script->add(UiaSelector::by_css("#save"), {.a11y = driver::A11yHints{"button", "Save", "document", "Shop"}});
  script->add(UiaSelector::by_name("alice@corp.example"),
              {.a11y = driver::A11yHints{"link", "alice@corp.example"}});
  const std::string flow = "name: Account\napp: web\nurl: https://shop.test/\nsteps:\n"
                           "  - Type ${VS_REC_EMAIL} into \"#email\"\n  - Click \"css:#signout\"\n  - Click \"css:#home\"\n"
                           "  - Click \"css:#save\"\n";
  auto r = record(spec(flow));
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto t = written();
  ASSERT_EQ(t.steps.size(), 4u);
  for (size_t i : {1, 2}) {
    ASSERT_EQ(t.steps[i].selectors.size(), 1u) << i;
    EXPECT_EQ(t.steps[i].selectors[0].tier, trace::SelectorTier::NativeId);
  }
  ASSERT_EQ(t.steps[3].selectors.size(), 2u);
  EXPECT_EQ(t.steps[3].selectors[0].tier, trace::SelectorTier::A11y);
  EXPECT_EQ(read_text_file(trace_path)->find("alice@corp.example"), std::string::npos);

  // Named only by the value itself: nothing can be stored for the step.
  const std::string before = *read_text_file(trace_path);
  auto refused = record(spec(flow + "  - Click \"alice@corp.example\"\n"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), RecordError::Kind::Step);
  EXPECT_EQ(refused.error().display(),
            "step 'Click \"alice@corp.example\"': its element can only be named by a secret: every selector found for "
            "it holds the value of a `${NAME}` reference, and a trace never stores one; name the element by something "
            "that holds no secret (a `css:` or `id:` target, or a fixed part of its label)");
  EXPECT_EQ(*read_text_file(trace_path), before);
}

// A baseline hides what every stored picture hides, as the replay's check
// paints its capture: the step's masks, the password fields and the flow's
// redaction regions.
TEST_F(Record, ABaselineIsMaskedLikeEveryStoredPicture) {
  script->screenshots.push_back(driver::RgbaImage(12, 4, 255, 255, 255));
  script->password_rects = {driver::Rect{4, 0, 4, 4}};
  script->add(UiaSelector::by_css("#card")).rects = {driver::Rect{8, 0, 4, 4}};
  script->add(UiaSelector::by_css("#clock")).rects = {driver::Rect{0, 0, 4, 4}};
  auto r = record(spec("name: Shot\napp: web\nurl: https://shop.test/\nredact:\n  - target: {css: '#card'}\n"
                       "    mode: mask\nsteps:\n  - assert_screenshot: {name: home, mask: ['css:#clock']}\n"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto saved = evidence::load_baseline(evidence::baselines_dir(Path(trace_path)), "home");
  ASSERT_TRUE(saved.ok()) << saved.error();
  for (uint32_t x = 0; x < 12; ++x) EXPECT_EQ(saved->at(x, 2)[0], 0) << x;
}

}  // namespace
}  // namespace vs::recorder
