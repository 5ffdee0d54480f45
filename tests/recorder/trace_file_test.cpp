// The end of a recording: the trace's environment, superseded steps, and
// writing the trace file through a temporary file beside it.

#include "recorder/trace_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "support/temp_dir.h"

namespace vs::recorder {
namespace {

// Sets the id and intent and leaves the rest at its defaults; a test that needs an action or a
// recording span adds it afterwards.
trace::Step step(std::string id, std::string intent) {
  trace::Step s;
  s.id = std::move(id);
  s.intent = std::move(intent);
  return s;
}

// The id and time are fixed because the write tests build their expected text from a second call,
// which works as long as each call gives the same header.
trace::Header header() {
  trace::Header h;
  h.trace_id = "0b7e6c1a-1111-4222-8333-444455556666";
  h.recorded_at = "2026-01-15T09:00:00Z";
  h.app.name = "web";
  h.env = env_info({1280, 720});
  return h;
}

TEST(TraceFile, EnvironmentIsLinuxWithAScreenOfAtLeastOnePixel) {
  EXPECT_EQ(env_info({1280, 720}).os, "linux");
  EXPECT_EQ(env_info({1280, 720}).resolution, std::make_pair(1280u, 720u));
  // A screen reported as 0 by 0 is raised to 1 by 1 in each direction.
  EXPECT_EQ(env_info({0, 0}).resolution, std::make_pair(1u, 1u));
  EXPECT_FALSE(env_info({0, 0}).dpi_scale.has_value());
  // 20 is the length of a UTC time in whole seconds, such as 2026-01-15T09:00:00Z: 10 for the
  // date, 1 for the T, 8 for the time and 1 for the Z.
  EXPECT_EQ(recorded_now().size(), 20u);
  EXPECT_TRUE(recorded_now().ends_with("Z"));
}

TEST(TraceFile, AppInfoKeepsReferencesOutOfTheHeader) {
  // A target with its url already in plain form. The first case expects "${SHOP_URL}/app" all the
  // same, so the info has to take the url from the flow spec and just the window title from here.
  const driver::AppTarget launch{"https://shop.test/app", "Shop"};
  struct Case {
    std::string name;
    flow::FlowSpec spec;
    trace::AppInfo info;
  };
  std::vector<Case> cases;
  {
    flow::FlowSpec s;
    s.app = flow::AppSpec::named("web");
    s.url = "${SHOP_URL}/app";
    // The expected info below carries the user reference; the password reference is set in none of
    // its fields.
    s.login = flow::LoginSpec{"${SHOP_USER}", "${SHOP_PASSWORD}", std::nullopt, std::nullopt};
    trace::AppInfo i;
    i.name = "web";
    i.adapter = trace::Adapter::Web;
    i.window_title = "Shop";
    i.url = "${SHOP_URL}/app";
    i.login_user = "${SHOP_USER}";
    cases.push_back({"web with a referenced url", s, i});
  }
  {
    flow::FlowSpec s;
    s.app = flow::AppSpec::named("web");
    s.url = "https://shop.test/app";
    trace::AppInfo i;
    i.name = "web";
    i.adapter = trace::Adapter::Web;
    i.window_title = "Shop";
    i.url = "https://shop.test/app";
    cases.push_back({"web with a literal url", s, i});
  }
  {
    flow::FlowSpec s;
    s.app = flow::AppSpec::named("sap");
    // This flow has no url, so the connection reference is what the info's url is expected to
    // hold, again unexpanded.
    s.connection = "${SAP_CONN}";
    trace::AppInfo i;
    i.name = "sap";
    i.adapter = trace::Adapter::SapCom;
    i.window_title = "Shop";
    i.url = "${SAP_CONN}";
    cases.push_back({"sap", s, i});
  }
  {
    flow::FlowSpec s;
    // The title comes from the spec in this form: the target passed in is titled "Shop", yet the
    // info must say "Ledger".
    s.app = flow::AppSpec::launch("C:/apps/ledger.exe", "Ledger");
    trace::AppInfo i;
    i.name = "windows";
    i.adapter = trace::Adapter::Uia;
    i.window_title = "Ledger";
    i.command = "C:/apps/ledger.exe";
    i.geometry = trace::WindowGeometry{800, 600, 10, 20};
    cases.push_back({"command form", s, i});
  }
  {
    flow::FlowSpec s;
    s.app = flow::AppSpec::named("api");
    trace::AppInfo i;
    i.name = "api";
    i.adapter = trace::Adapter::Api;
    cases.push_back({"api", s, i});
  }
  {
    flow::FlowSpec s;
    // Surfaces under apps, with no single app, give the name "multi". The info has no window
    // title, although the target passed in has one.
    s.apps["crm"] = flow::SurfaceSpec{flow::AppSpec::named("web")};
    trace::AppInfo i;
    i.name = "multi";
    i.adapter = trace::Adapter::Multi;
    cases.push_back({"multi", s, i});
  }
  for (const Case& c : cases) {
    // The case name picks the arguments: "command form" is the one case with a window geometry and
    // "api" the one with an empty target. Renaming either case changes what it tests.
    const bool desktop = c.name == "command form";
    const driver::AppTarget target = c.name == "api" ? driver::AppTarget{"", ""} : launch;
    EXPECT_EQ(flow_app_info(c.spec, target,
                            desktop ? std::optional(trace::WindowGeometry{800, 600, 10, 20})
                                    : std::nullopt),
              c.info)
        << c.name;
  }
}

TEST(TraceFile, SpansFromTheRunRecording) {
  std::vector<trace::Step> steps = {step("s0001", "a"), step("s0002", "b"), step("s0003", "c")};
  evidence::Recording rec;
  // The timings are not in step order and s0002 has two, so spans must be matched by id: s0002
  // gets 100 to 400, not 500 to 900, and s0003, with no timing, gets no span.
  rec.steps = {{"s0002", 100, 400, std::nullopt}, {"s0002", 500, 900, std::nullopt},
               {"s0001", 0, 100, std::nullopt}};
  stamp_spans(steps, rec);
  // Stops the test if either span is missing, since the lines below dereference both.
  ASSERT_TRUE(steps[0].artifacts.recording && steps[1].artifacts.recording);
  EXPECT_EQ(steps[0].artifacts.recording->end_ms, 100u);
  EXPECT_EQ(steps[1].artifacts.recording->start_ms, 100u);  // the first timing of the id
  EXPECT_EQ(steps[1].artifacts.recording->end_ms, 400u);
  EXPECT_FALSE(steps[2].artifacts.recording.has_value());

  const trace::RecordingRef ref = recording_ref(".vornstead/recordings/abc", rec);
  EXPECT_EQ(ref.format, rec.format);
  // The ref's folder is the given base, a slash and the recording's own folder name.
  EXPECT_EQ(ref.dir, ".vornstead/recordings/abc/" + rec.dir);
  EXPECT_FALSE(ref.started_at.has_value());
}

TEST(TraceFile, LeakScanFailsTheRecordingOnAFinding) {
  EnvSaver env;
  env.set("VS_T_TOKEN", "tok-123456");
  trace::SecretSet secrets;
  const trace::Corpus clean = {{"an assert_api response body", R"({"ok":true})"}};
  const trace::Corpus leaking = {{"an assert_api response body", R"({"token":"tok-123456"})"}};
  const std::vector<trace::LeakAssertion> assertions = {{{"${VS_T_TOKEN}"}, 3}};
  // A finding needs both an assertion that names the reference and a corpus text that holds its
  // value. Without assertions even the leaking text passes, and with the assertion the clean one
  // does.
  EXPECT_TRUE(scan_for_leaks({}, leaking, secrets).ok());
  EXPECT_TRUE(scan_for_leaks(assertions, clean, secrets).ok());
  auto r = scan_for_leaks(assertions, leaking, secrets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RecordError::Kind::Message);
  // The error carries the scan's own finding text unchanged.
  EXPECT_EQ(r.error().get<record_error::Message>()->text,
            trace::scan_corpus(assertions, leaking, secrets).value());
}

TEST(TraceFile, SupersededStepsAreDroppedAndTheRestNumberedAgain) {
  std::vector<trace::Step> steps;
  for (int i = 1; i <= 5; ++i) steps.push_back(step(trace::numbered_id('s', i), "step " + std::to_string(i)));
  // A span on the last step shows that its artifacts travel with it when it moves from position 4
  // to position 2.
  steps[4].artifacts.recording = trace::StepRecording{1200, 1900};
  // Positions count from 0, so 1 and 3 remove "step 2" and "step 4", and 9 lies past the end and
  // is ignored. Steps 1, 3 and 5 remain and are renumbered s0001 to s0003 without a gap.
  drop_superseded(steps, {1, 3, 9});
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].id, "s0001");
  EXPECT_EQ(steps[1].id, "s0002");
  EXPECT_EQ(steps[1].intent, "step 3");
  EXPECT_EQ(steps[2].id, "s0003");
  EXPECT_EQ(steps[2].intent, "step 5");
  ASSERT_TRUE(steps[2].artifacts.recording.has_value());
  EXPECT_EQ(steps[2].artifacts.recording->start_ms, 1200u);
}

TEST(TraceFile, WritesTheHeaderAndOneLinePerStep) {
  test::TempDir dir;
  // The test does not create flows/nested itself, so the write has to make the missing folders.
  const std::string path = dir / "flows/nested/login.trace.jsonl";
  const std::vector<trace::Step> steps = {step("s0001", "open"), step("s0002", "save")};
  auto n = write_trace(path, header(), steps);
  ASSERT_TRUE(n.ok()) << n.error().display();
  // The result counts steps; the header line is not included.
  EXPECT_EQ(*n, 2u);
  const std::string want = trace::header_line(header()) + "\n" + trace::step_line(steps[0]) +
                           "\n" + trace::step_line(steps[1]) + "\n";
  EXPECT_EQ(read_file(path).value(), want);

  // A second recording replaces the file whole and leaves nothing beside it.
  ASSERT_TRUE(write_trace(path, header(), {steps[0]}).ok());
  EXPECT_EQ(read_file(path).value(), trace::header_line(header()) + "\n" +
                                         trace::step_line(steps[0]) + "\n");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "flows/nested")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Gives the permission bits alone, as the mask strips the file type. A failed stat gives -1, which
// equals no mode, so a missing file fails the comparison.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A trace whose agent_run step carries an agent's conversation is private
// like an agent trace; one without goes back to the usual mode.
TEST(TraceFile, ATraceHoldingAnAgentConversationIsPrivate) {
  test::TempDir dir;
  // The expected 0644 must not depend on the mask of the shell that runs the tests; 022 clears no
  // bit of 0644. The mask belongs to the whole process, so the old one is kept for the last line.
  const mode_t old_mask = ::umask(022);
  const std::string path = dir / "shop.trace.jsonl";
  trace::Step agent = step("s0002", "Run agent helper");
  // Both JSON values of the action are empty, and the step still makes the trace private: the kind
  // of step decides, not how much it holds.
  agent.action = trace::Action::agent_run({json::Value(json::Array{}), json::Value(json::Object{})});
  EXPECT_EQ(trace_file_mode({step("s0001", "open")}), 0644u);
  EXPECT_EQ(trace_file_mode({step("s0001", "open"), agent}), 0600u);
  ASSERT_TRUE(write_trace(path, header(), {step("s0001", "open"), agent}).ok());
  EXPECT_EQ(mode_of(path), 0600);
  // This write replaces a file of mode 0600, so the mode must follow the new steps and not be
  // copied from the file that was there.
  ASSERT_TRUE(write_trace(path, header(), {step("s0001", "open")}).ok());
  EXPECT_EQ(mode_of(path), 0644);
  ::umask(old_mask);
}

TEST(TraceFile, AFailedWriteLeavesTheOldTraceAsItWas) {
  test::TempDir dir;
  // The folder part is a file: the folder cannot be made.
  ASSERT_TRUE(atomic_write(dir / "plain", "x").ok());
  auto r = write_trace(dir / "plain/t.jsonl", header(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RecordError::Kind::WriteTrace);
  // The error names the path the caller asked for, not a temporary file or the folder that could
  // not be made.
  EXPECT_EQ(r.error().get<record_error::WriteTrace>()->path, dir / "plain/t.jsonl");

  // The trace path is taken by a folder: the rename fails and the folder,
  // with what it holds, stays.
  std::filesystem::create_directories(dir / "taken");
  ASSERT_TRUE(atomic_write(dir / "taken/keep", "old").ok());
  r = write_trace(dir / "taken", header(), {step("s0001", "open")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RecordError::Kind::WriteTrace);
  EXPECT_EQ(read_file(dir / "taken/keep").value(), "old");
  // The folder that holds the trace path is the temporary root itself, so a leftover temporary
  // file would raise this count.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // "plain" and "taken": no temporary file left
}

}  // namespace
}  // namespace vs::recorder
