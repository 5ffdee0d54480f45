// `heal` by re-recording, in process, with a stand-in for the recorder's
// entry that writes one click step per `Click "X"` of the spec into the
// path it is given: healthy and drifted flows, --apply, --json, the
// clarification document, a bad model configuration and the no-model
// warning.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "codec/json.h"
#include "commands/heal.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vs::commands {
namespace {

using recorder::RecordError;
using recorder::RecordSummary;

// Every trace that trace_of builds starts with this one line. Its id and time are fixed, so two
// built traces differ only in their steps and can be compared byte for byte.
constexpr std::string_view kHeader =
    R"({"format":"vornstead-trace","version":1,"trace_id":"7d0f5c8e-2b1a-4c3d-9e8f-0a1b2c3d4e5f","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"save"},"app":{"name":"web","adapter":"web","url":"http://127.0.0.1/"},"env":{"os":"linux","resolution":[1280,720]}})";

// The label goes into the JSON unescaped, so it must hold no quote or backslash. The id is "s000"
// plus n, which keeps its four digits only for n from 1 to 9: click(1, "Send") gives s0001.
std::string click(size_t n, const std::string& label) {
  return R"({"id":"s000)" + std::to_string(n) + R"(","intent":"Click \")" + label +
         R"(\"","action":{"type":"click","params":{}},"selectors":[{"tier":"text_anchor","provenance":"web","payload":{"text":")" +
         label + R"("}}],"sync":{"pre":[],"post":[]},"artifacts":{}})";
}

// Serves both for the trace a test starts from and for what Entry writes, so a test can state the
// expected file as trace_of of its labels.
std::string trace_of(const std::vector<std::string>& labels) {
  std::string t = std::string(kHeader) + "\n";
  for (size_t i = 0; i < labels.size(); ++i) t += click(i + 1, labels[i]) + "\n";
  return t;
}

// The functions it hands out capture this, so an Entry must outlive them and they all share its
// calls and fail.
struct Entry {
  int calls = 0;
  std::optional<RecordError> fail;
  HealRecordEntry fn() {
    return [this](std::shared_ptr<trace::SecretSet>) { return entry(); };
  }
  recorder::RecordEntry entry() {
    return [this](const flow::FlowSpec& spec, driver::AppDriver&, const Path& trace, recorder::Author,
                  model::ModelClient*, recorder::RecordingOptions options,
                  const std::vector<trace::Step>* held) -> Result<RecordSummary, RecordError> {
      EXPECT_EQ(options.word, 0u);
      // The re-recording is held to the trace it heals.
      EXPECT_NE(held, nullptr);
      // Counted before the failure check, so an attempt that fails counts too and 0 means the
      // recorder was never reached.
      ++calls;
      // Returns before the write, so a failed recording leaves nothing at the given path.
      if (fail) return err(*fail);
      std::vector<std::string> labels;
      RecordSummary s;
      for (const auto& step : spec.steps) {
        const std::string intent = step.intent();
        // Drops the 7 characters of `Click "` and the closing quote: `Click "Send"` has 12
        // characters, so substr(7, 4) gives Send. Each step of the spec must have this form.
        labels.push_back(intent.substr(7, intent.size() - 8));
        // The size is read before the push, so the numbers start at 1, as in the "[AUTHOR rules]
        // 1:" line.
        s.routing.push_back({s.routing.size() + 1, intent, recorder::StepAuthoringRoute::Rules, std::nullopt});
      }
      if (!atomic_write(trace.str(), trace_of(labels)).ok()) return err(RecordError::message("write"));
      s.trace_path = trace.display();
      s.steps = labels.size();
      return s;
    };
  }
};

// The spec always says Click "Send"; a test chooses the outcome by the label in the trace it
// writes first, "Send" for a healthy flow and "Save" for a drifted one.
class HealRerecord : public ::testing::Test {
 protected:
  // The provider variable is cleared so that the caller's environment cannot configure a model; a
  // test that wants one sets it afterwards.
  void SetUp() override {
    (void)env_unset("VORNSTEAD_AI_PROVIDER");
    ASSERT_TRUE(atomic_write(spec, "name: save\napp: web\nurl: http://127.0.0.1/\nsteps:\n  - Click \"Send\"\n").ok());
  }
  // Each call replaces out and errs, so they hold the output of the latest run only.
  Outcome heal(HealOptions o = {}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome r = cmd_heal(Path(spec), o, entry.fn());
    out = ::testing::internal::GetCapturedStdout();
    errs = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // The marker tells a file that cannot be read from an empty one.
  std::string read(const std::string& p) { return read_file(p).value_or("<missing>"); }

  // Must stay declared before the three paths, whose initialisers use it.
  test::TempDir dir;
  std::string spec = dir / "save.flow.yaml";
  std::string trace = dir / "save.trace.jsonl";
  std::string proposal = dir / "save.proposed.jsonl";
  Entry entry;
  std::string out, errs;
};

TEST_F(HealRerecord, AHealthyFlow) {
  ASSERT_TRUE(atomic_write(trace, trace_of({"Send"})).ok());
  HealOptions o;
  // Even with apply set, a matching trace leaves no proposal behind.
  o.apply = true;
  Outcome r = heal(o);
  EXPECT_EQ(r.exit_code(), 0) << (r.is_error() ? r.error_text() : "");
  EXPECT_EQ(out, "  [AUTHOR rules] 1: Click \"Send\"\nHEALTHY: save — trace matches the live app\n");
  EXPECT_FALSE(std::filesystem::exists(proposal));
  EXPECT_EQ(read(trace), trace_of({"Send"}));
}

TEST_F(HealRerecord, ADriftedFlowLeavesAProposalForReview) {
  ASSERT_TRUE(atomic_write(trace, trace_of({"Save"})).ok());
  Outcome r = heal();
  EXPECT_EQ(r.exit_code(), 1);
  // The changed step is listed by its recorded intent, "Save", while the author line above it
  // shows the spec's "Send".
  EXPECT_EQ(out, "  [AUTHOR rules] 1: Click \"Send\"\n"
                 "  [CHANGED] s0001 Click \"Save\" (intent, selectors)\n"
                 "REVIEW: " + dir / "save.heal.html" + " (before/after with frames)\n"
                 "PROPOSED: review " + proposal + " then apply it with --apply-proposal\n");
  EXPECT_EQ(read(trace), trace_of({"Save"}));
  EXPECT_EQ(read(proposal), trace_of({"Send"}));
}

TEST_F(HealRerecord, ApplyWithJson) {
  ASSERT_TRUE(atomic_write(trace, trace_of({"Save"})).ok());
  HealOptions o;
  o.apply = true;
  o.json = true;
  Outcome r = heal(o);
  EXPECT_EQ(r.exit_code(), 0);
  // Only the start is compared, because the values that follow depend on the temporary directory.
  EXPECT_EQ(out.rfind("{\n  \"applied\": true,\n  \"report\": {\n    \"changed\": true,\n    \"diff_html\": ", 0), 0u)
      << out;
  EXPECT_EQ(out.find("[AUTHOR"), std::string::npos);
  auto doc = json::parse(out);
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(doc->get("report")->get("proposed_path"));
  EXPECT_EQ(doc->get("report")->get("routing")->as_array().size(), 1u);
  EXPECT_EQ(read(trace), trace_of({"Send"}));
  EXPECT_FALSE(std::filesystem::exists(proposal));
}

TEST_F(HealRerecord, RecordingFailures) {
  ASSERT_TRUE(atomic_write(trace, trace_of({"Save"})).ok());
  model::Clarification c;
  c.step = "Click \"Send\"";
  c.reason = "two buttons match";
  // Stays set for both runs below: without json the clarification is an error, with json it is a
  // document on stdout and exit code 2.
  entry.fail = RecordError::clarify(c);
  Outcome plain = heal();
  ASSERT_TRUE(plain.is_error());
  EXPECT_EQ(plain.error_text().rfind("cannot re-record flow: cannot author step 'Click \"Send\"'", 0), 0u)
      << plain.error_text();

  HealOptions o;
  o.json = true;
  Outcome json = heal(o);
  EXPECT_EQ(json.exit_code(), 2);
  EXPECT_FALSE(json.is_error());
  EXPECT_EQ(out.rfind("{\n  \"needs_clarification\": {", 0), 0u) << out;

  // An ordinary failure remains an error even with json set, and its text comes through without a
  // prefix.
  entry.fail = RecordError::message("the page went away");
  Outcome other = heal(o);
  ASSERT_TRUE(other.is_error());
  EXPECT_EQ(other.error_text(), "the page went away");
  EXPECT_FALSE(std::filesystem::exists(proposal));
}

TEST_F(HealRerecord, BadModelConfigurationEndsBeforeRecording) {
  ASSERT_TRUE(atomic_write(trace, trace_of({"Save"})).ok());
  test::ScopedEnv provider("VORNSTEAD_AI_PROVIDER", "nobody");
  Outcome r = heal();
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error_text().rfind("cannot re-record flow: backend configuration error: ", 0), 0u) << r.error_text();
  // Zero calls shows that the configuration error came before any recording.
  EXPECT_EQ(entry.calls, 0);
}

TEST_F(HealRerecord, PlainStepsWithoutAModelWarnOnce) {
  ASSERT_TRUE(atomic_write(trace, trace_of({"Send"})).ok());
  Outcome r = heal();
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(errs, "WARNING: no authoring model is configured; plain steps will try deterministic grammar fallback\n");
  HealOptions rules;
  rules.author = 1;
  heal(rules);
  // The second run replaced errs, so this shows that the warning is absent once author is set.
  EXPECT_EQ(errs, "");

  // Calls cmd_heal directly because the fixture's heal always passes its own spec.
  auto missing = cmd_heal(Path(dir / "none.flow.yaml"), {}, entry.fn());
  EXPECT_TRUE(missing.is_error());
}

}  // namespace
}  // namespace vs::commands
