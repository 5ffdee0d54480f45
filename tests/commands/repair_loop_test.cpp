// The repair loop of `record` end to end: a failing flow, a fake model
// server speaking the chat-completions protocol on loopback, and a stand-in
// recorder that writes a trace for the flow's few sentence forms and
// replays it with the replay engine in headless Chromium against a local
// page. A failed replay step is the recording's failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "commands/driver_select.h"
#include "commands/repair_loop.h"
#include "evidence/frame_recorder.h"
#include "flow/spec.h"
#include "replay/engine.h"
#include "support/fake_model_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "trace/paths.h"
#include "web/web_driver.h"

namespace vs::commands {
namespace {

using recorder::RecordError;

// The banner starts as Draft and turns to Sent when the button is clicked, so an assert for Sent
// holds only after a successful click. No button is labelled Submit and the banner never shows
// Saved, which gives the tests their two kinds of real failure.
constexpr std::string_view kSendPage =
    "<!doctype html><html><body><button onclick=\"document.getElementById('banner').textContent='Sent'\">Send"
    "</button><p id=\"banner\">Draft</p></body></html>";

// The trace line of one spec step, for the forms these tests use:
// `Click "X"` (optionally `within Ns`) and `assert: banner shows X`.
struct Planned {
  // One complete JSON line of the trace, without the line break, which the caller adds.
  std::string line;
  bool is_assert = false;
  // The button label for a click or the wanted banner text for an assert; record() puts it into
  // the error when the step fails.
  std::string target;
};

// Turns step number n, counted from 1, into its trace line; the id has four digits as long as n is
// below 10. An intent that fits neither form is not detected, so specs in these tests must keep to
// the two forms.
Planned plan(const flow::FlowStep& step, size_t n) {
  const std::string id = "s000" + std::to_string(n);
  const std::string intent = step.intent();
  if (step.is(flow::FlowStep::Kind::Assert)) {
    // Skips the six characters of "shows ", so "banner shows Sent" gives Sent. This text and the
    // intent go into the JSON unescaped, so an assert step here must not contain quotes or
    // backslashes.
    std::string want = intent.substr(intent.find("shows ") + 6);
    return {R"({"id":")" + id + R"(","intent":")" + intent +
                R"(","action":{"type":"assert","params":{"kind":"element_state","expect":{"value_contains":")" +
                want +
                R"(","timeout_ms":800},"selector_ref":0}},"selectors":[{"tier":"native_id","provenance":"web","payload":{"css":"#banner"}}],"sync":{"pre":[],"post":[]},"artifacts":{}})",
            true, want};
  }
  const size_t open = intent.find('"');
  // Takes what stands between the first two quotes. In Click "Send" the quotes are at 6 and 11, so
  // the label is the 4 characters from position 7.
  const std::string label = intent.substr(open + 1, intent.find('"', open + 1) - open - 1);
  std::string wait = "800";
  if (auto w = intent.find("within "); w != std::string::npos) {
    // Each second in the spec becomes 100 ms to keep the tests fast: "within 9s" waits 900 ms, a
    // little more than the default 800. std::stoul stops at the s, so the unit needs no separate
    // handling.
    wait = std::to_string(std::stoul(intent.substr(w + 7)) * 100);
  }
  // A click intent contains quotes of its own, so json::write escapes it and also supplies the
  // outer quotes.
  return {R"({"id":")" + id + R"(","intent":)" + json::write(json::Value(intent)) +
              R"(,"action":{"type":"click","params":{}},"selectors":[{"tier":"text_anchor","provenance":"web","payload":{"text":")" +
              label + R"("}}],"sync":{"pre":[{"kind":"element_exists","timeout_ms":)" + wait +
              R"(}],"post":[]},"artifacts":{}})",
          false, label};
}

// Reads the spec file anew on each call, so a patch that the repair session writes to disk takes
// effect in the next recording without any other signal between the two.
class StandInRecorder : public RecordRoad {
 public:
  StandInRecorder(Path spec, Path trace) : spec_(std::move(spec)), trace_(std::move(trace)) {}

  // Errors handed out by the next recordings before any real one.
  std::vector<RecordError> injected;
  // Counts injected failures as well as real recordings, since it goes up before either path is
  // chosen.
  int recordings = 0;

  Result<FlowOutline, std::string> outline() override {
    auto spec = flow::FlowSpec::load(spec_);
    if (!spec.ok()) return err(spec.error().text());
    FlowOutline o{spec_app_kind(*spec), {}};
    for (const auto& s : spec->steps) o.intents.push_back(s.intent());
    return o;
  }

  RecordTry record() override {
    ++recordings;
    RecordTry t;
    if (!injected.empty()) {
      t.kind = RecordTry::Kind::Failed;
      // The error is copied out before its entry is erased, as front() refers into the vector.
      t.error = injected.front();
      injected.erase(injected.begin());
      return t;
    }
    auto spec = flow::FlowSpec::load(spec_);
    if (!spec.ok()) {
      // A spec that does not load leaves kind at its default and gives its reason in text, not in
      // error. The driver and replay failures below do the same.
      t.text = spec.error().text();
      return t;
    }
    std::string text =
        R"({"format":"vornstead-trace","version":1,"trace_id":"0b6c2f1e-8d4a-4f0e-9c57-3e2a1d9b7c64","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"send"},"app":{"name":"web","adapter":"web","url":")" +
        spec->url.value_or("") + R"("},"env":{"os":"linux","resolution":[1280,720]}})" + "\n";
    // Kept in step with spec->steps, so one index finds the step, its plan and its replay result.
    std::vector<Planned> planned;
    for (size_t i = 0; i < spec->steps.size(); ++i) {
      planned.push_back(plan(spec->steps[i], i + 1));
      text += planned.back().line + "\n";
    }
    // The attempt is replayed from a file beside the real trace. The real path is written only
    // after no step has failed, so a failed recording leaves no new trace there.
    const Path scratch(trace_.str() + ".attempt");
    EXPECT_TRUE(atomic_write(scratch.str(), text).ok());
    auto driver = web::WebAppDriver::create();
    if (!driver.ok()) {
      t.text = driver.error().text();
      return t;
    }
    evidence::RecordingOptions quiet;
    quiet.detail = evidence::RecordingDetail::Off;
    const driver::RunContext context;
    auto run = replay::run_trace(
        replay::RunRequest{.trace_path = scratch, .driver = **driver, .context = context, .recording = quiet});
    if (!run.ok()) {
      t.text = run.error().text();
      return t;
    }
    // The first failed step decides the error, and later ones are not looked at. A failed click
    // becomes ElementNotFound with a locator such as text=Submit; a failed assert becomes an
    // assertion error that names the expected text, such as Saved.
    for (size_t i = 0; i < run->report.steps.size(); ++i) {
      if (run->report.steps[i].status != report::StepStatus::Failed) continue;
      const std::string intent = spec->steps[i].intent();
      t.kind = RecordTry::Kind::Failed;
      t.error = planned[i].is_assert
                    ? RecordError::assertion_failed(intent, planned[i].target, "found another text")
                    : RecordError(recorder::record_error::ElementNotFound{intent, "text=" + planned[i].target});
      return t;
    }
    EXPECT_TRUE(atomic_write(trace_.str(), text).ok());
    t.kind = RecordTry::Kind::Passed;
    t.summary.trace_path = trace_.display();
    t.summary.steps = spec->steps.size();
    return t;
  }

 private:
  Path spec_;
  Path trace_;
};

// An unreadable file gives a marker text instead of stopping the test, so a comparison with the
// expected content fails and shows why.
std::string read(const std::string& path) {
  auto r = read_file(path);
  return r.ok() ? *r : std::string("<missing>");
}

std::string answer(std::string_view json_text) { return std::string(json_text); }

// Members are built in the order they are declared, and that order matters: the paths need dir,
// base needs the running model server's address, and session needs recorder. They are destroyed in
// reverse, so the session goes before the recorder it works with.
class RepairLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(atomic_write(page, kSendPage).ok());
  }
  // The steps are pasted under the steps key as they are, so callers must supply the indentation
  // and line breaks of the YAML list.
  void write_spec(std::string_view steps) {
    ASSERT_TRUE(atomic_write(spec, "name: send\napp: web\nurl: file://" + page + "\nsteps:\n" + std::string(steps)).ok());
  }
  // Runs the repair road on the first recording's failure.
  RepairSession::RoadResult road(bool json = false) {
    // This recording happens before the capture starts and counts as the first in
    // recorder.recordings. It must fail, because the repair road starts from its error.
    first = recorder.record();
    EXPECT_EQ(first.kind, RecordTry::Kind::Failed);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Nothing between starting and ending the capture can return early, so the streams are
    // restored before a test checks anything.
    auto r = session.repair_road(first.error, json);
    out = ::testing::internal::GetCapturedStdout();
    errs = ::testing::internal::GetCapturedStderr();
    return r;
  }

  test::TempDir dir;
  std::string page = dir / "send.html";
  std::string spec = dir / "send.flow.yaml";
  std::string trace = dir / "send.trace.jsonl";
  test::FakeModelServer model;
  test::ScopedEnv provider{"VORNSTEAD_AI_PROVIDER", "openai-compatible"};
  test::ScopedEnv base{"VORNSTEAD_AI_BASE_URL", model.url("/v1")};
  StandInRecorder recorder{Path(spec), Path(trace)};
  // Works on the fixture's own recorder, which is why tests can inject errors and count recordings
  // while a repair is running.
  RepairSession session{Path(spec), Path(trace), recorder};
  RecordTry first;
  std::string out, errs;
};

TEST_F(RepairLoop, PatchesTheFailingStepAndPasses) {
  write_spec("  - Click \"Submit\"   # the old label\n  - assert: banner shows Sent\n");
  const std::string original = read(spec);
  // One reply is enough: the first recording misses Submit, the patch names Send, and the next
  // recording passes.
  model.push(test::ModelReply::answer(
      answer(R"({"step_yaml":"Click \"Send\"","rationale":"the button is labelled Send now","engine_gap":null,"widen_timeout_seconds":null})")));
  auto r = road();
  ASSERT_TRUE(r.summary) << r.outcome.error_text() << "\n" << errs;
  EXPECT_EQ(r.outcome.exit_code(), 0);
  EXPECT_EQ(out,
            "  [REPAIR 1] Click \"Submit\" (patched): the button is labelled Send now\n"
            "Repair loop: patched and passed after 1 attempt(s).\n");
  EXPECT_EQ(errs, "Repair keeps the flow's original text in " + spec + ".orig\n");
  // The whole file is compared as text, which fixes key order, two-space indentation and the lack
  // of a final line break.
  EXPECT_EQ(read(dir / "send.repair.json"),
            "{\n"
            "  \"attempts\": [\n"
            "    {\n"
            "      \"attempt\": 1,\n"
            "      \"category\": \"missing-target\",\n"
            "      \"failing_intent\": \"Click \\\"Submit\\\"\",\n"
            "      \"error_detail\": \"element for step 'Click \\\"Submit\\\"' not found: [text=Submit]\",\n"
            "      \"rationale\": \"the button is labelled Send now\",\n"
            "      \"applied\": true\n"
            "    }\n"
            "  ],\n"
            "  \"outcome\": {\n"
            "    \"outcome\": \"passed\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(read(spec + ".orig"), original);
  // The line ends right after the new step, so the YAML comment that followed the old label is
  // gone from the patched spec; the .orig file still has it.
  EXPECT_NE(read(spec).find("- Click \"Send\"\n"), std::string::npos) << read(spec);
  EXPECT_TRUE(std::filesystem::exists(trace));

  // The model saw the flow and the failure over the wire.
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  // The request body is JSON, so quotes and line breaks of the prompt show up in it as escape
  // sequences.
  EXPECT_NE(requests[0].body.find("Failing step: Click \\\"Submit\\\"\\n"), std::string::npos);
  EXPECT_NE(requests[0].body.find("Diagnosis category: missing-target"), std::string::npos);
}

TEST_F(RepairLoop, ALaterRepairKeepsTheFirstOriginalText) {
  write_spec("  - Click \"Submit\"\n");
  const std::string original = read(spec);
  model.push(test::ModelReply::answer(R"({"step_yaml":"Click \"Send\"","rationale":"renamed"})"));
  ASSERT_TRUE(road().summary) << errs;
  ASSERT_EQ(read(spec + ".orig"), original);

  // A later command whose recording fails again patches the patched text.
  recorder.injected.push_back(RecordError(recorder::record_error::ElementNotFound{"Click \"Send\"", "text=Send"}));
  model.push(test::ModelReply::answer(R"({"step_yaml":"Click \"Send\" within 9s","rationale":"slow page"})"));
  // A new session on the same files stands for a later command: it has no memory of the first one
  // and can learn of the earlier repair only from the .orig file.
  RepairSession later{Path(spec), Path(trace), recorder};
  first = recorder.record();
  ::testing::internal::CaptureStderr();
  auto r = later.repair_road(first.error, /*json=*/true);
  errs = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.summary) << r.outcome.error_text() << errs;
  EXPECT_EQ(errs, "Repair keeps the flow's original text in " + spec +
                      ".orig (saved by an earlier repair and left as it was)\n");
  // Saving again would have put the once-patched text here and lost what the user first wrote.
  EXPECT_EQ(read(spec + ".orig"), original);
  EXPECT_NE(read(spec), original);
}

TEST_F(RepairLoop, AProposalThatSwapsAnAssertionForAClickIsRefused) {
  write_spec("  - Click \"Send\"\n  - assert: banner shows Saved\n");
  const std::string original = read(spec);
  // The click passes and leaves the banner at Sent, so the assert for Saved is the failing step.
  // The proposed click would make the flow pass without checking anything.
  model.push(test::ModelReply::answer(R"({"step_yaml":"Click \"Send\"","rationale":"just click instead"})"));
  auto r = road(/*json=*/true);
  EXPECT_FALSE(r.summary);
  EXPECT_EQ(r.outcome.exit_code(), 2);
  // In JSON mode the failure is already in the document on stdout, so the outcome carries just the
  // exit code and no error to print.
  EXPECT_FALSE(r.outcome.is_error());
  auto doc = json::parse(out);
  ASSERT_TRUE(doc.ok()) << out;
  EXPECT_EQ(out.rfind("{\n  \"error\": ", 0), 0u) << out;
  EXPECT_EQ(doc->get("error")->as_string(),
            "assertion 'banner shows Saved' does not hold while recording: expected Saved, found another text");
  const json::Value& rep = *doc->get("repair");
  EXPECT_EQ(json::write(*rep.get("outcome")),
            R"({"last_error":"model did not return a usable patch: the proposal replaces an assertion with an interaction","outcome":"budget-exhausted"})");
  ASSERT_EQ(rep.get("attempts")->as_array().size(), 1u);
  EXPECT_FALSE(rep.get("attempts")->as_array()[0].get("applied")->as_bool());
  // The refused proposal is not applied, so the spec is untouched and no original needs saving;
  // the report is written all the same.
  EXPECT_EQ(read(spec), original);
  EXPECT_FALSE(std::filesystem::exists(spec + ".orig"));
  EXPECT_TRUE(std::filesystem::exists(dir / "send.repair.json"));
}

TEST_F(RepairLoop, AnEngineGapGetsOneFreshRetryAndASecondLoop) {
  write_spec("  - Click \"Submit\"\n");
  // The first reply ends the first loop. The fresh retry still finds Submit in the spec and fails,
  // and the second reply then repairs it in the second loop.
  model.push(test::ModelReply::answer(R"({"rationale":"odd","engine_gap":"the page never settles"})"));
  model.push(test::ModelReply::answer(R"({"step_yaml":"Click \"Send\"","rationale":"renamed"})"));
  auto r = road();
  ASSERT_TRUE(r.summary) << r.outcome.error_text();
  EXPECT_EQ(recorder.recordings, 3);  // the first, the fresh retry, after the patch
  EXPECT_EQ(errs,
            "Repair called this an engine gap; giving the flow one fresh, independent attempt before reporting a "
            "final failure...\n"
            "Repair keeps the flow's original text in " + spec + ".orig\n");
  // The second loop counts its attempts from 1 again.
  EXPECT_EQ(out, "  [REPAIR 1] Click \"Submit\" (patched): renamed\nRepair loop: patched and passed after 1 attempt(s).\n");
  auto file = json::parse(read(dir / "send.repair.json"));
  ASSERT_TRUE(file.ok());
  // The main outcome stays that of the first loop; how the second one ended is stored under
  // fresh_retry.
  EXPECT_EQ(json::write(*file->get("outcome")), R"({"outcome":"engine-gap","reason":"the page never settles"})");
  EXPECT_EQ(file->get("fresh_retry")->get("retry_outcome")->as_string(), "repaired");
  const std::string text = read(dir / "send.repair.json");
  // Key order is checked on the raw text, because lookups in the parsed document would not show
  // it.
  EXPECT_LT(text.find("\"attempts\""), text.find("\"outcome\""));
  EXPECT_LT(text.find("\"outcome\""), text.find("\"fresh_retry\""));
}

TEST_F(RepairLoop, ADriverFailureStopsAtOnceAndAPassingFreshRetryEndsIt) {
  write_spec("  - Click \"Send\"\n");
  // Only the first recording gets the error, so the fresh retry really replays the flow, and the
  // Send button is there.
  recorder.injected.push_back(RecordError::driver(driver::DriverError::browser("tab crashed")));
  auto r = road();
  ASSERT_TRUE(r.summary) << r.outcome.error_text();
  // A driver failure cannot be cured by editing the spec, so the model is not asked.
  EXPECT_EQ(model.request_count(), 0u);
  EXPECT_EQ(out, "Fresh retry passed without needing repair — the first failure was a one-off, not a real problem.\n");
  // The failure belongs to no step and no model gave an opinion, hence the null intent and
  // rationale.
  EXPECT_EQ(read(dir / "send.repair.json"),
            "{\n  \"attempts\": [\n    {\n      \"attempt\": 1,\n      \"category\": \"page-not-ready\",\n"
            "      \"failing_intent\": null,\n      \"error_detail\": \"" +
                driver::DriverError::browser("tab crashed").text() +
                "\",\n      \"rationale\": null,\n      \"applied\": false\n    }\n  ],\n"
                "  \"outcome\": {\n    \"outcome\": \"engine-gap\",\n    \"reason\": \"" +
                driver::DriverError::browser("tab crashed").text() +
                "\"\n  },\n  \"fresh_retry\": {\n    \"retry_outcome\": \"passed\"\n  }\n}");
}

TEST_F(RepairLoop, TheSameFailureAgainIsAnEngineGapAndBothLoopsFail) {
  write_spec("  - Click \"Submit\"\n");
  // Each loop patches once into another missing label, whose failure recurs.
  model.push(test::ModelReply::answer(R"({"step_yaml":"Click \"Submit\"","rationale":"same again"})"));
  model.push(test::ModelReply::answer(R"({"step_yaml":"Click \"Submit\"","rationale":"same again"})"));
  auto r = road();
  EXPECT_FALSE(r.summary);
  ASSERT_TRUE(r.outcome.is_error());
  EXPECT_EQ(r.outcome.error_text(), "element for step 'Click \"Submit\"' not found: [text=Submit]");
  // One request for each loop: the repeated failure is recognised without asking the model again.
  EXPECT_EQ(model.request_count(), 2u);
  EXPECT_NE(errs.find("Repair loop stopped — looks like an engine gap, not a flow bug: the same 'missing-target' "
                      "failure recurred on the same step without progress; treating this as an engine gap rather "
                      "than a flow bug\n"),
            std::string::npos)
      << errs;
  EXPECT_NE(errs.find("Fresh retry did not recover either"), std::string::npos);
  // The two lines appear once on stdout, although two loops ran.
  EXPECT_EQ(out,
            "  [REPAIR 1] Click \"Submit\" (patched): same again\n"
            "  [REPAIR 2] Click \"Submit\" (stopped): element for step 'Click \"Submit\"' not found: [text=Submit]\n");
}

TEST_F(RepairLoop, WithoutAModelNothingRunsAndNoReportIsWritten) {
  write_spec("  - Click \"Submit\"\n");
  // The provider is still set, so what is lacking is the server address alone. The repair must end
  // with an error before it prints or writes anything.
  ASSERT_TRUE(env_unset("VORNSTEAD_AI_BASE_URL").ok());
  auto r = road();
  EXPECT_TRUE(r.outcome.is_error());
  EXPECT_EQ(out, "");
  EXPECT_EQ(errs, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "send.repair.json"));
}

TEST_F(RepairLoop, SecretValuesAreMaskedInWhatTheLoopShowsStoresAndSends) {
  write_spec("  - Click \"Submit\"\n");
  auto secrets = std::make_shared<trace::SecretSet>();
  secrets->add("hunter2-token");
  // The fixture's session has no secret set, so this test uses its own session and repeats the
  // capture steps of road().
  RepairSession masked_session(Path(spec), Path(trace), recorder, secrets);
  recorder.injected.push_back(
      RecordError(recorder::record_error::ElementNotFound{"Click \"Submit\"", "text=hunter2-token"}));
  // The second injected error meets the fresh retry that follows the engine-gap reply. Being a
  // plain message, it ends the repair with no further model request, so the count stays at 1.
  recorder.injected.push_back(RecordError::message("login refused for hunter2-token"));
  model.push(test::ModelReply::answer(R"({"rationale":"odd","engine_gap":"the page never settles"})"));
  first = recorder.record();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = masked_session.repair_road(first.error, /*json=*/true);
  out = ::testing::internal::GetCapturedStdout();
  errs = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.outcome.exit_code(), 2);
  ASSERT_EQ(model.request_count(), 1u);
  const std::string report = read(dir / "send.repair.json");
  // Covers the four ways out of the loop: both output streams, the report file and the request
  // sent to the model.
  for (const std::string& text : {out, errs, report, model.requests()[0].body}) {
    EXPECT_EQ(text.find("hunter2-token"), std::string::npos) << text;
  }
  // Stdout carries the error of the fresh retry while the report keeps that of the first
  // recording, so the two checks cover different errors.
  EXPECT_NE(out.find("\"error\": \"login refused for <masked>\""), std::string::npos) << out;
  EXPECT_NE(report.find("not found: [text=<masked>]"), std::string::npos) << report;
}

TEST(RepairReportFile, NameAndTrailingBrace) {
  EXPECT_EQ(trace::repair_report_path(Path("a.trace.jsonl")).str(), "a.repair.json");
  // With no fresh retry the key is left out of the text altogether rather than written as null.
  RepairReportFile f{recorder::RepairReport{{}, recorder::RepairOutcome::not_applicable("x")}, std::nullopt};
  EXPECT_EQ(repair_report_text(f), "{\n  \"attempts\": [],\n  \"outcome\": {\n    \"outcome\": \"not-applicable\",\n    \"reason\": \"x\"\n  }\n}");
}

}  // namespace
}  // namespace vs::commands

namespace vs::commands {
namespace {

TEST(PreparedRecordRoad, PreparesRecordsAndReportsWhyARecordingDidNotStart) {
  test::TempDir dir;
  const std::string spec = dir / "api.flow.yaml";
  ASSERT_TRUE(atomic_write(spec, "name: api\napp: api\nsteps:\n  - Click \"A\"\n  - assert: banner shows B\n").ok());
  std::optional<std::string> seen_value;
  // Takes the recorder's place, so no browser or model is needed. It captures by reference, so
  // seen_value has to outlive each road that may call it.
  recorder::RecordEntry entry = [&](const flow::FlowSpec& s, driver::AppDriver&, const Path& trace,
                                    recorder::Author author, model::ModelClient*,
                                    recorder::RecordingOptions options,
                                    const std::vector<trace::Step>* held) -> Result<recorder::RecordSummary, RecordError> {
    // Read during the recording, because the value from the command line is in the environment
    // only for that time.
    seen_value = env_get("ORDER_ID");
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(author, recorder::Author::Rules);
    EXPECT_EQ(options.word, recorder::RecordingOptions::of(true, false, recorder::RecordingDetail::Low).word);
    recorder::RecordSummary sum;
    sum.trace_path = trace.display();
    sum.steps = s.steps.size();
    return sum;
  };
  ValuesArgs values;
  values.var = {"ORDER_ID=A-17"};
  PreparedRecordRoad road(Path(spec), values, Path(dir / "api.trace.jsonl"), recorder::Author::Rules,
                          recorder::RecordingOptions::of(true, false, recorder::RecordingDetail::Low), entry);
  auto outline = road.outline();
  ASSERT_TRUE(outline.ok()) << outline.error();
  EXPECT_EQ(outline->app, "api");
  // The intent of an assert step is its text without the assert key.
  EXPECT_EQ(outline->intents, (std::vector<std::string>{"Click \"A\"", "banner shows B"}));

  RecordTry passed = road.record();
  ASSERT_EQ(passed.kind, RecordTry::Kind::Passed) << passed.text;
  EXPECT_EQ(passed.summary.steps, 2u);
  EXPECT_EQ(seen_value, std::optional<std::string>("A-17"));
  EXPECT_FALSE(env_get("ORDER_ID"));  // the business data is restored

  {
    // The block limits the unknown provider to this one recording. It makes the recording fail
    // with an Agent error even though the author is Rules.
    test::ScopedEnv provider("VORNSTEAD_AI_PROVIDER", "nobody");
    RecordTry bad_model = road.record();
    ASSERT_EQ(bad_model.kind, RecordTry::Kind::Failed);
    EXPECT_EQ(bad_model.error.kind(), RecordError::Kind::Agent);
  }

  PreparedRecordRoad missing(Path(dir / "none.flow.yaml"), {}, Path(dir / "none.trace.jsonl"),
                             recorder::Author::Auto, {}, entry);
  RecordTry not_started = missing.record();
  // A spec that cannot be read means the recording did not start, so the reason is in text; a
  // Failed result, as above, has it in error.
  EXPECT_EQ(not_started.kind, RecordTry::Kind::NotStarted);
  EXPECT_EQ(not_started.text.rfind("cannot read spec ", 0), 0u) << not_started.text;
  EXPECT_FALSE(missing.outline().ok());
}

}  // namespace
}  // namespace vs::commands
