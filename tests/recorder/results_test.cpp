/*
 * Pins the exact text and numbers that recording results turn into: packed option words, JSON for
 * summaries and step diagnostics, error messages, and the progress lines shown while steps run.
 * Expected strings are compared in full, with a digit pattern where a line holds elapsed time, so
 * a changed word, space or key order fails here. Masking is checked on both the author lines and
 * the live lines, which take a pointer to a SecretSet. The live test is one sequence on a single
 * LiveSteps, whose output stream builds up from step to step.
 */
#include "recorder/results.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "trace/leak_scan.h"

namespace vs::recorder {
namespace {

TEST(RecordResults, AuthorModesAndOptionsWord) {
  EXPECT_EQ(author_name(Author::Auto), "auto");
  EXPECT_EQ(author_name(Author::Rules), "rules");
  EXPECT_EQ(author_name(Author::Llm), "llm");

  RecordingOptions o = RecordingOptions::of(true, false, RecordingDetail::Off);
  // The three settings share one word: video is bit 0, the cursor highlight is 0x000100, and the
  // detail sits from bit 16 up. Here that gives 0x000001 for video, nothing for the cursor and 2
  // << 16 for Off, so 0x020001.
  EXPECT_EQ(o.word, 0x020001u);
  EXPECT_TRUE(o.video());
  EXPECT_FALSE(o.highlight_cursor());
  // Video is on in this word, yet no frames are recorded, because the detail is Off.
  EXPECT_FALSE(o.records_frames());
  EXPECT_EQ(RecordingOptions{0x000100u}.detail(), RecordingDetail::Full);
  EXPECT_TRUE(RecordingOptions{0x000100u}.highlight_cursor());
  EXPECT_EQ(RecordingOptions{0x010000u}.detail(), RecordingDetail::Low);
  // A detail number with no level of its own reads as Off: 7 here gives the same answer as 2.
  EXPECT_EQ(RecordingOptions{0x070000u}.detail(), RecordingDetail::Off);
}

TEST(RecordResults, SummaryAndDiagnosticsAsJson) {
  EXPECT_EQ(route_name(StepAuthoringRoute::Reused), "reused");
  EXPECT_EQ(route_name(StepAuthoringRoute::Fallback), "fallback");
  EXPECT_EQ(json::write(route_value(StepAuthoringRoute::Llm)), R"("llm")");

  StepAuthoringDiagnostic plain{1, "Click \"Save\"", StepAuthoringRoute::Rules, std::nullopt};
  // Keys come out in alphabetical order, not in the order of the struct's fields, and a missing
  // warning leaves its key out instead of writing null.
  EXPECT_EQ(json::write(diagnostic_value(plain)),
            R"({"intent":"Click \"Save\"","route":"rules","step":1})");
  StepAuthoringDiagnostic warned{2, "Open the report", StepAuthoringRoute::Fallback,
                                 "the model was unavailable"};
  EXPECT_EQ(json::write(diagnostic_value(warned)),
            R"({"intent":"Open the report","route":"fallback","step":2,)"
            R"("warning":"the model was unavailable"})");

  RecordSummary s{"flows/a.trace.jsonl", 3, 1, {plain, warned}};
  // The numbers 3 and 1 land in "steps" and "reused_steps". The routing list has two entries
  // beside a step count of 3, so its length is written independently of that count.
  EXPECT_EQ(json::write(summary_value(s)),
            R"({"reused_steps":1,"routing":[{"intent":"Click \"Save\"","route":"rules",)"
            R"("step":1},{"intent":"Open the report","route":"fallback","step":2,)"
            R"("warning":"the model was unavailable"}],"steps":3,)"
            R"("trace_path":"flows/a.trace.jsonl"})");
}

TEST(RecordResults, ErrorKindsKeepTheirOrderAndTexts) {
  model::Clarification c;
  c.step = "Open the report";
  c.stage = model::ClarifyStage::Model;
  c.reason = "no listed element";
  struct Case {
    RecordError error;
    RecordError::Kind kind;
    int position;
    std::string text;
  };
  // One row for each kind from 0 to 16, in enum order. Errors wrapped from other layers differ in
  // how they read: the rules, agent and plain message rows show their text with no prefix, while
  // the driver row gains "driver error: ". The two lists of apps also differ, since the rules text
  // names windows and the unknown-app text names api.
  const Case cases[] = {
      {RecordError::rules(grammar::no_rules_for_app("api")), RecordError::Kind::Rules, 0,
       "no rules for app 'api' (supported: calc, notepad, web, sap, vision, windows)"},
      {record_error::UnknownApp{"excel"}, RecordError::Kind::UnknownApp, 1,
       "unknown app 'excel' (supports: calc, notepad, web, sap, vision, api)"},
      {record_error::WebNeedsUrl{}, RecordError::Kind::WebNeedsUrl, 2,
       "app 'web' requires a `url:` field in the spec"},
      {record_error::VisionNeedsWindow{}, RecordError::Kind::VisionNeedsWindow, 3,
       "app 'vision' requires a `window:` field in the spec (title of the window to drive)"},
      {record_error::NoPage{"Click \"Go\""}, RecordError::Kind::NoPage, 4,
       "step 'Click \"Go\"' has no page to work on: the flow has no `url:`, so the browser "
       "opened blank. Start with `Go to https://\u2026` (a full address), or set the flow's "
       "`url:`"},
      {record_error::ElementNotFound{"Click Save", "css=#save"}, RecordError::Kind::ElementNotFound,
       5, "element for step 'Click Save' not found: [css=#save]"},
      {RecordError::assertion_failed("Total is 5", "'5'", "found '4'"),
       RecordError::Kind::AssertionFailed, 6,
       "assertion 'Total is 5' does not hold while recording: expected '5', found '4'"},
      {RecordError::driver(driver::DriverError::browser("tab closed")), RecordError::Kind::Driver,
       7, "driver error: browser driver failed: tab closed"},
      {RecordError::step("Upload it", "no file"), RecordError::Kind::Step, 8,
       "step 'Upload it': no file"},
      {record_error::SecretNotSet{"API_TOKEN"}, RecordError::Kind::SecretNotSet, 9,
       "secret ${API_TOKEN} is not set in the environment"},
      {RecordError::message("cannot open url file /x: No such file or directory"),
       RecordError::Kind::Message, 10, "cannot open url file /x: No such file or directory"},
      {record_error::WriteTrace{"/ro/a.trace.jsonl", "Permission denied (os error 13)"},
       RecordError::Kind::WriteTrace, 11,
       "cannot write trace /ro/a.trace.jsonl: Permission denied (os error 13)"},
      {record_error::Serialization{"bad number"}, RecordError::Kind::Serialization, 12,
       "serialization error: bad number"},
      {RecordError::agent(model::AgentError::authoring("Open it", "refused twice")),
       RecordError::Kind::Agent, 13, "authoring failed for step 'Open it': refused twice"},
      {record_error::NoModelForStep{"Open it", "no phrase"}, RecordError::Kind::NoModelForStep, 14,
       "cannot resolve step 'Open it' with rules and no model backend is configured (run "
       "`vornstead config ai` or set VORNSTEAD_AI_PROVIDER / VORNSTEAD_AI_API_KEY to enable "
       "LLM authoring): no phrase"},
      {record_error::NoScene{"sap"}, RecordError::Kind::NoScene, 15,
       "driver cannot describe its scene; LLM authoring is unavailable for app 'sap'"},
      {RecordError::clarify(c), RecordError::Kind::Clarify, 16,
       "cannot author step 'Open the report' (model could not ground): no listed element "
       "\u2014 a structured clarification payload with the live-screen inventory is available "
       "via `record --json` or the MCP record tool"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.error.kind(), k.kind) << k.text;
    // Fixes the numeric value as well as the name, so a kind inserted in the middle shifts the
    // ones after it and fails here. New kinds keep the existing numbers only when added at the
    // end.
    EXPECT_EQ(static_cast<int>(k.error.kind()), k.position) << k.text;
    EXPECT_EQ(k.error.display(), k.text);
  }
}

TEST(RecordResults, AuthorLinesAreMasked) {
  trace::SecretSet secrets;
  secrets.add("hunter22");
  StepAuthoringDiagnostic d{3, "Type \"hunter22\" into \"Password\"", StepAuthoringRoute::Llm,
                            "typed hunter22 although the field refused it"};
  // Masking replaces just the secret's characters; the quotes that surround it in the intent stay.
  EXPECT_EQ(author_line(d, &secrets), "  [AUTHOR llm] 3: Type \"<masked>\" into \"Password\"");
  EXPECT_EQ(author_warning_line(d, &secrets),
            "WARNING: step 3: typed <masked> although the field refused it");
  d.warning.reset();
  EXPECT_EQ(author_warning_line(d, nullptr), std::nullopt);
  // With a null secret set the line is still built, but its text is left as it was given.
  EXPECT_EQ(author_line(d, nullptr), "  [AUTHOR llm] 3: Type \"hunter22\" into \"Password\"");
}

TEST(RecordResults, LiveLinesCountFinishedStepsAndMaskSecrets) {
  trace::SecretSet secrets;
  secrets.add("s3cretpw");
  std::ostringstream out;
  LiveSteps live(true, &secrets, out);
  EXPECT_EQ(live.finish("PASS"), std::nullopt);  // nothing under way
  // Starting again before finish replaces the step under way. This one gets no line in the stream
  // and is not part of the final count.
  live.start("dropped without a line", 1);
  live.start("Type \"s3cretpw\"", 1);
  live.recorded_step();
  auto first = live.finish("PASS");
  ASSERT_TRUE(first);
  // The second argument of start is the number of the first trace step, so 1 becomes s0001. The
  // time is matched as digits because it changes from run to run.
  EXPECT_TRUE(std::regex_match(*first, std::regex(R"(  \[PASS\] s0001 Type "<masked>" \(\d+ ms\))")))
      << *first;
  // A step that became two trace steps names both, as the trace does.
  live.start("Replace the \"Name\" field with Ann", 2);
  // Each call extends the id range: starting at 2 with two recorded steps ends at 2 + 2 - 1 = 3,
  // hence s0002-s0003.
  live.recorded_step();
  live.recorded_step();
  auto replaced = live.finish("PASS");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(std::regex_match(*replaced, std::regex(R"(  \[PASS\] s0002-s0003 Replace the "Name" field with Ann \(\d+ ms\))")))
      << *replaced;
  // A failed step is named by the trace step it would have recorded.
  live.start("Click \"Save\"", 4);
  auto second = live.finish("FAIL");
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::regex_match(*second, std::regex(R"(  \[FAIL\] s0004 Click "Save" \(\d+ ms\))")));
  // The stream holds the returned lines, each with a newline added. The finish call with nothing
  // under way and the dropped step left no trace in it.
  EXPECT_EQ(out.str(), *first + "\n" + *replaced + "\n" + *second + "\n");
  // The failed step counts as finished too: two PASS lines and one FAIL line make 3.
  EXPECT_EQ(live.finished(), 3u);

  std::ostringstream quiet;
  LiveSteps off(false, nullptr, quiet);
  off.start("x", 1);
  // Turning live output off silences the stream only; finish still returns the line to its caller.
  EXPECT_TRUE(off.finish("PASS"));
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace vs::recorder
