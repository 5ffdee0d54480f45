// A replay that a driver failure ends carries that failure whole: callers
// branch on the driver error's kind, and the display text is the one the
// error always had.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "replay/engine.h"
#include "replay/expect.h"
#include "replay/steps.h"
#include "step_fixture.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "support/scripted_driver.h"
#include "support/temp_dir.h"

namespace vs::replay {
namespace {

using driver::DriverError;
using testing::css_rung;
using testing::Scripted;
using vs::test::ScopedEnv;
using vs::test::TempDir;

// The staging fixture (session, mocks, browser settings, geometry, one click
// on #save) copied into `dir` so that its run directory lands there.
Path staging_trace(const TempDir& dir) {
  auto text = read_text_file(std::string(VS_FIXTURES) + "/replay/staging.trace.jsonl");
  EXPECT_TRUE(text.ok());
  Path path = Path(dir.path()).join("staging.trace.jsonl");
  EXPECT_TRUE(atomic_write(path.str(), text.ok() ? *text : "").ok());
  return path;
}

// Replays the staging fixture with `context` (a fresh one of its own when
// none is given).
Result<RunOutcome, ReplayError> replay_staging(const TempDir& dir, test_support::ScriptedDriver& driver,
                                               const driver::RunContext& context = {}) {
  evidence::RecordingOptions options;
  options.detail = evidence::RecordingDetail::Off;
  return run_trace(RunRequest{.trace_path = staging_trace(dir), .driver = driver, .context = context,
                              .recording = options});
}

TEST(ReplayDriverError, EveryStageOfARunHandsOverTheDriverErrorItself) {
  ScopedEnv host("VS_ENGINE_HOST", "shop-vs-engine.example");
  ScopedEnv sid("VS_ENGINE_SID", "sid-0xfeed");
  ScopedEnv dl("VS_ENGINE_DL", "/tmp/vs-engine-dl");
  struct Case {
    const char* op;
    DriverError fault;
  };
  // Set-up, launch, geometry, the selector ladder, the actionability wait and
  // the action itself, each with a different kind.
  const std::vector<Case> cases = {
      {"stage_session", DriverError::unsupported_platform()},
      {"stage_mocks", DriverError::element_query("no interception")},
      {"stage_browser", DriverError::capture("no screen")},
      {"launch", DriverError::browser("no browser")},
      {"set_window_geometry", DriverError::input_injection("no window")},
      {"element_exists", DriverError::transport_fault("pipe closed")},
      {"actionability_gate", DriverError::browser("target closed")},
      {"invoke", DriverError::input_injection("click refused")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    TempDir dir;
    Scripted t;
    t.add_css("#save");
    t.script->fail_next(c.op, c.fault);
    auto r = replay_staging(dir, t.driver);
    ASSERT_FALSE(r.ok());
    const ReplayError& e = r.error();
    EXPECT_EQ(e.kind, ReplayError::Kind::Driver);
    ASSERT_NE(e.as_driver(), nullptr);
    EXPECT_EQ(*e.as_driver(), c.fault);
    EXPECT_EQ(e.text(), "driver error: " + c.fault.text());
  }
}

TEST(ReplayDriverError, TheCarriedMessageIsMaskedWithTheRunsSecretSet) {
  ScopedEnv host("VS_ENGINE_HOST", "intranet-7f3a.example");
  ScopedEnv sid("VS_ENGINE_SID", "sid-0xfeed");
  ScopedEnv dl("VS_ENGINE_DL", "/tmp/vs-engine-dl");
  TempDir dir;
  Scripted t;
  t.add_css("#save");
  t.script->fail_next("launch", DriverError::browser("cannot open https://intranet-7f3a.example/login"));
  const driver::RunContext context;
  auto r = replay_staging(dir, t.driver, context);
  ASSERT_FALSE(r.ok());
  // The header's `${VS_ENGINE_HOST}` resolved into this run's own set, which
  // masked the carried message as well as the display text.
  EXPECT_TRUE(context.secrets->contains("intranet-7f3a.example"));
  ASSERT_NE(r.error().as_driver(), nullptr);
  EXPECT_EQ(r.error().as_driver()->kind, DriverError::Kind::Browser);
  EXPECT_EQ(r.error().as_driver()->message, "cannot open https://<masked>/login");
  EXPECT_EQ(r.error().text(), "driver error: browser driver failed: cannot open https://<masked>/login");
}

trace::Assertion value_equals(const std::string& expected) {
  trace::assertion::ElementState s;
  s.expect = json::parse(R"({"value_equals":")" + expected + R"(","timeout_ms":0})").value();
  s.selector_ref = 0;
  return s;
}

TEST(ReplayDriverError, APollHandsOverItsLastTransportFaultOrTheFirstOtherFailure) {
  struct Case {
    std::vector<DriverError> faults;
    DriverError carried;
  };
  const std::vector<Case> cases = {
      // Transport faults until the deadline: the poll gives up with the last.
      {std::vector<DriverError>(3, DriverError::transport_fault("pipe broke")),
       DriverError::transport_fault("pipe broke")},
      // Any other kind ends the poll at once, as it came.
      {{DriverError::input_injection("no")}, DriverError::input_injection("no")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.carried.text());
    Scripted t;
    t.add_css("#status", {.text = "x"});
    for (const DriverError& f : c.faults) t.script->fail_next("read_text", f);
    trace::Corpus corpus;
    std::vector<std::pair<std::string, std::string>> fresh;
    trace::SecretSet secrets;
    auto r = check_assertion(t.driver, value_equals("y"), {css_rung("#status")}, {}, corpus, fresh, secrets);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().as_driver(), nullptr);
    EXPECT_EQ(*r.error().as_driver(), c.carried);
    EXPECT_EQ(r.error().text(), "driver error: " + c.carried.text());
  }
}

TEST(ReplayDriverError, OnlyTheDriverKindCarriesADriverError) {
  EXPECT_EQ(ReplayError::driver("browser error: gone").as_driver(), nullptr);
  EXPECT_EQ(ReplayError::unknown_app("web trace without url").as_driver(), nullptr);
  EXPECT_EQ(ReplayError::no_header().as_driver(), nullptr);
  const ReplayError carried = ReplayError::driver(DriverError::capture("gone"));
  ASSERT_NE(carried.as_driver(), nullptr);
  EXPECT_EQ(carried.as_driver()->kind, DriverError::Kind::Capture);
  // Equal texts, different records: one can be branched on, the other not.
  EXPECT_EQ(carried.text(), ReplayError::driver("capture failed: gone").text());
  EXPECT_NE(carried, ReplayError::driver("capture failed: gone"));
}

}  // namespace
}  // namespace vs::replay
