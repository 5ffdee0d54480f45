// The JSON form of run reports: result.json bytes, reading rules, the fixed
// one-step reports and the generic value.
#include <gtest/gtest.h>

#include "codec/json.h"
#include "report/report.h"
#include "report_fixtures.h"
#include "trace/leak_scan.h"

namespace vs::report {
namespace {

using testing::fixture;
using testing::invoice_report;
using testing::no_secrets;
using testing::trace_step;

// Checks the JSON form of reports and steps in both directions, then the constructors that fill
// them. to_json gives compact text and to_json_pretty the indented text of result.json, both in a
// fixed key order, while to_value gives a generic value whose keys come out sorted.
// from_json_text, from_json_bytes and from_value read these forms back, and the round trips
// compare whole reports for equality. Golden files pin the exact bytes, so changing a key's name,
// place or omission rule breaks them.
TEST(ResultJson, SkippedFlowMatchesTheGoldenFile) {
  EXPECT_EQ(RunReport::skipped("checkout", "no trace recorded", no_secrets()).to_json_pretty(),
            fixture("skipped_result.json"));
}

// Beyond the skipped report, this one has a degraded flag, a selector tier, a recording and a
// detail with quotes, a line break and a non-ASCII letter.
TEST(ResultJson, FullReportWithRecordingMatchesTheGoldenFile) {
  EXPECT_EQ(invoice_report().to_json_pretty(), fixture("full_result.json"));
}

// Absent detail and selector_tier and a false degraded are left out, but a zero started_ms is
// still written. When present, detail stands between status and started_ms, and the other two come
// last.
TEST(ResultJson, StepKeysFollowTheOmissionRules) {
  StepResult plain = StepResult::passed(trace_step("s0001", "x"), 0, 5);
  EXPECT_EQ(plain.to_json(),
            R"({"id":"s0001","intent":"x","status":"passed","started_ms":0,"duration_ms":5})");
  StepResult full = StepResult::failed(trace_step("s0002", "y"), 7, 8, "boom", no_secrets());
  full.selector_tier = "native_id";
  full.degraded = true;
  EXPECT_EQ(full.to_json(),
            R"({"id":"s0002","intent":"y","status":"failed","detail":"boom","started_ms":7,)"
            R"("duration_ms":8,"selector_tier":"native_id","degraded":true})");
}

// A default report is not passed. Its empty steps and zero duration are written, because a reader
// treats a missing steps key as an error; the text ends without a line break.
TEST(ResultJson, EmptyStepListIsWrittenAsEmptyArray) {
  RunReport r;
  r.name = "n";
  r.trace_id = "t";
  EXPECT_EQ(r.to_json_pretty(),
            "{\n  \"name\": \"n\",\n  \"trace_id\": \"t\",\n  \"passed\": false,\n"
            "  \"steps\": [],\n  \"duration_ms\": 0\n}");
}

// The step-by-step writer must give the same bytes as the plain one, including for an empty step
// list and for strings that need escaping.
TEST(ResultJson, WrittenStepByStepItIsTheSameTextAndKeepsItsSteps) {
  RunReport empty;
  empty.name = "n";
  empty.trace_id = "t";
  const RunReport reports[] = {
      invoice_report(),
      empty,
      RunReport::skipped("checkout", "no trace recorded", no_secrets()),
      RunReport::errored("a/\xC3\xA9", "line one\nline two\t\"q\" \\", no_secrets()),
  };
  for (const RunReport& r : reports) {
    // The writer runs on a non-const copy, and comparing the copy's compact text afterwards shows
    // that its steps are still in place.
    RunReport copy = r;
    EXPECT_EQ(copy.to_json_pretty_by_step(), r.to_json_pretty()) << r.name;
    EXPECT_EQ(copy.to_json(), r.to_json()) << r.name;
  }
}

// The slash and the two UTF-8 bytes of the accented letter go out as they are. Tab has a short
// escape, while ESC becomes a four-digit one in lower-case hex.
TEST(ResultJson, StringsEscapeOnlyQuotesBackslashesAndControls) {
  RunReport r = RunReport::errored("a/\xC3\xA9", "tab\there \\ \"q\" \x1b", no_secrets());
  EXPECT_EQ(r.to_json(),
            "{\"name\":\"a/\xC3\xA9\",\"trace_id\":\"errored\",\"passed\":false,\"steps\":["
            "{\"id\":\"s0001\",\"intent\":\"flow errored\",\"status\":\"errored\","
            "\"detail\":\"tab\\there \\\\ \\\"q\\\" \\u001b\",\"started_ms\":0,\"duration_ms\":0}"
            "],\"duration_ms\":0}");
}

TEST(ResultJson, GenericValueSortsKeys) {
  const std::string text = json::write(invoice_report().to_value());
  // Report keys in byte order, then step keys in byte order.
  EXPECT_EQ(text.rfind("{\"degraded\":true,\"duration_ms\":1600,\"name\":", 0), 0u) << text;
  EXPECT_NE(text.find("{\"degraded\":true,\"detail\":\"expected"), std::string::npos);
  // invoice_report sets neither dir nor format, so these come from defaults and are still part of
  // the value.
  EXPECT_NE(text.find("\"passed\":false,\"recording\":{\"dir\":\"recording\",\"format\":"),
            std::string::npos);
  // Here started_ms directly follows intent, which shows that the absent selector_tier is omitted
  // from the generic value too and not stored as null.
  EXPECT_NE(text.find("\"id\":\"s0001\",\"intent\":\"open the invoice list\",\"started_ms\":12,"
                      "\"status\":\"passed\"}"),
            std::string::npos);
  // In byte order trace_id sorts after steps, so it must end the text.
  const std::string tail = "\"trace_id\":\"3f2a9c1e-7d41-4b8e-9a55-0c6e2d1b7f30\"}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto back = RunReport::from_value(invoice_report().to_value());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, invoice_report());
}

// The text check catches lost or reordered keys, and the equality check catches fields that the
// text might not show. The agent report has an empty detail, which must come back as empty and not
// as absent.
TEST(ResultJson, CompactTextRoundTripsByteForByte) {
  for (const RunReport& r :
       {invoice_report(), RunReport::skipped("f", "why", no_secrets()), RunReport::agent("a", "", 3, no_secrets())}) {
    const std::string text = r.to_json();
    auto back = RunReport::from_json_bytes(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->to_json(), text);
    EXPECT_EQ(*back, r);
  }
  // The same reader accepts the indented form, so the whitespace in result.json does not matter.
  auto pretty = RunReport::from_json_text(fixture("full_result.json"));
  ASSERT_TRUE(pretty.ok()) << pretty.error();
  EXPECT_EQ(*pretty, invoice_report());
}

struct ResultReadCase {
  const char* text;
  const char* error;  // empty: reads
};

TEST(ResultJson, ReadingRules) {
  // Error columns count from 1 and point at the last character read. A missing field is reported
  // at the closing brace of its object: column 91 for the step, 57 for the report. A repeated key
  // is reported at its own closing quote, column 18, before its value is read. An unknown status
  // points at the end of the value, and trailing text at its first non-blank character, column 70.
  const ResultReadCase cases[] = {
      // Defaults for absent optional keys; null reads as absent.
      {R"({"name":"n","trace_id":"t","passed":true,"steps":[{"id":"a","intent":"i",)"
       R"("status":"passed","duration_ms":1,"detail":null,"selector_tier":null}],)"
       R"("duration_ms":1,"recording":null})",
       ""},
      // Unknown keys are ignored at every level.
      {R"({"x":1,"name":"n","trace_id":"t","passed":true,"steps":[{"id":"a","intent":"i",)"
       R"("status":"skipped","duration_ms":0,"y":[1]}],"duration_ms":1})",
       ""},
      {R"({"name":"n","trace_id":"t","passed":true,"steps":[{"id":"a","intent":"i",)"
       R"("status":"passed"}],"duration_ms":1})",
       "missing field `duration_ms` at line 1 column 91"},
      {R"({"name":"n","trace_id":"t","passed":true,"duration_ms":1})",
       "missing field `steps` at line 1 column 57"},
      {R"({"name":"n","name":"m","trace_id":"t","passed":true,"steps":[],"duration_ms":1})",
       "duplicate field `name` at line 1 column 18"},
      {R"({"name":"n","trace_id":"t","passed":true,"steps":[{"id":"a","intent":"i",)"
       R"("status":"passing","duration_ms":1}],"duration_ms":1})",
       "unknown variant `passing`, expected one of `passed`, `failed`, `skipped`, `errored` at "
       "line 1 column 91"},
      {R"({"name":"n","trace_id":"t","passed":true,"steps":[],"duration_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 68"},
      {R"({"name":"n","trace_id":"t","passed":true,"steps":[],"duration_ms":1} x)",
       "trailing characters at line 1 column 70"},
  };
  for (const ResultReadCase& c : cases) {
    auto r = RunReport::from_json_text(c.text);
    // An empty error string marks a text that must be read successfully; otherwise the message has
    // to match in full, position included.
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.text << "\n" << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Rewriting the report shows what reading kept: nulls and unknown keys are gone, and the absent
// started_ms now appears as its default of 0.
TEST(ResultJson, ReadDefaultsAndDroppedExtras) {
  auto r = RunReport::from_json_text(
      R"({"name":"n","trace_id":"t","passed":true,"extra":{"k":1},"steps":[{"id":"a",)"
      R"("intent":"i","status":"passed","duration_ms":4,"detail":null,"more":true}],)"
      R"("duration_ms":9,"recording":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->degraded);
  EXPECT_FALSE(r->recording.has_value());
  ASSERT_EQ(r->steps.size(), 1u);
  EXPECT_EQ(r->steps[0].started_ms, 0u);
  EXPECT_FALSE(r->steps[0].detail.has_value());
  EXPECT_FALSE(r->steps[0].selector_tier.has_value());
  EXPECT_EQ(r->to_json(),
            R"({"name":"n","trace_id":"t","passed":true,"steps":[{"id":"a","intent":"i",)"
            R"("status":"passed","started_ms":0,"duration_ms":4}],"duration_ms":9})");
}

// A skipped flow counts as passed, so it does not turn a run into a failure, while an errored one
// does not.
TEST(FixedReports, TheirFieldsFollowTheTable) {
  struct Case {
    RunReport report;
    std::string trace_id;
    bool passed;
    std::string intent;
    StepStatus status;
    std::optional<std::string> detail;
    uint64_t duration;
  };
  // For agent reports the presence of a detail decides the outcome, not its text: without one the
  // step passes, and an empty string already makes it fail.
  const Case cases[] = {
      {RunReport::skipped("f", "blocked by s1", no_secrets()), "skipped", true, "flow skipped",
       StepStatus::Skipped, "blocked by s1", 0},
      {RunReport::errored("f", "cannot load", no_secrets()), "errored", false, "flow errored",
       StepStatus::Errored, "cannot load", 0},
      {RunReport::agent("f", std::nullopt, 750, no_secrets()), "agent", true, "agent cassette replayed",
       StepStatus::Passed, std::nullopt, 750},
      {RunReport::agent("f", "", 20, no_secrets()), "agent", false, "agent cassette replayed",
       StepStatus::Failed, "", 20},
  };
  for (const Case& c : cases) {
    const RunReport& r = c.report;
    // Adds the report's JSON to failure messages in this pass, so the failing table row can be
    // recognised.
    SCOPED_TRACE(r.to_json());
    EXPECT_EQ(r.name, "f");
    EXPECT_EQ(r.trace_id, c.trace_id);
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_FALSE(r.degraded);
    EXPECT_FALSE(r.recording.has_value());
    EXPECT_EQ(r.duration_ms, c.duration);
    ASSERT_EQ(r.steps.size(), 1u);
    // The single step starts at 0 and lasts as long as the whole report, so 750 ms appears in both
    // places.
    const StepResult& s = r.steps[0];
    EXPECT_EQ(s.id, "s0001");
    EXPECT_EQ(s.intent, c.intent);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.started_ms, 0u);
    EXPECT_EQ(s.duration_ms, c.duration);
    EXPECT_FALSE(s.selector_tier.has_value());
    EXPECT_FALSE(s.degraded);
  }
}

// skipped supplies its own reason text, while skipped_with_reason takes the id, intent and reason
// directly and so accepts an id such as s0008.2 without a trace step. For failed, the second
// number is a duration and not an end time: 100 and 250 are stored unchanged.
TEST(StepResults, ConstructorsCopyTheStepAndSetTheirTimes) {
  const trace::Step step = trace_step("s0007", "save the form");
  const StepResult skipped = StepResult::skipped(step);
  EXPECT_EQ(skipped.status, StepStatus::Skipped);
  EXPECT_EQ(skipped.detail, std::optional<std::string>("previous step failed"));
  EXPECT_EQ(skipped.id, "s0007");
  const StepResult guard = StepResult::skipped_with_reason("s0008.2", "again", "`when: x` did not hold", no_secrets());
  EXPECT_EQ(guard.id, "s0008.2");
  // Both times are unsigned, so a sum of zero checks the two together.
  EXPECT_EQ(guard.started_ms + guard.duration_ms, 0u);
  const StepResult failed = StepResult::failed(step, 100, 250, "nope", no_secrets());
  EXPECT_EQ(failed.started_ms, 100u);
  EXPECT_EQ(failed.duration_ms, 250u);
  EXPECT_FALSE(failed.selector_tier.has_value());
  EXPECT_EQ(status_name(StepStatus::Errored), "errored");
}

// to_json takes no secret set, so these constructors mask the text as they store it. The stored
// mask has plain angle brackets; escaping is left to the XML writer.
TEST(StepResults, ResolvedSecretValuesAreMaskedInFailureTexts) {
  trace::SecretSet secrets;  // the run\'s set
  secrets.add("tr0ub4dor-report-json");
  const StepResult s = StepResult::failed(trace_step("s0001", "log in"), 0, 1,
                                          "field shows 'tr0ub4dor-report-json'", secrets);
  EXPECT_EQ(s.detail, std::optional<std::string>("field shows '<masked>'"));
  const RunReport e = RunReport::errored("f", "password tr0ub4dor-report-json rejected", secrets);
  EXPECT_EQ(e.steps[0].detail, std::optional<std::string>("password <masked> rejected"));
}

}  // namespace
}  // namespace vs::report
