// End to end: hand-written traces replayed by the replay engine through a
// WebAppDriver against the example profile page, and a chain of linked
// pages, in headless Chromium. The engine knows the driver only as an
// AppDriver.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "support/fixtures.h"
#include "base/fs.h"
#include "evidence/image.h"
#include "evidence/frame_recorder.h"
#include "live_page.h"
#include "replay/engine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "wait_watch.h"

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

// A browser that dies while a step's assertion waits ends the wait at once
// with the browser's error, not with the text the page showed before it
// died, after the whole budget of the check. A check that waited its budget
// out would end it at least that budget, less the second before the kill,
// after the kill; the run ends long before.
TEST(ReplayEndToEnd, ABrowserKilledDuringAnAssertionFailsTheStepAtOnce) {
  auto pages = example_pages();
  test::TempDir dir;
  const std::string trace = dir / "dies.trace.jsonl";
  std::string text = trace_text(pages.url("/login.html"));
  text = text.substr(0, text.find("{\"id\":\"s0003\""));
  text += R"({"id":"s0003","intent":"Check the page shows NEVERSHOWN","action":{"type":"assert","params":{"kind":"element_state","expect":{"scope":"surface","value_contains":"NEVERSHOWN","timeout_ms":60000}}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}}
)";
  ASSERT_TRUE(atomic_write(trace, text).ok());
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  const pid_t browser = *d->browser().pid();

  // A second after the click, while the assertion polls the page's text.
  std::thread killer;
  std::chrono::steady_clock::time_point killed;
  auto progress = [&](const report::StepResult& step) {
    if (step.id != "s0002") return;
    killer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      killed = std::chrono::steady_clock::now();
      ::kill(browser, SIGKILL);
    });
  };
  evidence::RecordingOptions quiet;
  quiet.detail = evidence::RecordingDetail::Off;
  const driver::RunContext context;
  auto r = replay::run_trace(replay::RunRequest{
      .trace_path = Path(trace), .driver = *d, .context = context, .recording = quiet, .progress = progress});
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(killer.joinable());
  killer.join();

  std::string detail;
  if (r.ok()) {
    ASSERT_EQ(r->report.steps.size(), 3u);
    EXPECT_EQ(r->report.steps[0].status, report::StepStatus::Passed);
    EXPECT_EQ(r->report.steps[2].status, report::StepStatus::Failed);
    detail = r->report.steps[2].detail.value_or("");
  } else {
    detail = r.error().text();
  }
  EXPECT_NE(detail.find("reading page text: Unable to make method calls because underlying connection is closed"),
            std::string::npos)
      << detail;
  EXPECT_EQ(detail.find("Saved alice"), std::string::npos) << detail;
  EXPECT_LT(ended - killed, std::chrono::seconds(30)) << "the check waited out its 60 s budget";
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

// A chain of pages: page k links to page k + 1 (the link's id names the
// page it leads to, so it is found only on its own page), and each page is
// served after a pause of 0 to 70 ms, so that across the chain the new
// document commits at different moments of a screenshot being rendered.
// Every page shows a filled password field on a magenta ground, each at
// another place than the page before: a frame with the masks of another
// page than its own has magenta pixels. The last page has a button that
// writes a text.
constexpr int kHops = 16;

testing::FixtureServer chained_pages() {
  return testing::FixtureServer([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    int k = 0;
    if (std::sscanf(req.target.c_str(), "/hop%d.html", &k) != 1 || k < 0 || k > kHops) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (k % 8)));
    const std::string field = "<input type=password value=hunter2 style='position:absolute;left:100px;top:" +
                              std::to_string(200 + 80 * (k % 4)) +
                              "px;width:300px;height:60px;border:0;padding:0;margin:0;background:#ff00ff;"
                              "color:#ff00ff;outline:none'>";
    const std::string next = std::to_string(k + 1);
    const std::string body =
        k < kHops ? "<a id=to" + next + " href=/hop" + next + ".html>Next</a>"
                  : "<button id=press onclick=\"out.textContent='Done here'\">Press</button><p id=out></p>";
    return test::Reply::make(200, "<title>Hop</title><h1>Hop " + std::to_string(k) + "</h1>" + body + field, {},
                             "text/html");
  });
}

std::string click_step(int n, const std::string& css) {
  char id[8];
  std::snprintf(id, sizeof id, "s%04d", n);
  return R"({"id":")" + std::string(id) + R"(","intent":"Click )" + css +
         R"(","action":{"type":"click","params":{}},"selectors":[{"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":")" +
         css + R"("}}],"sync":{"pre":[{"kind":"element_exists","timeout_ms":5000}],"post":[]},"artifacts":{}})" + "\n";
}

// Follows the chain link by link, then presses the button and checks the
// text.
std::string chain_trace(const std::string& url) {
  std::string t =
      R"({"format":"vornstead-trace","version":1,"trace_id":"5d0a6c3e-1f2b-4c8d-9e7a-2b4c6d8e0f13","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"chain"},"app":{"name":"web","adapter":"web","url":")" +
      url + R"("},"env":{"os":"linux","resolution":[1280,720]}})" + "\n";
  for (int k = 1; k <= kHops; ++k) t += click_step(k, "#to" + std::to_string(k));
  t += click_step(kHops + 1, "#press");
  char id[8];
  std::snprintf(id, sizeof id, "s%04d", kHops + 2);
  t += R"({"id":")" + std::string(id) + R"(","intent":"Check the page shows Done here","action":{"type":"assert","params":{"kind":"element_state","expect":{"value_contains":"Done here","timeout_ms":5000},"selector_ref":0}},"selectors":[{"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#out"}}],"sync":{"pre":[],"post":[]},"artifacts":{}})" "\n";
  return t;
}

// Clicks that load another page, at the default recording detail: the
// end-of-step screenshot may be under way when the page commits the new
// document, and the browser may then never answer it. The run must go on
// at once with every step passing, and no frame may show a page with the
// regions masked on another (a password field bare). A lost picture held
// the run for the client's 30 s call limit (the frame that waited for it,
// or whichever later call did): its answer is then the time-out, which
// the watch counts whether the run took the picture or left it.
TEST(ReplayEndToEnd, ClicksThatLoadAnotherPageNeitherStallNorLeaveAFrameUnmasked) {
  auto pages = chained_pages();
  test::TempDir dir;
  const std::string trace = dir / "chain.trace.jsonl";
  ASSERT_TRUE(atomic_write(trace, chain_trace(pages.url("/hop0.html"))).ok());
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  const driver::RunContext context;
  testing::WaitWatch watched(*d);
  auto r = replay::run_trace(replay::RunRequest{.trace_path = Path(trace), .driver = watched, .context = context});
  EXPECT_EQ(watched.finish(), std::vector<std::string>{}) << "waits ran out";
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->report.steps.size(), size_t{kHops + 2});
  for (const auto& step : r->report.steps)
    EXPECT_EQ(step.status, report::StepStatus::Passed) << step.id << ": " << step.detail.value_or("");
  ASSERT_TRUE(r->report.recording.has_value());
  // The steps on the last page have their frames.
  EXPECT_GE(r->report.recording->frames.size(), 2u);
  for (const auto& frame : r->report.recording->frames) {
    auto png = read_file(r->run_dir.join(Path(r->report.recording->dir)).join(Path(frame.file)).str());
    ASSERT_TRUE(png.ok()) << frame.file;
    auto image = evidence::decode_image(*png);
    ASSERT_TRUE(image.ok()) << frame.file;
    size_t magenta = 0;
    for (uint32_t y = 0; y < image->height; ++y)
      for (uint32_t x = 0; x < image->width; ++x) {
        const uint8_t* p = image->at(x, y);
        if (p[0] > 240 && p[1] < 16 && p[2] > 240) ++magenta;
      }
    EXPECT_EQ(magenta, 0u) << frame.file << " shows the password field unmasked";
  }
}

}  // namespace
}  // namespace vs::web
