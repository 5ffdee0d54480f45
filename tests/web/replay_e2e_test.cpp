// End to end: hand-written traces replayed by the replay engine through a
// WebAppDriver against the example profile page in headless Chromium. The
// engine knows the driver only as an AppDriver.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "base/fs.h"
#include "evidence/recorder.h"
#include "live_page.h"
#include "replay/engine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vs::web {
namespace {

using testing::css;
using testing::failure;

const std::string kExamples = std::string(VS_FIXTURES) + "/../../examples/";

// Serves the example's pages (examples/login) on loopback.
testing::FixtureServer example_pages() {
  return testing::FixtureServer([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/login.html") return std::nullopt;
    auto page = read_file(kExamples + "login/login.html");
    return test::Reply::make(200, page ? *page : "missing example page", {}, "text/html");
  });
}

// The trace of the example flow, with the Save button's first rung pointing
// at an id the page no longer has, so that the click is found by its text.
std::string trace_text(const std::string& url) {
  return R"({"format":"vornstead-trace","version":1,"trace_id":"0b6c2f1e-8d4a-4f0e-9c57-3e2a1d9b7c64","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"profile"},"app":{"name":"web","adapter":"web","url":")" +
         url + R"("},"env":{"os":"linux","resolution":[1280,720]}}
{"id":"s0001","intent":"Type alice into Username","action":{"type":"type_text","params":{"text":"alice"}},"selectors":[{"tier":"a11y","provenance":"web","confidence":1.0,"payload":{"name":"Username","role":"textbox"}}],"sync":{"pre":[{"kind":"element_exists","timeout_ms":5000}],"post":[]},"artifacts":{}}
{"id":"s0002","intent":"Click Save","action":{"type":"click","params":{}},"selectors":[{"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#save-profile"}},{"tier":"text_anchor","provenance":"web","confidence":0.8,"payload":{"text":"Save"}}],"sync":{"pre":[{"kind":"element_exists","timeout_ms":5000}],"post":[]},"artifacts":{}}
{"id":"s0003","intent":"Check the page shows Saved alice","action":{"type":"assert","params":{"kind":"element_state","expect":{"value_contains":"Saved alice","timeout_ms":5000},"selector_ref":0}},"selectors":[{"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#banner"}}],"sync":{"pre":[],"post":[]},"artifacts":{}}
)";
}

TEST(ReplayEndToEnd, TypesClicksAndReadsWithAFallbackRungMarkedDegraded) {
  auto pages = example_pages();
  test::TempDir dir;
  const std::string trace = dir / "profile.trace.jsonl";
  ASSERT_TRUE(atomic_write(trace, trace_text(pages.url("/login.html"))).ok());
  auto d = testing::new_driver();
  ASSERT_TRUE(d);

  // Recording on: every step also takes screenshots and masks password
  // fields through the driver.
  const driver::RunContext context;
  auto r = replay::run_trace(replay::RunRequest{.trace_path = Path(trace), .driver = *d, .context = context});
  ASSERT_TRUE(r.ok()) << r.error().text();
  const report::RunReport& report = r->report;
  ASSERT_EQ(report.steps.size(), 3u);
  for (const auto& step : report.steps)
    EXPECT_EQ(step.status, report::StepStatus::Passed) << step.id << ": " << step.detail.value_or("");
  EXPECT_TRUE(report.passed);

  EXPECT_EQ(report.steps[0].selector_tier, std::optional<std::string>("a11y"));
  EXPECT_FALSE(report.steps[0].degraded);
  // The first rung of Save is gone; the text rung found it.
  EXPECT_EQ(report.steps[1].selector_tier, std::optional<std::string>("text_anchor"));
  EXPECT_TRUE(report.steps[1].degraded);
  EXPECT_TRUE(report.degraded);

  EXPECT_EQ(d->read_text(css("#banner")).value_or(""), "Saved alice");
  EXPECT_EQ(d->read_text(css("#username")).value_or(""), "alice");
}

TEST(ReplayEndToEnd, TheBundledExampleTracePasses) {
  auto pages = example_pages();
  test::TempDir dir;
  auto text = read_file(kExamples + "login.trace.jsonl");
  ASSERT_TRUE(text.ok()) << text.error();
  const std::string trace = dir / "login.trace.jsonl";
  ASSERT_TRUE(atomic_write(trace, *text).ok());
  // The trace names its page through the business-data value LOGIN_URL.
  std::string base = pages.url("/");
  base.pop_back();
  test::ScopedEnv url("LOGIN_URL", base);
  auto d = testing::new_driver();
  ASSERT_TRUE(d);

  evidence::RecordingOptions quiet;
  quiet.detail = evidence::RecordingDetail::Off;
  const driver::RunContext context;
  auto r = replay::run_trace(
      replay::RunRequest{.trace_path = Path(trace), .driver = *d, .context = context, .recording = quiet});
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (const auto& step : r->report.steps)
    EXPECT_EQ(step.status, report::StepStatus::Passed) << step.id << ": " << step.detail.value_or("");
  EXPECT_TRUE(r->report.passed);
  EXPECT_FALSE(r->report.degraded);
  // The trace's `${LOGIN_URL}` value joined this run's own set.
  EXPECT_TRUE(context.secrets->contains(base));
}

}  // namespace
}  // namespace vs::web
