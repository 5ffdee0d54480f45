// `vornstead heal` run as a real process: a flow whose Save button lost its
// id is replayed by `run` (degraded: found by its text), `heal --from-run`
// proposes the text rung first, `--apply-proposal` installs it, and `run`
// passes again without a fallback. Also the command's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <memory>
#include <mutex>

#include "codec/json.h"
#include "support/http_server.h"
#include "support/program.h"
#include "test_files.h"

namespace vs::commands {
namespace {

using test::entries;
using test::fresh_dir;
using test::path_exists;
using test::slurp;
using test::write_file;

using test::Ran;

// The working directory is the flow's folder, so arguments can be bare file names and the paths in
// the expected output stay relative.
Ran run_in_dir(const std::string& cwd, std::vector<std::string> args) {
  return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = cwd});
}

// The button has no id, so it can be found only by its text. The banner turns from Draft to Saved
// only on a click, so the assertion step fails unless the right button was pressed.
constexpr const char* kSavePage =
    "<!doctype html><html><body><button onclick=\"document.getElementById('banner').textContent='Saved'\">Save"
    "</button><p id=\"banner\">Draft</p></body></html>";

// The trace recorded when the button still had the id "save".
std::string trace_text(const std::string& page, const std::string& id = "7d0f5c8e-2b1a-4c3d-9e8f-0a1b2c3d4e5f") {
  // One JSON object a line: a header and two steps, so the line breaks inside the raw string are
  // part of the format. Step s0001 tries #save and then the text "Save"; on the page above the
  // first misses and the second hits, which makes the run degraded. Step s0002 finds #banner at
  // once. Another id makes the same steps count as a different recording.
  return R"({"format":"vornstead-trace","version":1,"trace_id":")" + id +
         R"(","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"save"},"app":{"name":"web","adapter":"web","url":"file://)" +
         page + R"("},"env":{"os":"linux","resolution":[1280,720]}}
{"id":"s0001","intent":"Click Save","action":{"type":"click","params":{}},"selectors":[{"tier":"native_id","provenance":"web","payload":{"css":"#save"}},{"tier":"text_anchor","provenance":"web","payload":{"text":"Save"}}],"sync":{"pre":[{"kind":"element_exists","timeout_ms":1500}],"post":[]},"artifacts":{}}
{"id":"s0002","intent":"banner shows Saved","action":{"type":"assert","params":{"kind":"element_state","expect":{"value_contains":"Saved","timeout_ms":3000},"selector_ref":0}},"selectors":[{"tier":"native_id","provenance":"web","payload":{"css":"#banner"}}],"sync":{"pre":[],"post":[]},"artifacts":{}}
)";
}

struct Flow {
  // This initializer runs before the constructor body, which writes the page, the flow and the
  // trace into the folder.
  std::string dir = fresh_dir("heal");
  Flow() {
    write_file(dir + "/save.html", kSavePage);
    write_file(dir + "/save.flow.yaml", "name: save\napp: web\nurl: file://" + dir +
                                            "/save.html\nsteps:\n  - Click \"Save\"\n  - assert: banner shows Saved\n");
    write_file(dir + "/save.trace.jsonl", trace_text(dir + "/save.html"));
  }
  std::string trace() const { return slurp(dir + "/save.trace.jsonl"); }
  // The path is relative to dir, since the commands run there. It takes the last entry listed; the
  // tests call it after a single run, so there is just one to find. Without runs it returns an
  // empty string.
  std::string last_run() const {
    auto runs = entries(dir + "/.vornstead/runs");
    return runs.empty() ? "" : ".vornstead/runs/" + runs.back();
  }
};

TEST(HealCommand, FromRunProposesTheTextRungAndApplyProposalInstallsIt) {
  Flow f;
  Ran run = run_in_dir(f.dir, {"run", "save.flow.yaml"});
  // A step found through a fallback still passes, so the status is 0 and only the word DEGRADED in
  // the output tells it from a full match.
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  ASSERT_NE(run.out.find("DEGRADED"), std::string::npos) << run.out;
  const std::string before = f.trace();

  Ran heal = run_in_dir(f.dir, {"heal", "save.flow.yaml", "--from-run", f.last_run()});
  // Status 1 means a change was proposed and awaits a decision. A healthy or applied heal ends in
  // 0, and a refusal in 2.
  EXPECT_EQ(heal.code, 1) << heal.out << heal.err;
  // The whole output is compared. Only s0001 is listed, because s0002 passed on its first selector
  // and needs no repair.
  EXPECT_EQ(heal.out,
            "  [CHANGED] s0001 Click Save (selectors)\n"
            "REVIEW: save.heal.html (before/after with frames)\n"
            "PROPOSED: review save.proposed.jsonl then apply it with --apply-proposal\n");
  // Proposing must leave the trace alone; only applying may change it.
  EXPECT_EQ(f.trace(), before);
  EXPECT_TRUE(path_exists(f.dir + "/save.proposed.jsonl"));
  EXPECT_TRUE(path_exists(f.dir + "/save.heal.html"));

  Ran apply = run_in_dir(f.dir, {"heal", "save.flow.yaml", "--apply-proposal"});
  EXPECT_EQ(apply.code, 0) << apply.err;
  EXPECT_EQ(apply.out, "APPLIED: save.trace.jsonl updated in place\n");
  // Applying uses up the proposal file, which is why the second --apply-proposal at the end of
  // this test is refused.
  EXPECT_FALSE(path_exists(f.dir + "/save.proposed.jsonl"));
  // The text must follow the opening bracket directly, so this matches only when the text rung
  // stands first. In the trace as written both ladders begin with native_id, so it could not match
  // before the heal.
  EXPECT_NE(f.trace().find(R"("selectors":[{"tier":"text_anchor")"), std::string::npos) << f.trace();

  Ran again = run_in_dir(f.dir, {"run", "save.flow.yaml"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("DEGRADED"), std::string::npos) << again.out;

  Ran twice = run_in_dir(f.dir, {"heal", "save.flow.yaml", "--apply-proposal"});
  EXPECT_EQ(twice.code, 2);
  EXPECT_EQ(twice.err,
            "error: no proposal to apply: save.proposed.jsonl does not exist; run `vornstead heal` first\n");
}

TEST(HealCommand, FromRunWithApplyAndJson) {
  Flow f;
  Ran run = run_in_dir(f.dir, {"run", "save.flow.yaml"});
  ASSERT_EQ(run.code, 0) << run.err;
  // --from-run takes the run's folder, as in the test above, or the result.json inside it, as
  // here.
  Ran heal =
      run_in_dir(f.dir, {"heal", "save.flow.yaml", "--from-run", f.last_run() + "/result.json", "--apply", "--json"});
  EXPECT_EQ(heal.code, 0) << heal.err;
  auto doc = json::parse(heal.out);
  ASSERT_TRUE(doc.ok()) << heal.out;
  // Parsing would accept the keys in any order and layout, so the start of the text is compared as
  // well, with "applied" ahead of "report".
  EXPECT_EQ(heal.out.rfind("{\n  \"applied\": true,\n  \"report\": {\n    \"changed\": true,", 0), 0u) << heal.out;
  // With --apply the change goes straight into the trace, so the report names no proposal, though
  // it still names the before/after page.
  EXPECT_FALSE(doc->get("report")->get("proposed_path"));
  EXPECT_EQ(doc->get("report")->get("diff_html")->as_string(), "save.heal.html");
  EXPECT_FALSE(path_exists(f.dir + "/save.proposed.jsonl"));
  EXPECT_NE(f.trace().find(R"("selectors":[{"tier":"text_anchor")"), std::string::npos);
}

TEST(HealCommand, FromRunRefusals) {
  Flow f;
  Ran run = run_in_dir(f.dir, {"run", "save.flow.yaml"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string runs = f.last_run();

  // s0002 matched on its first selector in that run, so there is no fallback to learn from, even
  // though s0001 of the same run could be repaired.
  Ran other_step = run_in_dir(f.dir, {"heal", "save.flow.yaml", "--from-run", runs, "--step", "s0002"});
  EXPECT_EQ(other_step.code, 2);
  EXPECT_EQ(other_step.err,
            "error: step s0002 did not pass through a fallback on that run; nothing to repair there\n");

  Ran missing = run_in_dir(f.dir, {"heal", "save.flow.yaml", "--from-run", "nowhere"});
  EXPECT_EQ(missing.err, "error: cannot read nowhere: No such file or directory (os error 2)\n");

  // An empty object is valid JSON, so the refusal comes from the missing report fields and not
  // from the parser.
  write_file(f.dir + "/bad.json", "{}");
  Ran bad = run_in_dir(f.dir, {"heal", "save.flow.yaml", "--from-run", "bad.json"});
  EXPECT_EQ(bad.err.rfind("error: bad.json is not a run report: missing field `name`", 0), 0u) << bad.err;

  // A newer recording of the flow: the run replayed another one.
  write_file(f.dir + "/save.trace.jsonl", trace_text(f.dir + "/save.html", "11111111-2b1a-4c3d-9e8f-0a1b2c3d4e5f"));
  // The steps are identical and only the trace id differs, so the id alone decides that the run
  // belongs to another recording.
  Ran stale = run_in_dir(f.dir, {"heal", "save.flow.yaml", "--from-run", runs});
  EXPECT_EQ(stale.code, 2);
  EXPECT_EQ(stale.err, "error: " + runs + "/result.json replayed another recording than save.trace.jsonl; run the "
                       "flow again, then repair\n");
  // Checked after all four refusals, so it covers each of them: none may leave a proposal behind.
  EXPECT_FALSE(path_exists(f.dir + "/save.proposed.jsonl"));
}

// A page on a loopback server whose button label can be renamed between
// commands.
class DriftingPage {
 public:
  DriftingPage()
      : server_([this](const test::RecordedRequest& req) {
          if (req.target != "/save.html") return test::Reply::make(404, "not found", {}, "text/plain");
          // Requests are answered while the test's own thread may call rename, so the label is
          // read under the lock.
          std::lock_guard<std::mutex> lock(mu_);
          return test::Reply::make(200,
                                   "<!doctype html><html><body><button id=\"save\" onclick=\"document.getElementById("
                                   "'banner').textContent='Saved'\">" +
                                       label_ + "</button><p id=\"banner\">Draft</p></body></html>",
                                   {}, "text/html");
        }) {}
  // Affects only pages served afterwards; one that is already loaded keeps its old label.
  void rename(std::string label) {
    std::lock_guard<std::mutex> lock(mu_);
    label_ = std::move(label);
  }
  std::string url() const { return server_.url("/save.html"); }

 private:
  std::mutex mu_;
  std::string label_ = "Save";
  // Declared last on purpose of order: members are built top to bottom and destroyed in reverse,
  // so the mutex and label exist before the server can take a request and outlive it at the end.
  // Moving it up would let the handler touch members that are not there.
  test::HttpServer server_;
};

// Heal by re-recording in headless Chromium: a flow that still matches the
// page is healthy; after the button's label is renamed the heal proposes a
// new ladder for review, --apply-proposal installs it and `run` passes.
TEST(HealCommand, ReRecordingAgainstTheLiveApp) {
  // The flow clicks by #save, and the button keeps that id when renamed. The step therefore still
  // works after the rename, and what differs is the recorded selectors, which hold the label too.
  DriftingPage page;
  const std::string dir = fresh_dir("heal-live");
  write_file(dir + "/save.flow.yaml", "name: save\napp: web\nurl: " + page.url() +
                                          "\nsteps:\n  - Click \"css:#save\"\n  - assert: the page shows Saved\n");
  Ran rec = run_in_dir(dir, {"record", "save.flow.yaml", "--author", "rules", "--headless", "--recording-detail",
                                "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  const std::string recorded = slurp(dir + "/save.trace.jsonl");

  Ran healthy = run_in_dir(dir, {"heal", "save.flow.yaml", "--author", "rules", "--headless"});
  EXPECT_EQ(healthy.code, 0) << healthy.out << healthy.err;
  EXPECT_EQ(healthy.out,
            "  [AUTHOR rules] 1: Click \"css:#save\"\n"
            "  [AUTHOR rules] 2: the page shows Saved\n"
            "HEALTHY: save \u2014 trace matches the live app\n");
  EXPECT_FALSE(path_exists(dir + "/save.proposed.jsonl"));
  // A healthy heal records the flow again in full, yet the trace must stay the same byte for byte.
  EXPECT_EQ(slurp(dir + "/save.trace.jsonl"), recorded);

  page.rename("Store");
  Ran drifted = run_in_dir(dir, {"heal", "save.flow.yaml", "--author", "rules", "--headless"});
  EXPECT_EQ(drifted.code, 1) << drifted.out << drifted.err;
  EXPECT_EQ(drifted.out,
            "  [AUTHOR rules] 1: Click \"css:#save\"\n"
            "  [AUTHOR rules] 2: the page shows Saved\n"
            "  [CHANGED] s0001 Click \"css:#save\" (selectors)\n"
            "REVIEW: save.heal.html (before/after with frames)\n"
            "PROPOSED: review save.proposed.jsonl then apply it with --apply-proposal\n");
  EXPECT_EQ(slurp(dir + "/save.trace.jsonl"), recorded);
  // Read before applying, because that removes the file. The copy is compared with the trace
  // afterwards, to show that exactly the reviewed text was installed.
  const std::string proposal = slurp(dir + "/save.proposed.jsonl");
  EXPECT_NE(proposal.find("Store"), std::string::npos) << proposal;
  EXPECT_TRUE(path_exists(dir + "/save.heal.html"));

  Ran apply = run_in_dir(dir, {"heal", "save.flow.yaml", "--apply-proposal"});
  EXPECT_EQ(apply.code, 0) << apply.err;
  EXPECT_EQ(apply.out, "APPLIED: save.trace.jsonl updated in place\n");
  EXPECT_EQ(slurp(dir + "/save.trace.jsonl"), proposal);
  EXPECT_FALSE(path_exists(dir + "/save.proposed.jsonl"));

  Ran run = run_in_dir(dir, {"run", "save.flow.yaml", "--headless", "--recording-detail", "off"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("DEGRADED"), std::string::npos) << run.out;
}

// Healing without a model backend authors every plain step by the step
// grammar: heal says so once, naming the steps, not once a step.
TEST(HealCommand, TheWarningThatNoModelAuthoredTheStepsIsSaidOnce) {
  DriftingPage page;
  const std::string dir = fresh_dir("heal-no-model");
  // Two plain steps and one assertion. The warning must name steps 1 and 2 but not 3, since an
  // assertion is authored by rules even when a model is configured or missing.
  write_file(dir + "/save.flow.yaml", "name: save\napp: web\nurl: " + page.url() +
                                          "\nsteps:\n  - Click \"css:#save\"\n  - Click \"Save\"\n"
                                          "  - assert: the page shows Saved\n");
  // Recorded with --author rules, while the heal below gives no author and falls back to the same
  // rules. Both make the same selectors, so the flow still counts as healthy.
  Ran rec = run_in_dir(dir, {"record", "save.flow.yaml", "--author", "rules", "--headless", "--recording-detail",
                                "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  // No model from the environment or from a configuration file.
  Ran heal = test::run_program(VORNSTEAD_EXE, {"heal", "save.flow.yaml", "--headless"},
                               {.cwd = dir,
                                .env = {"HOME=" + dir, "XDG_CONFIG_HOME=" + dir},
                                .drop = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_"}});
  EXPECT_EQ(heal.code, 0) << heal.out << heal.err;
  EXPECT_EQ(heal.out,
            "  [AUTHOR fallback] 1: Click \"css:#save\"\n"
            "  [AUTHOR fallback] 2: Click \"Save\"\n"
            "  [AUTHOR rules] 3: the page shows Saved\n"
            "HEALTHY: save \u2014 trace matches the live app\n");
  EXPECT_NE(heal.err.find("WARNING: steps 1, 2: no model backend is configured; Author::Auto used deterministic "
                          "rules for these plain steps. Configure a model for natural-language authoring, use "
                          "`rules:` for an intentional per-step rule, or `--author rules` globally\n"),
            std::string::npos)
      << heal.err;
  // Beside the notice before the recording, one warning.
  size_t said = 0;
  // Counts every occurrence, moving one character past each hit so the search goes forward. Two
  // are expected: the notice before the recording and the one naming steps 1 and 2. A warning for
  // each step would bring the count to three.
  for (size_t at = heal.err.find("WARNING: "); at != std::string::npos; at = heal.err.find("WARNING: ", at + 1))
    ++said;
  EXPECT_EQ(said, 2u) << heal.err;
}

// A multi-surface flow heals through the same surface registry its
// recording used.
TEST(HealCommand, AMultiSurfaceFlowReRecordsThroughItsSurfaces) {
  test::HttpServer service([](const test::RecordedRequest&) { return test::Reply::make(200, R"({"status":"ok"})"); });
  const std::string dir = fresh_dir("heal-multi");
  // The six leading spaces place the line under a nested "steps:" key, which is indented by four.
  // Both surfaces reuse the same text.
  const std::string check = "      - assert_api: {request: GET " + service.url("/health") + ", status: 200}\n";
  write_file(dir + "/two.flow.yaml", "name: two\napps:\n  shop: {app: api}\n  backend: {app: api}\nsteps:\n"
                                     "  - in: shop\n    steps:\n" + check +
                                         "  - in: backend\n    steps:\n" + check);
  Ran rec = run_in_dir(dir, {"record", "two.flow.yaml", "--author", "rules", "--recording-detail", "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  Ran heal = run_in_dir(dir, {"heal", "two.flow.yaml", "--author", "rules"});
  EXPECT_EQ(heal.code, 0) << heal.out << heal.err;
  // Only the verdict line is looked for, so the author lines printed before it are left open.
  EXPECT_NE(heal.out.find("HEALTHY: two \u2014 trace matches the live app\n"), std::string::npos) << heal.out;
}

// What a heal prints is masked as what `record` prints: a secret the flow
// resolved is never shown, wherever else the flow's text holds its value.
TEST(HealCommand, ResolvedSecretsAreMaskedInWhatItPrints) {
  const std::string dir = fresh_dir("heal-secret");
  // The value reaches the flow in two ways: through ${VS_HEAL_PW} in the first step and written
  // out in the assertion. The written-out copy is the one that masking has to catch.
  const std::string secret = "Adm1n-Secret-77";
  // Shared by both versions of the page, so the only thing that changes between them is the
  // paragraph under the form.
  const std::string form = "<label for=pw>Password</label><input id=pw type=password>";
  write_file(dir + "/login.html", "<!doctype html><html><body>" + form + "<p>Welcome</p></body></html>");
  write_file(dir + "/login.flow.yaml", "name: login\napp: web\nurl: file://" + dir +
                                           "/login.html\nsteps:\n  - Type ${VS_HEAL_PW} into the \"Password\" field\n"
                                           "  - assert: page does not show " + secret + "\n");
  // The secret is passed in the environment of the started program, so each command here has to go
  // through this helper to resolve the reference.
  auto with_secret = [&](std::vector<std::string> args) {
    return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = dir, .env = {"VS_HEAL_PW=" + secret}});
  };
  Ran rec = with_secret({"record", "login.flow.yaml", "--author", "rules", "--headless", "--recording-detail", "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  EXPECT_EQ(rec.out.find(secret), std::string::npos) << rec.out;

  Ran heal = with_secret({"heal", "login.flow.yaml", "--author", "rules", "--headless"});
  EXPECT_EQ(heal.code, 0) << heal.out << heal.err;
  // The reference in step 1 is printed as written, because it reveals nothing. The literal value
  // in step 2 becomes <masked>.
  EXPECT_EQ(heal.out,
            "  [AUTHOR rules] 1: Type ${VS_HEAL_PW} into the \"Password\" field\n"
            "  [AUTHOR rules] 2: page does not show <masked>\n"
            "HEALTHY: login \u2014 trace matches the live app\n");
  EXPECT_EQ(heal.err.find(secret), std::string::npos) << heal.err;

  Ran json = with_secret({"heal", "login.flow.yaml", "--author", "rules", "--headless", "--json"});
  EXPECT_EQ(json.code, 0) << json.out << json.err;
  EXPECT_EQ(json.out.find(secret), std::string::npos) << json.out;
  // Without this check the search above would also pass if the step's text were simply left out of
  // the JSON.
  EXPECT_NE(json.out.find("page does not show <masked>"), std::string::npos) << json.out;

  // The page now shows the value: the heal's failure is masked too.
  write_file(dir + "/login.html", "<!doctype html><html><body>" + form + "<p>" + secret + "</p></body></html>");
  // The assertion that the page does not show the value now fails, so the heal ends in 2. Both
  // streams are searched together, since the value must not appear in either.
  Ran failed = with_secret({"heal", "login.flow.yaml", "--author", "rules", "--headless"});
  EXPECT_EQ(failed.code, 2) << failed.out << failed.err;
  EXPECT_EQ((failed.out + failed.err).find(secret), std::string::npos) << failed.out << failed.err;
}

}  // namespace
}  // namespace vs::commands
