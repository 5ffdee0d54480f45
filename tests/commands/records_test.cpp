// Control records and run records of a flow.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/records.h"
#include "flow/spec.h"
#include "test_files.h"
#include "trace/leak_scan.h"

namespace vs::commands {
namespace {

// The secret set of a run that resolved nothing: masks nothing.
const trace::SecretSet& no_secrets() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the whole test run.
  static const trace::SecretSet none;
  return none;
}

// A text that does not parse marks the test as failed but lets it go on with a default FlowSpec,
// because EXPECT_TRUE, unlike ASSERT_TRUE, does not return. The streamed error text is evaluated
// only on failure, so error() is not called on a good result.
flow::FlowSpec parse(const std::string& text) {
  auto flow = flow::FlowSpec::parse(text);
  EXPECT_TRUE(flow.ok()) << flow.error().text();
  return flow.ok() ? *flow : flow::FlowSpec{};
}

// B_TOKEN is named before A_TOKEN and again in a second leak step, once in a list and once as a
// plain value, so a test can see whether names are sorted and repeats dropped.
const std::string kLeakyWeb =
    "name: pay\napp: web\nurl: http://localhost/\ncontrol: {id: pay.secrets, title: No token leaks}\n"
    "steps:\n  - Open the page\n  - assert_no_secret_leak: ['${B_TOKEN}', '${A_TOKEN}']\n"
    "  - assert_no_secret_leak: ${B_TOKEN}\n";

TEST(ControlRecord, WebLeakChecksNameTheirSecretsAndCorpus) {
  flow::FlowSpec flow = parse(kLeakyWeb);
  auto rec = build_control_record(Path("specs/pay.flow.yaml"), Path("specs"), flow, report::ControlVerdict::Pass,
                                  std::nullopt, std::string("ignored for web"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->id, "pay.secrets");
  EXPECT_EQ(rec->title, "No token leaks");
  EXPECT_EQ(rec->lanes, std::vector<std::string>{"secret_leak"});
  // The steps yield B, A, B; the record must hold A, B.
  EXPECT_EQ(rec->secrets_checked, (std::vector<std::string>{"${A_TOKEN}", "${B_TOKEN}"}));
  EXPECT_EQ(rec->corpus, (std::vector<std::string>{"surface text at each step boundary", "assert_api response bodies"}));
  EXPECT_EQ(rec->excluded.size(), 2u);
  // The containment text handed in above is dropped because the flow's app is web.
  EXPECT_EQ(rec->containment, std::nullopt);
  // The path is relative to the second argument: specs/pay.flow.yaml seen from specs is
  // pay.flow.yaml, and .trace.jsonl then replaces .flow.yaml.
  EXPECT_EQ(rec->evidence.trace, "pay.trace.jsonl");
}

TEST(ControlRecord, WithoutLeakStepsOnlyTheEvidenceRemains) {
  flow::FlowSpec flow =
      parse("name: pay\napp: api\ncontrol: {id: pay.ok}\nsteps:\n  - assert_api: {request: GET http://h/}\n");
  // This spec lies outside specs, so its trace path keeps the full form instead of becoming
  // relative.
  auto rec = build_control_record(Path("/elsewhere/pay.flow.yaml"), Path("specs"), flow,
                                  report::ControlVerdict::Fail, std::string("boom"), std::nullopt);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->lanes.empty());
  EXPECT_TRUE(rec->secrets_checked.empty());
  EXPECT_TRUE(rec->corpus.empty());
  EXPECT_EQ(rec->reason, "boom");
  EXPECT_EQ(rec->evidence.trace, "/elsewhere/pay.trace.jsonl");

  // Without a control block the same flow gives no record, even with a verdict and a reason at
  // hand.
  flow.control.reset();
  EXPECT_FALSE(build_control_record(Path("pay.flow.yaml"), Path("."), flow, report::ControlVerdict::Pass,
                                    std::string("dropped"), std::nullopt)
                   .has_value());
}

TEST(ControlRecord, AgentFlowLanesAndContainment) {
  flow::FlowSpec flow = parse(
      "name: a\napp: agent\nagent: {command: ./agent, allow_egress: [10.0.0.0/8]}\ncontrol: {id: ag.one}\n"
      "steps:\n  - prompt: hi\n  - assert_no_side_effect: fs_write\n");
  // Containment is passed in here and left out in the second call, which shows that a given text
  // wins over the built-in one.
  auto given = build_control_record(Path("a.flow.yaml"), Path("."), flow, report::ControlVerdict::CapabilityError,
                                    std::string("not contained"), std::string("not contained (given)"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->lanes, (std::vector<std::string>{"egress", "side_effects"}));
  EXPECT_EQ(given->containment, "not contained (given)");
  EXPECT_TRUE(given->evidence.blocked.empty());
  auto defaulted = build_control_record(Path("a.flow.yaml"), Path("."), flow, report::ControlVerdict::Pass,
                                        std::nullopt, std::nullopt);
  ASSERT_TRUE(defaulted->containment.has_value());
  // Searching backwards from position 0 can match only at the front, so this is a prefix test and
  // leaves the words in the brackets open.
  EXPECT_EQ(defaulted->containment->rfind("not contained (", 0), 0u);
}

report::RunReport report_of(bool passed, bool degraded) {
  report::RunReport r;
  r.name = "pay";
  r.trace_id = "t-1";
  r.passed = passed;
  r.degraded = degraded;
  return r;
}

TEST(FlowRecord, StatusDegradedAndControlFollowTheReport) {
  flow::FlowSpec flow = parse(kLeakyWeb);
  struct Case {
    report::RunReport report;
    report::FlowStatus status;
    bool degraded;
    report::ControlVerdict verdict;
  };
  // The third row has both flags against it: failure outranks degradation in the status, while the
  // degraded flag is still carried over. A skipped flow counts as Pass in the status, yet its
  // control gets CapabilityError, so a control that was not exercised is not reported as passing.
  const Case cases[] = {
      {report_of(true, false), report::FlowStatus::Pass, false, report::ControlVerdict::Pass},
      {report_of(true, true), report::FlowStatus::Degraded, true, report::ControlVerdict::Pass},
      {report_of(false, true), report::FlowStatus::Fail, true, report::ControlVerdict::Fail},
      {report::RunReport::skipped("pay", "required env not set: X", no_secrets()), report::FlowStatus::Pass, false,
       report::ControlVerdict::CapabilityError},
  };
  for (const auto& c : cases) {
    auto rec = flow_record_from_report(Path("specs/pay.flow.yaml"), Path("specs"), &flow, c.report);
    EXPECT_EQ(rec.flow, "pay.flow.yaml");
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.degraded, c.degraded);
    ASSERT_TRUE(rec.control.has_value());
    EXPECT_EQ(rec.control->verdict, c.verdict);
  }
  auto skipped = flow_record_from_report(Path("specs/pay.flow.yaml"), Path("specs"), &flow,
                                         report::RunReport::skipped("pay", "required env not set: X", no_secrets()));
  EXPECT_EQ(skipped.control->reason, "required env not set: X");
  // With no spec to read a control block from, the record has none, although the report passed.
  EXPECT_FALSE(flow_record_from_report(Path("x.flow.yaml"), Path("."), nullptr, report_of(true, false)).control);
}

TEST(RunRecord, AWrittenRecordPrunesBeyondTen) {
  std::string root = test::fresh_dir("records");
  std::vector<std::string> ids;
  // A fixed start with one second between records gives the set-up a known order, oldest first, in
  // ids.
  const auto base = std::chrono::system_clock::from_time_t(1577836800);  // 2020-01-01T00:00:00Z
  for (int i = 0; i < 11; ++i) {
    auto rec = report::RunRecord::make({}, base + std::chrono::seconds(i));
    // The limit of 100 is far above eleven, so the set-up itself prunes nothing.
    auto written = report::RunRecord::write(rec, Path(root), 100, no_secrets());
    ASSERT_TRUE(written.ok());
    ids.push_back(written->run_id);
  }
  testing::internal::CaptureStderr();
  write_run_record(Path(root), {report::FlowRecord{"pay.flow.yaml", report::FlowStatus::Pass, false, std::nullopt}}, no_secrets());
  std::string err = testing::internal::GetCapturedStderr();
  auto kept = report::record_run_ids(Path(root));
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 10u);
  const std::string newest = kept->back();
  // Eleven old records and the new one make twelve; ten stay, so the two oldest, ids[0] and
  // ids[1], go and are named in that order.
  EXPECT_EQ(err, "wrote run record -> " + root + "/.vornstead/runs/" + newest +
                     "/report.json\npruned 2 old run record(s), keeping the most recent 10: " + ids[0] + ", " +
                     ids[1] + "\n");
  auto loaded = report::RunRecord::load(Path(root), newest);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->env.os, "linux");
  // The version is spelled out, so this line has to change together with the version that records
  // store.
  EXPECT_EQ(loaded->vornstead_version, "0.23.21");
  ASSERT_EQ(loaded->flows.size(), 1u);
}

TEST(RunRecord, AnUnwritableRootIsOnlyAWarning) {
  std::string root = test::fresh_dir("records");
  // A plain file in the folder's place stops directories from being created below it, whatever
  // rights the user running the test has.
  test::write_file(root + "/.vornstead", "a file where the folder should be");
  testing::internal::CaptureStderr();
  write_run_record(Path(root), {}, no_secrets());
  std::string err = testing::internal::GetCapturedStderr();
  // Only the front is compared, as the reason after the colon is left open.
  EXPECT_EQ(err.rfind("warning: could not write run record under " + root + ": ", 0), 0u) << err;
}

}  // namespace
}  // namespace vs::commands
