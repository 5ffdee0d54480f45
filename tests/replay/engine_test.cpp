// The replay run loop end to end: hand-written traces replayed through the
// scripted driver, the no-op driver of API flows and the surface registry.
#include <gtest/gtest.h>
#include <malloc.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "base/env.h"
#include "base/fs.h"
#include "driver/basic_drivers.h"
#include "driver/surface_registry.h"
#include "replay/engine.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/scripted_driver.h"
#include "support/temp_dir.h"

namespace {

using namespace vs;
using replay::ReplayError;
using replay::RunOutcome;
using report::StepResult;
using test_support::Script;
using test_support::ScriptedDriver;
using test_support::ScriptedElement;
using vs::test::ScopedEnv;
using vs::test::TempDir;

// Uses stat, so a link to a directory counts as one. A missing path also gives false, so the tests
// can use it to show that a folder was not made.
bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces every occurrence from left to right. `from` must not be empty: find would then match at
// each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a value that contains `from` is not replaced
  // again: "a" to "aa" in "aba" gives "aabaa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

using Fills = std::vector<std::pair<std::string, std::string>>;

// Copies a fixture trace into `dir` (runs are made beside the trace), with
// each "{{KEY}}" replaced; `keep`, when given, selects lines by index.
Path place(const TempDir& dir, const std::string& name, const Fills& fills = {},
           const std::vector<size_t>& keep = {}) {
  // A fixture that cannot be read fails the test with EXPECT and goes on with an empty body,
  // because an ASSERT cannot be used in a function that returns a value.
  auto text = read_text_file(std::string(VS_FIXTURES) + "/replay/" + name);
  EXPECT_TRUE(text.ok()) << name;
  std::string body = text.ok() ? *text : "";
  // Fills are applied one after the other, so a later key is also replaced inside text that an
  // earlier value brought in.
  for (const auto& [key, value] : fills) body = replace_all(body, "{{" + key + "}}", value);
  // An empty `keep` means the whole file. Index 0 is the header line, so a selection has to
  // include 0 to stay a readable trace.
  if (!keep.empty()) {
    std::vector<std::string> lines;
    // Splits on newlines. A final newline adds no empty last line: in "a\nb\n" the second step
    // moves `at` to 4, the size, and the loop stops with two lines. A last line without a newline
    // is still taken.
    for (size_t at = 0; at < body.size();) {
      size_t nl = body.find('\n', at);
      if (nl == std::string::npos) nl = body.size();
      lines.push_back(body.substr(at, nl - at));
      at = nl + 1;
    }
    body.clear();
    // The order of `keep` is the order of the output. An index past the end throws from at(),
    // which fails the test instead of quietly dropping a step.
    for (size_t i : keep) body += lines.at(i) + "\n";
  }
  // The copy keeps the fixture's name, so placing the same fixture twice in one directory
  // overwrites the first copy.
  Path path = Path(dir.path()).join(name);
  EXPECT_TRUE(atomic_write(path.str(), body).ok());
  return path;
}

// A trace with the given header `app` member and no steps.
Path header_only(const TempDir& dir, const std::string& app) {
  // `app` is pasted in as raw JSON and so must be a complete object. Escaped references such as
  // ${NAME} reach the engine unchanged, since nothing here expands them.
  Path path = Path(dir.path()).join("app.trace.jsonl");
  std::string line = R"({"format":"vornstead-trace","version":1,"trace_id":"t","recorded_at":"2026-01-15T09:00:00Z","app":)" +
                     app + R"(,"env":{"os":"linux","resolution":[0,0]}})";
  EXPECT_TRUE(atomic_write(path.str(), line + "\n").ok());
  return path;
}

// The default of replay_trace. The recording tests pass their own options instead, and a report
// made with these has no `recording` value.
evidence::RecordingOptions no_recording() {
  evidence::RecordingOptions o;
  o.detail = evidence::RecordingDetail::Off;
  return o;
}

// One replay, with its own run context and every result the progress
// callback was told about.
struct Replay {
  driver::RunContext context;
  // A starting value that the result of run_trace replaces. It is an error, so a Replay that was
  // never run cannot be mistaken for a finished one.
  Result<RunOutcome, ReplayError> outcome = err(ReplayError::no_header());
  std::vector<StepResult> told;

  // Reads through `outcome` without a check, so a test first asserts that the outcome is ok.
  // error() below works in both states: on success it gives "(no error)", which makes a comparison
  // with an expected error text fail with a readable message.
  const report::RunReport& report() const { return outcome->report; }
  std::string error() const { return outcome.ok() ? "(no error)" : outcome.error().text(); }
};

// Runs the trace once and gathers what the tests look at: the outcome, the steps told to the
// callback and the context with its secret set. A failed run comes back as an error in `outcome`;
// nothing is asserted here, since many tests expect the failure.
Replay replay_trace(const Path& trace, driver::AppDriver& driver, const replay::SecretScan& scan = {},
                    const std::map<std::string, std::string>& exports = {},
                    evidence::RecordingOptions options = no_recording()) {
  Replay r;
  // Designated initialisers must follow the declaration order of RunRequest's members. The
  // progress lambda refers to the local `r`, so it may be called only while this function is
  // running.
  r.outcome = replay::run_trace(replay::RunRequest{.trace_path = trace,
                                                   .driver = driver,
                                                   .context = r.context,
                                                   .scan = scan,
                                                   .recording = options,
                                                   .exports = exports,
                                                   .progress = [&](const StepResult& s) { r.told.push_back(s); }});
  return r;
}

// "id status intent: detail" per result, tier and degraded flag appended.
std::vector<std::string> lines(const std::vector<StepResult>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    // A step without a detail ends after its intent, as in "s0001 passed save"; with one it reads
    // "s0002 skipped close: previous step failed". Tier, cause and duration are not in the line,
    // so tests that care about them read the StepResult itself.
    std::string line = s.id + " " + std::string(report::status_name(s.status)) + " " + s.intent;
    if (s.detail) line += ": " + *s.detail;
    out.push_back(line);
  }
  return out;
}

// The operation names of a driver log, in order.
std::vector<std::string> ops(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  // Cuts at the first parenthesis, so "invoke(css=#close)" becomes "invoke". An entry without one
  // is kept whole, because substr then takes npos as its length.
  for (const auto& entry : log) out.push_back(entry.substr(0, entry.find('(')));
  return out;
}

// Counts entries that are equal as a whole, not by prefix. To count an operation whatever its
// arguments, pass the log through ops() first; on a raw log the entry needs its parentheses, as in
// "settle_after()".
size_t count_of(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
}

// Returns the element that the script stores. The log and the reveal and remove lists name such an
// element by its selector text, for example "css=#save".
ScriptedElement& add_css(Script& s, const std::string& css, ScriptedElement e = {}) {
  return s.add(driver::UiaSelector::by_css(css), std::move(e));
}

// Builds a page on which each given selector is found. The script is shared with the driver, so a
// test can change it before the run and read its log, launches and staged values afterwards.
std::shared_ptr<Script> script_with(const std::vector<std::string>& css) {
  auto s = std::make_shared<Script>();
  for (const auto& c : css) add_css(*s, c);
  return s;
}

// ---- Set-up ----------------------------------------------------------------

TEST(EngineSetup, IncompleteOrUnknownAppsEndTheRunBeforeLaunch) {
  struct Case {
    std::string app;
    std::string error;
  };
  // The first four rows each leave out one member that the kind needs. The last two have the
  // member but refer to a variable that is not set, and that is reported as a missing secret, not
  // as an unknown app. Those two variables must therefore stay unset in the test process.
  const std::vector<Case> cases = {
      {R"({"name":"web","adapter":"web"})", "unknown app 'web trace without url' in trace header"},
      {R"({"name":"vision","adapter":"vision"})", "unknown app 'vision trace without window title' in trace header"},
      {R"({"name":"windows","adapter":"uia","window_title":"Ledger"})",
       "unknown app 'windows trace without a command' in trace header"},
      {R"({"name":"windows","adapter":"uia","command":"ledger.exe"})",
       "unknown app 'windows trace without a window title' in trace header"},
      {R"({"name":"web","adapter":"web","url":"https://${VS_ENGINE_UNSET_HOST}/"})",
       "secret ${VS_ENGINE_UNSET_HOST} is not set in the environment"},
      {R"({"name":"windows","adapter":"uia","command":"ledger.exe","window_title":"${VS_ENGINE_UNSET_TITLE}"})",
       "secret ${VS_ENGINE_UNSET_TITLE} is not set in the environment"},
  };
  for (const auto& c : cases) {
    // A new directory, script and driver for each row, so that the empty log checked below belongs
    // to this row alone.
    TempDir dir;
    auto script = std::make_shared<Script>();
    ScriptedDriver driver(script);
    Replay r = replay_trace(header_only(dir, c.app), driver);
    EXPECT_EQ(r.error(), c.error) << c.app;
    // The whole log is empty, not just the launch list: the header is judged before the driver is
    // asked for anything, staging included.
    EXPECT_TRUE(script->log.empty()) << c.app;
  }
}

TEST(EngineSetup, LaunchTargetFollowsTheAppKind) {
  ScopedEnv tool("VS_ENGINE_TOOL", "ledger.exe");
  ScopedEnv nested("VS_ENGINE_NESTED", "${VS_ENGINE_TOOL}");
  struct Case {
    std::string app;
    std::string target;
    std::string title;
  };
  // Some kinds bring their own target and title (calc, notepad), some take them from the header
  // (vision, windows, web), and sap takes the header's url but keeps the title "SAP". The api and
  // excel rows carry a url that must not reach the launch.
  const std::vector<Case> cases = {
      {R"({"name":"calc","adapter":"uia"})", "calc.exe", "Calculator"},
      {R"({"name":"notepad","adapter":"uia"})", "notepad.exe", "Notepad"},
      {R"({"name":"sap","adapter":"sap-com"})", "", "SAP"},
      {R"({"name":"sap","adapter":"sap-com","url":"https://sap.test/fiori"})", "https://sap.test/fiori", "SAP"},
      {R"({"name":"api","adapter":"api","url":"https://ignored.test/"})", "", ""},
      {R"({"name":"vision","adapter":"vision","window_title":"Ledger"})", "", "Ledger"},
      {R"({"name":"windows","adapter":"uia","command":"${VS_ENGINE_TOOL} /q","window_title":"Ledger"})",
       "ledger.exe /q", "Ledger"},
      // One pass: an inserted value is never expanded again.
      {R"({"name":"web","adapter":"web","url":"https://${VS_ENGINE_NESTED}/"})", "https://${VS_ENGINE_TOOL}/", ""},
      // A kind the table does not know launches nothing by name; the driver
      // decides.
      {R"({"name":"excel","adapter":"uia","url":"https://ignored.test/"})", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto script = std::make_shared<Script>();
    ScriptedDriver driver(script);
    Replay r = replay_trace(header_only(dir, c.app), driver);
    // Asks only for an ok outcome, not for a passed report: these traces have no steps, and a run
    // without steps does not count as passed. The size check after it protects the access to
    // launches[0].
    ASSERT_TRUE(r.outcome.ok()) << c.app << ": " << r.error();
    ASSERT_EQ(script->launches.size(), 1u) << c.app;
    EXPECT_EQ(script->launches[0].target, c.target) << c.app;
    EXPECT_EQ(script->launches[0].window_title, c.title) << c.app;
  }
}

// The placeholder driver, which every kind without a driver here gets,
// ends the run at launch with the platform refusal.
TEST(EngineSetup, AnUnknownAppKindMeetsThePlaceholdersPlatformRefusal) {
  // "Web" with a capital is an unknown kind too, so names are matched by case. Had it been taken
  // for "web", the missing url would have ended the run with the trace header error and not with
  // the driver's refusal.
  for (const char* app : {R"({"name":"excel","adapter":"uia"})", R"({"name":"Web","adapter":"web"})"}) {
    TempDir dir;
    driver::UiaAppDriver placeholder;
    Replay r = replay_trace(header_only(dir, app), placeholder);
    EXPECT_EQ(r.error(), "driver error: driver backend not supported on this platform (Windows-only feature)") << app;
  }
}

TEST(EngineSetup, StagesTheHeaderSetupThenLaunchesAndPlacesTheWindow) {
  // The staging fixture refers to these three variables. Their values turn up below in the launch
  // target, in the cookie and in the downloads directory.
  ScopedEnv host("VS_ENGINE_HOST", "shop-vs-engine.example");
  ScopedEnv sid("VS_ENGINE_SID", "sid-0xfeed");
  ScopedEnv dl("VS_ENGINE_DL", "/tmp/vs-engine-dl");
  TempDir dir;
  auto script = script_with({"#save"});
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "staging.trace.jsonl"), driver);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_TRUE(r.report().passed);

  // Session, mocks and browser settings have to be in place before launch opens the first page,
  // while the window can be placed only once launch has made it. Swapping these steps breaks the
  // set-up even if each call succeeds.
  const std::vector<std::string> expected = {"stage_session", "stage_mocks", "stage_browser", "launch",
                                             "set_window_geometry"};
  auto seen = ops(script->log);
  // Guards the begin() + 5 below, which would run past the end of a shorter log. Operations of the
  // trace's own steps follow after these five and are not compared.
  ASSERT_GE(seen.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5), expected);

  ASSERT_EQ(script->launches.size(), 1u);
  EXPECT_EQ(script->launches[0].target, "https://shop-vs-engine.example/login");
  EXPECT_EQ(script->launches[0].window_title, "");
  // The window and the browser viewport are separate settings: the window is 1024 wide here, the
  // viewport checked at the end is 1280.
  EXPECT_EQ(script->geometry, "1024x768+5+6");

  // Each staged value is empty until its stage call has been made, so it is asserted before it is
  // read.
  ASSERT_TRUE(script->staged_session);
  ASSERT_EQ(script->staged_session->cookies.size(), 1u);
  EXPECT_EQ(script->staged_session->cookies[0].value, "sid-0xfeed");
  EXPECT_EQ(script->staged_session->local_storage,
            (std::vector<std::pair<std::string, std::string>>{{"theme", "dark"}}));

  ASSERT_TRUE(script->staged_mocks);
  // The mock is checked field by field, so a field lost between the trace header and the driver
  // shows up by name. The status 201 differs from the usual 200, which makes a status that was not
  // carried over visible.
  ASSERT_EQ(script->staged_mocks->size(), 1u);
  const driver::WebMock& mock = (*script->staged_mocks)[0];
  EXPECT_EQ(mock.url_contains, "/api/me");
  EXPECT_EQ(mock.method, "GET");
  EXPECT_EQ(mock.status, 201);
  EXPECT_EQ(mock.content_type, "application/json");
  EXPECT_EQ(mock.body, R"({"name":"Ann"})");

  ASSERT_TRUE(script->staged_browser);
  const driver::WebBrowserConfig& browser = *script->staged_browser;
  // The reference is only the first part of the string: "/tmp/vs-engine-dl" is put in place and
  // the "/files" written in the trace stays behind it.
  EXPECT_EQ(browser.downloads_dir, "/tmp/vs-engine-dl/files");
  EXPECT_EQ(browser.random_seed, 7u);
  ASSERT_TRUE(browser.clock);
  EXPECT_EQ(browser.clock->at, "2026-01-15T09:00:00Z");
  EXPECT_EQ(browser.clock->timezone, "Europe/Berlin");
  ASSERT_TRUE(browser.viewport);
  EXPECT_EQ(browser.viewport->width, 1280u);
  EXPECT_EQ(browser.viewport->device_scale_factor, 1.0);
}

TEST(EngineSetup, EmptySetupBlocksStageNothing) {
  TempDir dir;
  auto script = script_with({"#save"});
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "staging_empty.trace.jsonl"), driver);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  auto seen = ops(script->log);
  // An empty block must lead to no call at all. A stage call with an empty value would not do,
  // since a driver that lacks the feature would refuse it and end the run.
  for (const char* op : {"stage_session", "stage_mocks", "stage_browser", "set_window_geometry"})
    EXPECT_EQ(std::count(seen.begin(), seen.end(), op), 0) << op;
  // Launch as the first entry also rules out calls other than the four counted above.
  EXPECT_EQ(seen.front(), "launch");
}

TEST(EngineSetup, UnsetReferencesInTheSetupAreMissingSecrets) {
  struct Case {
    std::vector<std::string> unset;
    std::string error;
  };
  // Each row leaves exactly one of the three variables unset, so the error can name only that one,
  // whatever order the engine resolves them in.
  const std::vector<Case> cases = {
      {{"VS_ENGINE_HOST"}, "secret ${VS_ENGINE_HOST} is not set in the environment"},
      {{"VS_ENGINE_SID"}, "secret ${VS_ENGINE_SID} is not set in the environment"},
      {{"VS_ENGINE_DL"}, "secret ${VS_ENGINE_DL} is not set in the environment"},
  };
  for (const auto& c : cases) {
    // Held by pointer because they are made conditionally and have to last until the run is over.
    // They end with the iteration: VS_ENGINE_SID is set in the first row and must be unset in the
    // second.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"VS_ENGINE_HOST", "VS_ENGINE_SID", "VS_ENGINE_DL"}) {
      if (std::find(c.unset.begin(), c.unset.end(), name) == c.unset.end())
        env.push_back(std::make_unique<ScopedEnv>(name, "value-1234"));
    }
    TempDir dir;
    auto script = script_with({"#save"});
    ScriptedDriver driver(script);
    Replay r = replay_trace(place(dir, "staging.trace.jsonl"), driver);
    EXPECT_EQ(r.error(), c.error);
    // Looks at the launches only, so the test leaves open whether an earlier block had been staged
    // by the time a later reference turned out to be unset.
    EXPECT_TRUE(script->launches.empty());
  }
}

TEST(EngineSetup, DriverFailuresInSetUpEndTheRunWithTheDriverText) {
  // All three references resolve here, so the run gets past the secrets and the error that ends it
  // is the driver's.
  ScopedEnv host("VS_ENGINE_HOST", "shop-vs-engine.example");
  ScopedEnv sid("VS_ENGINE_SID", "sid-0xfeed");
  ScopedEnv dl("VS_ENGINE_DL", "/tmp/vs-engine-dl");
  {
    // The no-op driver of API flows refuses a browser session.
    TempDir dir;
    driver::NoOpDriver noop;
    Replay r = replay_trace(place(dir, "staging.trace.jsonl"), noop);
    EXPECT_EQ(r.error(), "driver error: UIA query failed: stage_session is not supported by this driver");
  }
  {
    TempDir dir;
    auto script = script_with({"#save"});
    // The script makes the next call of that name fail with the given error. The text then has two
    // layers: "driver error: " from the replay error, and "browser driver failed: " from the kind
    // of driver error.
    script->fail_next("launch", driver::DriverError::browser("no browser"));
    ScriptedDriver driver(script);
    Replay r = replay_trace(place(dir, "staging.trace.jsonl"), driver);
    EXPECT_EQ(r.error(), "driver error: browser driver failed: no browser");
  }
  {
    TempDir dir;
    auto script = script_with({"#save"});
    // Launch itself succeeds in this block, so the failure comes from the step after it. An app
    // that is running but could not be placed still ends the run.
    script->fail_next("set_window_geometry", driver::DriverError::input_injection("no window"));
    ScriptedDriver driver(script);
    Replay r = replay_trace(place(dir, "staging.trace.jsonl"), driver);
    EXPECT_EQ(r.error(), "driver error: input injection failed: no window");
  }
}

TEST(EngineSetup, ReplayErrorCarriesADriverErrorsDisplayText) {
  // Built directly, without a run, to pin the wording for a driver error that carries a message
  // and for one that has none.
  EXPECT_EQ(ReplayError::driver(driver::DriverError::transport_fault("pipe closed")).text(),
            "driver error: driver transport fault: pipe closed");
  EXPECT_EQ(ReplayError::driver(driver::DriverError::unsupported_platform()).text(),
            "driver error: driver backend not supported on this platform (Windows-only feature)");
}

// ---- Run directory, report fields -------------------------------------------

TEST(EngineRun, AHeaderWithoutStepsReportsNothingPassedInAFreshRunDirectory) {
  TempDir dir;
  driver::NoOpDriver noop;
  Path trace = place(dir, "header_only.trace.jsonl");
  // The same trace is run twice in a row, which is what the comparison of the two run directories
  // at the end needs.
  Replay first = replay_trace(trace, noop);
  Replay second = replay_trace(trace, noop);
  ASSERT_TRUE(first.outcome.ok()) << first.error();
  ASSERT_TRUE(second.outcome.ok()) << second.error();

  const report::RunReport& report = first.report();
  EXPECT_TRUE(report.steps.empty());
  // With no step there is nothing to vouch for, so the run is not a pass, although its outcome is
  // ok. A run whose steps were all skipped by guards is treated differently and does pass.
  EXPECT_FALSE(report.passed);
  EXPECT_EQ(report.name, "api");  // the header names no flow: the app kind
  EXPECT_EQ(report.trace_id, "empty-1");
  EXPECT_FALSE(report.recording);

  const Path runs = Path(dir.path()).join(".vornstead/runs");
  // The runs folder is made beside the trace file, not in the working directory, so it goes away
  // with the test's own directory.
  EXPECT_TRUE(first.outcome->run_dir.starts_with(runs)) << first.outcome->run_dir.str();
  EXPECT_TRUE(is_dir(first.outcome->run_dir.str()));
  EXPECT_TRUE(is_dir(second.outcome->run_dir.str()));
  // Two runs never share a directory, however close together.
  EXPECT_NE(first.outcome->run_dir, second.outcome->run_dir);
}

TEST(EngineRun, UnreadableTraceIsTheLoadError) {
  TempDir dir;
  driver::NoOpDriver noop;
  Path missing = Path(dir.path()).join("none.trace.jsonl");
  Replay r = replay_trace(missing, noop);
  ASSERT_FALSE(r.outcome.ok());
  EXPECT_EQ(r.outcome.error().kind, ReplayError::Kind::Io);
  // The trace is read before the run directory is made, so a trace that fails to load leaves
  // nothing behind on disk.
  EXPECT_FALSE(is_dir(Path(dir.path()).join(".vornstead").str()));
}

TEST(EngineRun, RunDirectoryThatCannotBeMadeIsAnIoError) {
  TempDir dir;
  // A file where the runs folder would go.
  ASSERT_TRUE(atomic_write(Path(dir.path()).join(".vornstead").str(), "x").ok());
  driver::NoOpDriver noop;
  // The trace itself loads without trouble; the error comes from making a folder below a path that
  // is a plain file.
  Replay r = replay_trace(place(dir, "header_only.trace.jsonl"), noop);
  ASSERT_FALSE(r.outcome.ok());
  EXPECT_EQ(r.outcome.error().kind, ReplayError::Kind::Io);
  // Same kind and same opening words as a trace that cannot be read, with the runs folder as the
  // path. Only this part is compared, so the system's reason after it is not pinned.
  EXPECT_NE(r.error().find("cannot read trace " + dir.path() + "/.vornstead/runs"), std::string::npos)
      << r.error();
}

TEST(EngineRun, DegradedStepNamesItsTierAndTheRunStillPasses) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  // The element can be found by its name but by no css selector. The first step's structural rung
  // therefore finds nothing and the text rung takes over, which is what marks a step as degraded.
  driver::UiaSelector save;
  save.name = "Save";
  script->add(save);
  // This one is found by the rung meant for it, so the second step shows the normal case next to
  // the degraded one.
  add_css(*script, "#close");
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "degraded.trace.jsonl"), driver);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  const auto& steps = r.report().steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].selector_tier, "text_anchor");
  EXPECT_TRUE(steps[0].degraded);
  EXPECT_EQ(steps[1].selector_tier, "structural");
  EXPECT_FALSE(steps[1].degraded);
  // One degraded step marks the whole report as degraded but does not take the pass away, so a
  // caller has to look at both flags.
  EXPECT_TRUE(r.report().passed);
  EXPECT_TRUE(r.report().degraded);
  EXPECT_EQ(r.report().name, "degraded");
  EXPECT_EQ(r.report().trace_id, "degraded-1");
}

TEST(EngineRun, AFailedStepCarriesItsHintsAndSkipsTheRest) {
  TempDir dir;
  auto script = script_with({"#close"});  // the Save rungs find nothing
  // What the driver hands over when a step fails. The engine writes it to the run directory and
  // adds "(captured: debug/dom.html)" to the step's detail; the failures in the loop tests, whose
  // scripts set no bundle, have no such ending.
  script->debug = driver::DebugBundle{"<html>checkout</html>", {}};
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "degraded.trace.jsonl"), driver);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_EQ(lines(r.report().steps),
            (std::vector<std::string>{
                "s0001 failed save: no selector rung resolved to a live element (captured: debug/dom.html)",
                "s0002 skipped close: previous step failed"}));
  EXPECT_FALSE(r.report().passed);
  // The callback is told about skipped steps too, in report order, so a listener sees the same
  // list as the final report.
  EXPECT_EQ(lines(r.told), lines(r.report().steps));
  // The element exists in the script, so the missing call shows that the step was held back and
  // not that it was tried in vain.
  EXPECT_EQ(count_of(script->log, "invoke(css=#close)"), 0u);
  // The debug bundle lands in this run's directory.
  auto dom = read_text_file(r.outcome->run_dir.join("debug/dom.html").str());
  ASSERT_TRUE(dom.ok());
  EXPECT_EQ(*dom, "<html>checkout</html>");
}

// A driver failure that ends the run part way still reports what ran: the
// error carries the report of the steps before it, the step under way
// errored with the error's text, and the rest not run, under the trace's
// own id; the callback is told about each. Before the first step began
// there is nothing to report.
TEST(EngineRun, ARunErrorPartWayCarriesTheStepsThatRan) {
  // The middle step has no selectors, so it cannot fail by finding no element. Its failure has to
  // come from the driver call, which is the case that ends a run.
  const std::string trace =
      R"({"format":"vornstead-trace","version":1,"trace_id":"stop-1","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"stop"},"app":{"name":"web","adapter":"web","url":"https://shop.test/"},"env":{"os":"linux","resolution":[1280,720]}})"
      "\n"
      R"({"id":"s0001","intent":"save","action":{"type":"click","params":{}},"selectors":[{"tier":"structural","provenance":"web","payload":{"css":"#save"}}],"sync":{"pre":[],"post":[]},"artifacts":{}})"
      "\n"
      R"({"id":"s0002","intent":"press Enter","action":{"type":"press_key","params":{"key":"Enter"}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})"
      "\n"
      R"({"id":"s0003","intent":"close","action":{"type":"click","params":{}},"selectors":[{"tier":"structural","provenance":"web","payload":{"css":"#close"}}],"sync":{"pre":[],"post":[]},"artifacts":{}})"
      "\n";
  TempDir dir;
  const Path path = Path(dir.path()).join("stop.trace.jsonl");
  ASSERT_TRUE(atomic_write(path.str(), trace).ok());

  auto script = script_with({"#save", "#close"});
  // An element that is not found makes a failed step within an ok outcome. An error returned by
  // the driver, as here, makes the outcome itself an error.
  script->fail_next("press_key", driver::DriverError::browser("renderer gone"));
  ScriptedDriver driver(script);
  Replay r = replay_trace(path, driver);
  ASSERT_FALSE(r.outcome.ok());
  const ReplayError& e = r.outcome.error();
  EXPECT_EQ(e.text(), "driver error: browser driver failed: renderer gone");
  // Asserted before it is read: the partial report is there only when at least one step had begun.
  ASSERT_TRUE(e.partial.has_value());
  const report::RunReport& partial = *e.partial;
  EXPECT_EQ(lines(partial.steps),
            (std::vector<std::string>{"s0001 passed save",
                                      "s0002 errored press Enter: driver error: browser driver failed: renderer gone",
                                      "s0003 skipped close: not run: the run stopped at an earlier step"}));
  EXPECT_EQ(partial.trace_id, "stop-1");
  EXPECT_EQ(partial.name, "stop");
  EXPECT_FALSE(partial.passed);
  // A report can be not passed because a check failed. errored() tells the two cases apart: here a
  // step could not be carried out at all.
  EXPECT_TRUE(partial.errored());
  EXPECT_EQ(lines(r.told), lines(partial.steps));
  EXPECT_EQ(count_of(script->log, "invoke(css=#close)"), 0u);

  // The same trace with a failure one stage earlier. Launch comes before the first step, so the
  // error carries no partial report.
  auto at_launch = std::make_shared<Script>();
  at_launch->fail_next("launch", driver::DriverError::browser("no browser"));
  ScriptedDriver unlaunched(at_launch);
  Replay early = replay_trace(path, unlaunched);
  ASSERT_FALSE(early.outcome.ok());
  EXPECT_FALSE(early.outcome.error().partial.has_value());
}

TEST(EngineRun, RunErrorsDoNotShowResolvedSecretValues) {
  ScopedEnv host("VS_ENGINE_HOST", "intranet-7f3a.example");
  ScopedEnv sid("VS_ENGINE_SID", "sid-0xfeed");
  ScopedEnv dl("VS_ENGINE_DL", "/tmp/vs-engine-dl");
  TempDir dir;
  auto script = script_with({"#save"});
  // The driver repeats the address it was given, with the host already resolved, so the secret
  // value comes back in a text that the engine did not write.
  script->fail_next("launch", driver::DriverError::browser("cannot open https://intranet-7f3a.example/login"));
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "staging.trace.jsonl"), driver);
  // Only the resolved value is masked. The scheme and the path around it stay readable, so the
  // message still tells what went wrong.
  EXPECT_EQ(r.error(), "driver error: browser driver failed: cannot open https://<masked>/login");
}

TEST(EngineRun, TwoRunsInOneProcessKeepTheirOwnSecretSets) {
  ScopedEnv host("VS_ENGINE_HOST", "intranet-7f3a.example");
  ScopedEnv sid("VS_ENGINE_SID", "sid-0xfeed");
  ScopedEnv dl("VS_ENGINE_DL", "/tmp/vs-engine-dl");
  TempDir dir;
  // The first run resolves the references of the staging trace's header
  // into its own set.
  auto first_script = script_with({"#save"});
  ScriptedDriver first(first_script);
  Replay a = replay_trace(place(dir, "staging.trace.jsonl"), first);
  ASSERT_TRUE(a.outcome.ok()) << a.error();
  // The set belongs to the context of this one run. It is filled while the header's references are
  // resolved, which is why a run without references has an empty one.
  EXPECT_TRUE(a.context.secrets->contains("intranet-7f3a.example"));
  EXPECT_TRUE(a.context.secrets->contains("sid-0xfeed"));

  // A second run in the same process resolves nothing: its set stays
  // empty, and the first run's values are not masked in its texts.
  auto second_script = script_with({"#save"});
  // The same host appears in this error, but no reference of this trace led to it, so for this run
  // it is ordinary text.
  second_script->fail_next("launch", driver::DriverError::browser("cannot open https://intranet-7f3a.example/"));
  ScriptedDriver second(second_script);
  Replay b = replay_trace(place(dir, "degraded.trace.jsonl"), second);
  EXPECT_EQ(b.error(), "driver error: browser driver failed: cannot open https://intranet-7f3a.example/");
  // Read after both runs: the second set is still empty and the first still holds its three values
  // for host, session and downloads. A set shared by the process would show three in both.
  EXPECT_EQ(b.context.secrets->size(), 0u);
  EXPECT_EQ(a.context.secrets->size(), 3u);
}

// A check that something is absent is judged once the page has settled
// after the action before it: it asks the driver to settle first, and
// fails, naming the budget, while a navigation is still under way. A check
// that something is there does not wait for that.
TEST(EngineRun, AnAbsenceCheckWaitsForThePageToSettleAfterTheAction) {
  // Builds one trace line. The id doubles as the intent, which is why the message at the end reads
  // "s0002 failed s0002: ...". `action` and `selectors` are raw JSON, and without selectors the
  // step gets an empty list.
  auto step = [](const std::string& id, const std::string& action, const std::string& selectors = "[]") {
    return R"({"id":")" + id + R"(","intent":")" + id + R"(","action":)" + action + R"(,"selectors":)" + selectors +
           R"(,"sync":{"pre":[],"post":[]},"artifacts":{}})" + "\n";
  };
  // Wraps an expectation in an assert action. `selector_ref` 0 points at the step's first
  // selector; the surface-wide text check has no selectors and reads the text of the whole page.
  auto check = [](const std::string& expect) {
    return R"({"type":"assert","params":{"kind":"element_state","expect":)" + expect + R"(,"selector_ref":0}})";
  };
  const std::string banner = R"([{"tier":"structural","provenance":"web","payload":{"css":"#banner"}}])";
  const std::string errors = R"([{"tier":"structural","provenance":"web","payload":{"css":".error"}}])";
  // The trace has one action and then three checks: a text that must be absent, an element that
  // must be there, and a count of zero. Each has a timeout of 0, so nothing passes by waiting.
  const std::string trace =
      R"({"format":"vornstead-trace","version":1,"trace_id":"t","recorded_at":"2026-01-15T09:00:00Z","app":{"name":"web","adapter":"web","url":"https://shop.test/"},"env":{"os":"linux","resolution":[1280,720]}})"
      "\n" +
      step("s0001", R"({"type":"press_key","params":{"key":"Enter"}})") +
      step("s0002", check(R"({"value_not_contains":"Sold out","scope":"surface","timeout_ms":0})")) +
      step("s0003", check(R"({"element_present":true,"timeout_ms":0})"), banner) +
      step("s0004", check(R"({"element_count":0,"timeout_ms":0})"), errors);
  TempDir dir;
  const Path path = Path(dir.path()).join("settle.trace.jsonl");
  ASSERT_TRUE(atomic_write(path.str(), trace).ok());

  // The banner exists and ".error" does not, so both element checks hold at the first look and
  // only the settling can make a difference.
  auto settled = script_with({"#banner"});
  ScriptedDriver quiet(settled);
  Replay passed = replay_trace(path, quiet);
  ASSERT_TRUE(passed.outcome.ok()) << passed.error();
  EXPECT_TRUE(passed.report().passed) << lines(passed.report().steps)[1];
  // The second and the fourth step, not the third.
  EXPECT_EQ(count_of(settled->log, "settle_after()"), 2u);
  // A count alone would not show the order. The search for "surface_text" covers just the entries
  // before the first settle; find returns its end, here `first`, when there is no match.
  const std::vector<std::string> order = ops(settled->log);
  const auto first = std::find(order.begin(), order.end(), "settle_after");
  ASSERT_NE(first, order.end());
  EXPECT_EQ(std::find(order.begin(), first, "surface_text"), first) << "the text is read after settling";

  auto loading = script_with({"#banner"});
  // The page content is the same as before. Only the answer to the settle request differs, so the
  // failure below has no other cause.
  loading->settling = driver::Settling::StillNavigating;
  ScriptedDriver busy(loading);
  Replay failed = replay_trace(path, busy);
  // A page that is still loading fails the check and does not end the run: the outcome is ok and
  // the failure is in the step. The "0ms" in its text is the timeout of the check.
  ASSERT_TRUE(failed.outcome.ok()) << failed.error();
  EXPECT_EQ(lines(failed.report().steps)[1],
            "s0002 failed s0002: the page was still navigating after 0ms: a check that something is absent is "
            "judged only once the page has settled");
}

// ---- Guards --------------------------------------------------------------------

TEST(EngineGuards, AGuardThatDoesNotHoldSkipsItsStepsAndIsJudgedOnce) {
  struct Case {
    bool banner;
    std::vector<std::string> expected;
  };
  // In the first row the two promo steps are skipped and the last step still runs and passes. A
  // skip by a guard is not a failure and does not stop the flow.
  const std::vector<Case> cases = {
      {false,
       {"s0001 passed open the shop", "s0002 skipped close the promo: `when: the banner is shown` did not hold",
        "s0003 skipped dismiss the promo: `when: the banner is shown` did not hold", "s0004 passed save"}},
      {true,
       {"s0001 passed open the shop", "s0002 passed close the promo", "s0003 passed dismiss the promo",
        "s0004 passed save"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The targets of all four steps exist in both rows. The banner added below is the single
    // difference, so only the guard can decide whether the promo steps run.
    auto script = script_with({"#open", "#promo", "#dismiss", "#save"});
    if (c.banner) add_css(*script, "#banner");
    ScriptedDriver driver(script);
    Replay r = replay_trace(place(dir, "guards.trace.jsonl"), driver);
    ASSERT_TRUE(r.outcome.ok()) << r.error();
    EXPECT_EQ(lines(r.report().steps), c.expected);
    EXPECT_EQ(lines(r.told), c.expected);
    EXPECT_TRUE(r.report().passed);
    // Both steps share the guard id: one reading serves both.
    EXPECT_EQ(count_of(script->log, "element_exists(css=#banner)"), 1u) << c.banner;
  }
}

TEST(EngineGuards, ARunWhoseEveryStepIsGuardedOutPasses) {
  TempDir dir;
  auto script = script_with({"#promo"});
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "guards.trace.jsonl", {}, {0, 2}), driver);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_EQ(lines(r.report().steps),
            (std::vector<std::string>{"s0002 skipped close the promo: `when: the banner is shown` did not hold"}));
  // Nothing was performed, yet the run passes: its one step was judged and rightly left out. This
  // is the counterpart of the header without steps, which does not pass.
  EXPECT_TRUE(r.report().passed);
}

// ---- Repeat loops --------------------------------------------------------------

TEST(EngineRepeat, LoopOutcomes) {
  struct Case {
    std::string name;
    std::string max;
    std::function<void(Script&)> setup;
    std::vector<std::string> expected;
  };
  // A loop that runs out reports one more result of its own. It carries the id of the first body
  // step, s0002, and the loop's condition as its intent, so it can stand beside the plain results
  // for that same id.
  const std::string spinner_failed = "s0002 failed repeat until the spinner shows: `the spinner shows` did not hold within ";
  // The first pass reports the recorded ids and later passes add their number, so the second
  // "poke" is s0002.2. A failed loop counts as a failed step: "finish" is then skipped. In the row
  // where a step fails in the second pass, clicking "#poke" removes it, so it works once and is
  // not found the next time; the loop then stops without a result for its condition.
  const std::vector<Case> cases = {
      {"condition never holds", "2", [](Script&) {},
       {"s0001 passed start", "s0002 passed poke", "s0003 passed wait", "s0002.2 passed poke",
        "s0003.2 passed wait", spinner_failed + "2 passes", "s0006 skipped finish: previous step failed"}},
      {"condition held before the first pass", "2", [](Script& s) { add_css(s, "#spinner"); },
       {"s0001 passed start", "s0002 skipped poke: `repeat until the spinner shows` already held",
        "s0003 skipped wait: `repeat until the spinner shows` already held", "s0006 passed finish"}},
      {"condition holds after the first pass", "3",
       [](Script& s) {
         // The spinner is registered but not present, so that the click on "#wait" has an element
         // to reveal. The condition is false before the first pass and true after it, and the loop
         // ends after one of its three allowed passes.
         ScriptedElement spinner;
         spinner.present = false;
         add_css(s, "#spinner", spinner);
         s.find(driver::UiaSelector::by_css("#wait"))->on_click.reveal = {"css=#spinner"};
       },
       {"s0001 passed start", "s0002 passed poke", "s0003 passed wait", "s0006 passed finish"}},
      {"max 0 fails before any pass", "0", [](Script&) {},
       {"s0001 passed start", spinner_failed + "0 passes", "s0006 skipped finish: previous step failed"}},
      {"a step fails in the second pass", "3",
       [](Script& s) { s.find(driver::UiaSelector::by_css("#poke"))->on_click.remove = {"css=#poke"}; },
       {"s0001 passed start", "s0002 passed poke", "s0003 passed wait",
        "s0002.2 failed poke: no selector rung resolved to a live element",
        "s0003.2 skipped wait: previous step failed", "s0006 skipped finish: previous step failed"}},
      {"a loop reached after a failure leaves no results", "2",
       [](Script& s) { s.find(driver::UiaSelector::by_css("#start"))->present = false; },
       {"s0001 failed start: no selector rung resolved to a live element",
        "s0006 skipped finish: previous step failed"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto script = script_with({"#start", "#poke", "#wait", "#done"});
    // Runs after the four standard elements were added, since some rows look one of them up and
    // change it.
    c.setup(*script);
    ScriptedDriver driver(script);
    Replay r = replay_trace(place(dir, "repeat.trace.jsonl", {{"MAX", c.max}}), driver);
    ASSERT_TRUE(r.outcome.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(lines(r.report().steps), c.expected) << c.name;
    EXPECT_EQ(lines(r.told), c.expected) << c.name;
  }
}

TEST(EngineRepeat, TheLongestRecordedPassIsTheBodyAndTiesGoToTheEarlierPass) {
  TempDir dir;
  // Both loop conditions hold from the start, so no body is performed. Each loop then lists its
  // body steps as skipped, which shows which recorded pass the engine picked.
  auto script = script_with({"#first", "#second", "#done"});
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "repeat_bodies.trace.jsonl"), driver);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  // The first loop's body is s0002 and s0003, the second's is s0004 and s0005. The steps of the
  // passes that were not chosen leave no result, so the ids have gaps.
  EXPECT_EQ(lines(r.report().steps),
            (std::vector<std::string>{"s0002 skipped a: `repeat until the first list loaded` already held",
                                      "s0003 skipped b: `repeat until the first list loaded` already held",
                                      "s0004 skipped c: `repeat until the second list loaded` already held",
                                      "s0005 skipped d: `repeat until the second list loaded` already held",
                                      "s0008 passed finish"}));
}

TEST(EngineRepeat, EveryPassJudgesTheBodyGuardsAfresh) {
  // The loop body "poke" is guarded by the banner; the banner shows only
  // after the first "wait", so the first pass skips "poke" and the second
  // performs it.
  TempDir dir;
  auto script = script_with({"#start", "#poke", "#wait", "#done"});
  // Hidden at first and revealed by the click on "#wait", so the guard's answer changes between
  // the first and the second pass. An answer kept from the first pass would skip "poke" both
  // times.
  ScriptedElement banner;
  banner.present = false;
  add_css(*script, "#banner", banner);
  script->find(driver::UiaSelector::by_css("#wait"))->on_click.reveal = {"css=#banner"};
  Path trace = place(dir, "repeat.trace.jsonl", {{"MAX", "2"}});
  // Add the banner guard to every "poke" step of the trace.
  auto text = read_text_file(trace.str());
  ASSERT_TRUE(text.ok());
  // The text ends with the key "repeat", because it takes the place of that key: the guards are
  // put in front of it and the repeat value that follows stays as it is.
  const std::string guard =
      R"("guards":[{"id":"g0001","condition":"the banner is shown","expect":{"element_present":true,"timeout_ms":0},"selectors":[{"tier":"structural","provenance":"web","payload":{"css":"#banner"}}]}],"repeat")";
  std::string body = *text;
  // The search moves on by one from the last hit because the intent itself stays in the text. The
  // insertion lies behind `at`, so the position remains valid.
  for (size_t at = body.find(R"("intent":"poke")"); at != std::string::npos;
       at = body.find(R"("intent":"poke")", at + 1)) {
    // Finds the key in the same step, which holds as long as each "poke" step has a repeat member
    // after its intent. Without one the search would run on into a later line, or replace would
    // throw on npos.
    size_t rep = body.find(R"("repeat")", at);
    body.replace(rep, std::string(R"("repeat")").size(), guard);
  }
  ASSERT_TRUE(atomic_write(trace.str(), body).ok());
  ScriptedDriver driver(script);
  Replay r = replay_trace(trace, driver);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  // The script has no spinner, so the loop uses up its two passes and fails at the end. That is
  // expected; what counts is "poke", skipped in the first pass and passed in the second.
  EXPECT_EQ(lines(r.report().steps),
            (std::vector<std::string>{
                "s0001 passed start", "s0002 skipped poke: `when: the banner is shown` did not hold",
                "s0003 passed wait", "s0002.2 passed poke", "s0003.2 passed wait",
                "s0002 failed repeat until the spinner shows: `the spinner shows` did not hold within 2 passes",
                "s0006 skipped finish: previous step failed"}));
}

// ---- Surfaces -------------------------------------------------------------------

TEST(EngineSurfaces, ASurfaceIsActivatedWhenItChangesAndPlacedOnItsFirstVisit) {
  TempDir dir;
  // One script per surface, kept by the test so that it can see what each surface was asked to do.
  // It is declared before the registry, whose factory refers to it, and so outlives it.
  std::map<std::string, std::shared_ptr<Script>> scripts;
  for (const char* name : {"crm", "shop"})
    scripts[name] = script_with({"#account", "#order", "#paste", "#close"});
  // The registry is handed the launch target of each surface and a factory that makes a driver for
  // a name. To the engine it is a driver like the others.
  driver::SurfaceRegistry registry(
      {{"crm", driver::AppTarget{"https://crm.test/", ""}}, {"shop", driver::AppTarget{"https://shop.test/", ""}}},
      [&](std::string_view name) -> driver::DriverResult<driver::BoxedDriver> {
        // at() throws for a name that has no script, so a surface that the test does not know
        // cannot slip through.
        return driver::BoxedDriver(std::make_unique<ScriptedDriver>(scripts.at(std::string(name))));
      },
      std::make_shared<trace::SecretSet>());
  Replay r = replay_trace(place(dir, "multi.trace.jsonl"), registry);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_TRUE(r.report().passed);
  EXPECT_EQ(r.report().steps.size(), 4u);
  // crm: activated for s0001 (s0002 stays on it) and again for s0004; no
  // launch of the run itself before the first step.
  EXPECT_EQ(scripts["crm"]->launches.size(), 2u);
  // The steps run crm, crm, shop, crm. Staying on a surface costs no activation, so four steps
  // make three: two for crm and one for shop.
  EXPECT_EQ(scripts["shop"]->launches.size(), 1u);
  // The second activation of crm does not place the window again, so a window that was moved in
  // between would keep its place.
  EXPECT_EQ(count_of(ops(scripts["crm"]->log), "set_window_geometry"), 1u);
  EXPECT_EQ(scripts["crm"]->geometry, "800x600+10+20");
  EXPECT_EQ(count_of(ops(scripts["shop"]->log), "set_window_geometry"), 0u);
}

TEST(EngineSurfaces, ASingleSurfaceDriverRefusesASurfaceStep) {
  TempDir dir;
  auto script = script_with({"#account"});
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "multi.trace.jsonl"), driver);
  // The error comes from the first step, which asks for the surface "crm". It ends the run as a
  // driver error and does not count as a failed step.
  EXPECT_EQ(r.error(),
            "driver error: UIA query failed: this driver drives one surface; `in: crm` needs a multi-surface run");
  EXPECT_TRUE(script->launches.empty());  // a multi-surface run launches nothing up front
}

// ---- Leak scan and exports ----------------------------------------------------

const std::string kWebApp = R"({"name":"web","adapter":"web","url":"https://shop.test/"})";

// Names the secret by its reference and not by its value, so a test that scans has to set
// VS_ENGINE_TOKEN first. The 2 is the position shown as "(step 2)" in the scan's message.
replay::SecretScan token_scan() { return {trace::LeakAssertion{{"${VS_ENGINE_TOKEN}"}, 2}}; }

TEST(EngineLeakScan, WebFlowsScanTheSurfaceTextAfterPassedSteps) {
  ScopedEnv token("VS_ENGINE_TOKEN", "tok-0042-secret");
  struct Case {
    std::string surface;
    bool passed;
  };
  // The two rows differ only in the text on the page; the step itself passes in both, so the scan
  // alone decides the result.
  for (const Case& c : {Case{"Profile of Ann", true}, Case{"API key: tok-0042-secret", false}}) {
    TempDir dir;
    auto script = script_with({"#profile"});
    script->surface_text = c.surface;
    ScriptedDriver driver(script);
    Replay r = replay_trace(place(dir, "leak.trace.jsonl", {{"APP", kWebApp}}), driver, token_scan());
    ASSERT_TRUE(r.outcome.ok()) << r.error();
    EXPECT_EQ(r.report().passed, c.passed) << c.surface;
    // The page is read once in both rows. A read before the step would add a second entry, or
    // would miss what the step brought onto the page.
    EXPECT_EQ(count_of(ops(script->log), "surface_text"), 1u);
    const auto& steps = r.report().steps;
    // A scan that finds nothing adds no result, so the report holds just the trace step and there
    // is no scan entry to look at.
    if (c.passed) {
      EXPECT_EQ(steps.size(), 1u);
      continue;
    }
    ASSERT_EQ(steps.size(), 2u);
    const StepResult& scan = steps[1];
    EXPECT_EQ(scan.id, "secret-leak-scan");
    EXPECT_EQ(scan.intent, "assert_no_secret_leak");
    EXPECT_EQ(scan.status, report::StepStatus::Failed);
    ASSERT_TRUE(scan.detail);
    // rfind with position 0 looks only at the start of the text, so this is a prefix check. The
    // check after it makes sure that the message about the leak does not itself show the secret.
    EXPECT_EQ(scan.detail->rfind("assert_no_secret_leak (step 2): a declared secret appeared", 0), 0u) << *scan.detail;
    EXPECT_EQ(scan.detail->find("tok-0042-secret"), std::string::npos);
    EXPECT_EQ(scan.cause, report::DetailCause::plain());
    EXPECT_EQ(scan.duration_ms, 0u);
    EXPECT_FALSE(scan.selector_tier);
    // The callback hears about trace steps only.
    EXPECT_EQ(r.told.size(), 1u);
  }
}

TEST(EngineLeakScan, FlowKindsWithoutAReadableCorpusCannotBeCertified) {
  ScopedEnv token("VS_ENGINE_TOKEN", "tok-0042-secret");
  TempDir dir;
  auto script = script_with({"#profile"});
  ScriptedDriver driver(script);
  // The same trace and the same passing step as in the web test, but with an app kind whose output
  // cannot be read.
  Replay r = replay_trace(place(dir, "leak.trace.jsonl", {{"APP", R"({"name":"sap","adapter":"sap-com"})"}}),
                          driver, token_scan());
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_FALSE(r.report().passed);
  // The step passed, so the failure is entirely the scan's: a check that could not be made counts
  // against the run.
  ASSERT_EQ(r.report().steps.size(), 2u);
  EXPECT_EQ(r.report().steps[1].detail,
            "assert_no_secret_leak cannot certify on an `app: sap` flow: this flow kind exposes no readable output "
            "corpus to scan (surface text or assert_api response bodies); a control that cannot be checked is "
            "refused, not vacuously passed");
  // A cause of its own, unlike the plain one of a real leak, so a reader of the report can tell
  // "not checked" from "found" without parsing the text.
  EXPECT_EQ(r.report().steps[1].cause, report::DetailCause::cannot_certify());
  // Only web flows read the surface text.
  EXPECT_EQ(count_of(ops(script->log), "surface_text"), 0u);
}

TEST(EngineLeakScan, WithoutADeclaredScanNoSurfaceTextIsRead) {
  TempDir dir;
  auto script = script_with({"#profile"});
  ScriptedDriver driver(script);
  // No scan is passed, so the default empty one applies. The token variable is not needed either.
  Replay r = replay_trace(place(dir, "leak.trace.jsonl", {{"APP", kWebApp}}), driver);
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_TRUE(r.report().passed);
  EXPECT_EQ(count_of(ops(script->log), "surface_text"), 0u);
}

TEST(EngineLeakScan, ASurfaceTextTheDriverCannotReadEndsTheRun) {
  ScopedEnv token("VS_ENGINE_TOKEN", "tok-0042-secret");
  TempDir dir;
  auto script = script_with({"#profile"});
  // The trace step passes first; the failure hits the read that the scan makes afterwards. It ends
  // the run as a driver error, so a page that could not be read is not taken for one without a
  // leak.
  script->fail_next("surface_text", driver::DriverError::browser("page gone"));
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "leak.trace.jsonl", {{"APP", kWebApp}}), driver, token_scan());
  EXPECT_EQ(r.error(), "driver error: browser driver failed: page gone");
}

// The text of "#order" is what the exports trace remembers as `order`; "#save" is the target of
// its second step.
std::shared_ptr<Script> order_script(const std::string& order_text) {
  auto script = script_with({"#save"});
  ScriptedElement order;
  order.text = order_text;
  add_css(*script, "#order", order);
  return script;
}

TEST(EngineExports, ExportsAreExpandedInNameOrderAfterAPassedRun) {
  ScopedEnv token("VS_ENGINE_TOKEN", "tok-0042-secret");
  TempDir dir;
  auto script = order_script("A-17");
  ScriptedDriver driver(script);
  // The exports are a std::map, sorted by name, so "link" comes before "order_id" in the result
  // although it is written second here.
  Replay r = replay_trace(place(dir, "exports.trace.jsonl"), driver, {},
                          {{"order_id", "${captured.order}"},
                           {"link", "https://shop.test/o/${captured.order}?t=${VS_ENGINE_TOKEN}"}});
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_TRUE(r.report().passed);
  // One template may mix captured values and environment references. The values returned are the
  // real ones, with the token in clear, unlike the masked text of run errors.
  EXPECT_EQ(r.outcome->exports, (std::vector<std::pair<std::string, std::string>>{
                                    {"link", "https://shop.test/o/A-17?t=tok-0042-secret"}, {"order_id", "A-17"}}));
}

TEST(EngineExports, ACapturedValueIsInsertedVerbatimAndNeverExpandedAgain) {
  ScopedEnv token("VS_ENGINE_TOKEN", "tok-0042-secret");
  TempDir dir;
  // The page shows text that looks like a reference, and the variable it names is set. A second
  // expansion would turn "#${VS_ENGINE_TOKEN}" into "#tok-0042-secret" and let page content read
  // the environment.
  auto script = order_script("${VS_ENGINE_TOKEN}");
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "exports.trace.jsonl"), driver, {}, {{"order_id", "#${captured.order}"}});
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_EQ(r.outcome->exports,
            (std::vector<std::pair<std::string, std::string>>{{"order_id", "#${VS_ENGINE_TOKEN}"}}));
}

TEST(EngineExports, FailingExportsAreReportedAndNoExportIsReturned) {
  TempDir dir;
  auto script = order_script("A-17");
  ScriptedDriver driver(script);
  // Export "a" is fine and the other two fail for different reasons. After the first failure the
  // engine goes on, so one run reports both.
  Replay r = replay_trace(place(dir, "exports.trace.jsonl"), driver, {},
                          {{"a", "${captured.order}"},
                           {"b", "${VS_ENGINE_UNSET_EXPORT}"},
                           {"c", "${captured.nope}"}});
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_FALSE(r.report().passed);
  // Exports are all or nothing: "a" could be expanded to "A-17" but is held back because others
  // failed.
  EXPECT_TRUE(r.outcome->exports.empty());
  EXPECT_EQ(lines(r.report().steps),
            (std::vector<std::string>{
                "s0001 passed remember the order number", "s0002 passed save",
                "exports failed export b: secret ${VS_ENGINE_UNSET_EXPORT} is not set in the environment",
                "exports failed export c: capture 'nope' was never remembered (in scope: order)"}));
  // A missing secret is recorded with its variable name as a structured cause; an unknown capture
  // has only its text. The names in scope listed in that text help to find a misspelt one.
  EXPECT_EQ(r.report().steps[2].cause, report::DetailCause::missing_secret("VS_ENGINE_UNSET_EXPORT"));
  EXPECT_EQ(r.report().steps[3].cause, report::DetailCause::plain());
  // Two trace steps ran. The results for the exports are added to the report afterwards and are
  // not told to the callback.
  EXPECT_EQ(r.told.size(), 2u);
}

TEST(EngineExports, AFailedStepStopsBothTheLeakScanAndTheExports) {
  ScopedEnv token("VS_ENGINE_TOKEN", "tok-0042-secret");
  TempDir dir;
  // The token is on the page and in the captured text, so a scan that ran in spite of the failure
  // would surely report a leak.
  auto script = order_script("tok-0042-secret");
  script->find(driver::UiaSelector::by_css("#save"))->present = false;
  script->surface_text = "tok-0042-secret";
  ScriptedDriver driver(script);
  Replay r = replay_trace(place(dir, "exports.trace.jsonl"), driver, token_scan(), {{"order", "${captured.order}"}});
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_FALSE(r.report().passed);
  EXPECT_TRUE(r.outcome->exports.empty());
  // Just the two trace steps: neither a result of the scan nor one of the exports was added after
  // the failed step.
  ASSERT_EQ(r.report().steps.size(), 2u);
  EXPECT_EQ(r.report().steps[1].id, "s0002");
  EXPECT_EQ(r.report().steps[1].status, report::StepStatus::Failed);
}

// ---- Recording -------------------------------------------------------------------

TEST(EngineRecording, RecordsFramesUnlessOffOrTheRedactionRulesDoNotRead) {
  struct Case {
    std::string name;
    std::string redaction;
    evidence::RecordingDetail detail;
    bool recorded;
  };
  // In the last row the rule cannot be read, so it is unknown what had to be hidden. The engine
  // then keeps no frames, where it could have kept unmasked ones, and the run itself still passes.
  const std::vector<Case> cases = {
      {"full", "", evidence::RecordingDetail::Full, true},
      {"full with a rule", R"({"mode":"mask","target":{"css":"#card"}})", evidence::RecordingDetail::Full, true},
      {"off", "", evidence::RecordingDetail::Off, false},
      {"unreadable rule", R"({"mode":"mask","target":{"nonsense":1}})", evidence::RecordingDetail::Full, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto script = script_with({"#open", "#save"});
    // One small plain picture for the frames to be made from. The card below has a rectangle
    // inside it, so the mask rule has something to cover.
    script->screenshots.push_back(driver::RgbaImage(32, 24, 200, 200, 200));
    ScriptedElement card;
    card.rects = {driver::Rect{2, 2, 8, 4}};
    add_css(*script, "#card", card);
    ScriptedDriver driver(script);
    evidence::RecordingOptions options;
    options.detail = c.detail;
    Replay r = replay_trace(place(dir, "recording.trace.jsonl", {{"REDACTION", c.redaction}}), driver, {}, {},
                            options);
    ASSERT_TRUE(r.outcome.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(r.report().passed) << c.name;
    EXPECT_EQ(r.report().recording.has_value(), c.recorded) << c.name;
    if (c.recorded) {
      // One entry for each of the two steps. The presence of the recording was checked just above
      // with EXPECT, which does not stop the test.
      EXPECT_EQ(r.report().recording->steps.size(), 2u) << c.name;
      EXPECT_FALSE(r.report().recording->frames.empty()) << c.name;
      EXPECT_TRUE(is_dir(r.outcome->run_dir.join("recording").str())) << c.name;
    }
  }
}

TEST(EngineRecording, ScreenshotChecksMaskTheHeaderRedactionRegions) {
  // The baseline was recorded with the card region painted black; live, the
  // card shows something else, which only the header's rule hides.
  driver::RgbaImage baseline(32, 24, 120, 120, 120);
  driver::RgbaImage live = baseline;
  // Covers x 2 to 9 and y 2 to 5, the same area as the rule's rect [2,2,8,4] of position and size.
  // Pixels have four bytes and the inner loop writes three, so alpha stays unchanged; the first
  // byte written is (2 * 32 + 2) * 4 = 264. The baseline becomes black and the live picture red.
  for (uint32_t y = 2; y < 6; ++y) {
    for (uint32_t x = 2; x < 10; ++x) {
      for (int c = 0; c < 3; ++c) {
        baseline.pixels[(y * 32 + x) * 4 + c] = 0;
        live.pixels[(y * 32 + x) * 4 + c] = c == 0 ? 255 : 0;
      }
    }
  }
  struct Case {
    std::string redaction;
    bool passed;
  };
  // The pictures are the same in both rows; only the header's rule differs. With it the region is
  // masked in the live picture too and matches the black baseline.
  for (const Case& c : {Case{R"({"mode":"mask","target":{"rect":[2,2,8,4]}})", true}, Case{"", false}}) {
    TempDir dir;
    Path trace = place(dir, "visual.trace.jsonl", {{"REDACTION", c.redaction}});
    // Baselines are looked up beside the trace, in a folder named after it: "visual.trace.jsonl"
    // goes with "visual.baselines".
    ASSERT_TRUE(create_dir_all(Path(dir.path()).join("visual.baselines").str()).ok());
    ASSERT_TRUE(test_support::write_png_rgba(Path(dir.path()).join("visual.baselines/home.png").str(), baseline).ok());
    auto script = std::make_shared<Script>();
    script->screenshots.push_back(live);
    ScriptedDriver driver(script);
    Replay r = replay_trace(trace, driver);
    ASSERT_TRUE(r.outcome.ok()) << c.redaction << ": " << r.error();
    EXPECT_EQ(r.report().passed, c.passed) << c.redaction << ": " << lines(r.report().steps).at(0);
    if (!c.passed) {
      // The region has 8 * 4 = 32 pixels of 32 * 24 = 768, and 32 / 768 is 4.167%. The number
      // shows that exactly this region differs.
      EXPECT_EQ(r.report().steps.at(0).detail->rfind("visual diff 4.167% exceeds", 0), 0u);
    }
  }
}

TEST(EngineRecording, ARequestWithoutScanExportsOrCallbackReturnsTheReportAndItsRunDirectory) {
  TempDir dir;
  auto script = script_with({"#open", "#save"});
  ScriptedDriver driver(script);
  // The context is const: a run does not replace its members, and the secrets it collects go into
  // the set that the context points to.
  const driver::RunContext context;
  // Calls run_trace directly because replay_trace always fills in a scan, exports and a callback.
  // Here they are left out, which also shows that the engine does not call a callback that is not
  // set.
  auto r = replay::run_trace(replay::RunRequest{.trace_path = place(dir, "recording.trace.jsonl", {{"REDACTION", ""}}),
                                                .driver = driver,
                                                .context = context,
                                                .recording = no_recording()});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->report.passed);
  EXPECT_EQ(r->report.steps.size(), 2u);
  EXPECT_TRUE(is_dir(r->run_dir.str()));
  EXPECT_TRUE(r->exports.empty());
}

// ---- API flows against a loopback server -------------------------------------

class EngineApi : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each starts with a server that has
  // seen no requests and with an empty directory.
  test::HttpServer server;
  TempDir dir;

  // Has to be written at run time, since the base address belongs to this test's own server.
  Path trace() { return place(dir, "api.trace.jsonl", {{"BASE", server.url("")}}); }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& req : server.requests()) out.push_back(req.method + " " + req.target);
    return out;
  }
};

TEST_F(EngineApi, PassesSkipsGuardedStepsAndExportsCapturedValues) {
  server.set_handler([](const test::RecordedRequest& req) {
    // The id in this answer is captured as `order` and becomes part of the next request's path, so
    // the second address is right only if the capture worked.
    if (req.target == "/orders") return test::Reply::make(200, R"({"id":"A-17","items":[]})");
    if (req.target == "/orders/A-17") return test::Reply::make(200, R"({"state":"open"})");
    // An unexpected path gets a 404. The promo step, had it been performed, would show up as a
    // failed step and as a third request.
    return test::Reply::make(404, "{}");
  });
  driver::NoOpDriver noop;
  Replay r = replay_trace(trace(), noop, {}, {{"order", "${captured.order}"}});
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  EXPECT_EQ(lines(r.report().steps),
            (std::vector<std::string>{"s0001 passed the order list holds A-17",
                                      "s0002 skipped the promo answers: `when: the banner is shown` did not hold",
                                      "s0003 passed the order answers"}));
  EXPECT_TRUE(r.report().passed);
  // Two requests for three steps: the guard is judged through the driver and sends none.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /orders", "GET /orders/A-17"}));
  EXPECT_EQ(r.outcome->exports, (std::vector<std::pair<std::string, std::string>>{{"order", "A-17"}}));
  EXPECT_EQ(r.report().name, "orders-api");
}

TEST_F(EngineApi, AFailedCheckSkipsEverythingAfterIt) {
  // The server answers each request with an error that is still valid JSON, so the check fails on
  // the answer and not on the connection.
  server.set_handler([](const test::RecordedRequest&) { return test::Reply::make(500, R"({"error":"down"})"); });
  driver::NoOpDriver noop;
  Replay r = replay_trace(trace(), noop, {}, {{"order", "${captured.order}"}});
  ASSERT_TRUE(r.outcome.ok()) << r.error();
  const auto& steps = r.report().steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].status, report::StepStatus::Failed);
  // The second step has a guard that would not hold, but after a failure the reason given is the
  // failed step. The text of the first failure is not compared here.
  EXPECT_EQ(lines({steps[1], steps[2]}),
            (std::vector<std::string>{"s0002 skipped the promo answers: previous step failed",
                                      "s0003 skipped the order answers: previous step failed"}));
  EXPECT_FALSE(r.report().passed);
  EXPECT_TRUE(r.outcome->exports.empty());
  // The failed check sent one request and the skipped steps sent none.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /orders"}));
}

TEST_F(EngineApi, TheLeakScanSearchesTheResponseBodies) {
  ScopedEnv token("VS_ENGINE_TOKEN", "tok-0042-secret");
  struct Case {
    std::string state;
    bool passed;
  };
  for (const Case& c : {Case{"open", true}, Case{"open tok-0042-secret", false}}) {
    // Refers to the row's `c`, so each row installs its own handler before its run. The list
    // answer is the same in both; the token is in the second answer, which means the scan must
    // reach the last step's body.
    server.set_handler([&](const test::RecordedRequest& req) {
      if (req.target == "/orders") return test::Reply::make(200, R"({"id":"A-17"})");
      return test::Reply::make(200, R"({"state":")" + c.state + R"("})");
    });
    driver::NoOpDriver noop;  // its surface_text refuses: the scan must not read it
    Replay r = replay_trace(trace(), noop, token_scan());
    ASSERT_TRUE(r.outcome.ok()) << r.error();
    EXPECT_EQ(r.report().passed, c.passed) << c.state;
    EXPECT_EQ(r.report().steps.back().id, c.passed ? "s0003" : "secret-leak-scan");
  }
}

// A run without a leak scan keeps no response body once its step is over:
// a long flow against an API with large answers must not grow by each one.
TEST_F(EngineApi, ResponseBodiesAreNotHeldWithoutALeakScan) {
  // 1 MiB of filler plus 11 characters around it, 1048587 bytes. Against that size the small
  // allocations made for each step do not matter.
  const std::string big = R"({"blob":")" + std::string(1u << 20, 'x') + R"("})";
  server.set_handler([&](const test::RecordedRequest&) { return test::Reply::make(200, big); });
  constexpr size_t kSteps = 40;
  std::string text = R"({"format":"vornstead-trace","version":1,"trace_id":"big-1","recorded_at":"2026-01-15T09:00:00Z",)"
                     R"("app":{"name":"api","adapter":"api"},"env":{"os":"linux","resolution":[1280,720]}})"
                     "\n";
  // Counting from 1000 gives the ids s1001 to s1040, all of the same length. Each step is one GET
  // of the big answer with a status check.
  for (size_t i = 1; i <= kSteps; ++i)
    text += R"({"id":"s)" + std::to_string(1000 + i) +
            R"(","intent":"big answer","action":{"type":"assert","params":{"kind":"api","request":)"
            R"({"method":"GET","url":")" +
            server.url("/big") + R"("},"status":200,"expect":{"timeout_ms":0}}},"selectors":[],)"
                                  R"("sync":{"pre":[],"post":[]},"artifacts":{}})"
                                  "\n";
  const Path trace = Path(dir.path()).join("big.trace.jsonl");
  ASSERT_TRUE(atomic_write(trace.str(), text).ok());

  // Live heap bytes after each step (none under a sanitizer's allocator,
  // which this check then passes by).
  std::vector<size_t> live;
  driver::NoOpDriver noop;
  const driver::RunContext context;
  // The callback runs once per step, after its check is done, so each reading is taken when the
  // body of that step should be gone. The test server shares this process and its heap, so its
  // memory is in the readings too.
  auto r = replay::run_trace(replay::RunRequest{.trace_path = trace,
                                                .driver = noop,
                                                .context = context,
                                                .recording = no_recording(),
                                                .progress = [&](const StepResult&) { live.push_back(mallinfo2().uordblks); }});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->report.passed);
  ASSERT_EQ(live.size(), kSteps);
  // The first reading is the base, so what the first step sets up once is not counted. The
  // comparison avoids an unsigned subtraction that would wrap to a huge number when the heap
  // shrank.
  const size_t growth = live.back() > live.front() ? live.back() - live.front() : 0;
  // Bodies that were kept would add about 39 MiB over the 39 steps after the first. The limit of 8
  // MiB is far below that and still leaves room for results, recorded requests and freed blocks
  // that are reused unevenly.
  EXPECT_LT(growth, size_t{8} << 20) << "the heap grew by " << growth << " bytes over " << kSteps - 1
                                     << " answers of " << big.size() << " bytes";
}

}  // namespace
