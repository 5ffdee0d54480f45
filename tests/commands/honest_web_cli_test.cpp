// Record, then replay, as real processes in headless Chromium against
// loopback pages, for results that must not lie: a count over the author's
// selector, typing only into what takes text, a select behind a page's own
// dropdown widget, a fallback rung only on a control of the recorded kind
// (and heal --from-run on a run that failed), and a reuse that keeps
// adjacent identical steps apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program.h"
#include "test_files.h"
#include "web_cli.h"

namespace vs::commands {
namespace {

using test::entries;
using test::fresh_dir;
using test::Ran;
using test::slurp;
using test::write_file;

size_t line_count(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Three cells named differently: the count is taken on the author's
// selector at recording and at replay, never on the accessibility name of
// the first cell.
TEST(HonestWebCli, ACountIsTakenOverEveryElementTheAuthorsSelectorNames) {
  Site site;
  site.page("/cells",
            "<table class=\"t\"><tr><td>Widget</td><td>Gadget</td><td>Gizmo</td></tr></table>"
            "<label for=\"note\">Note</label><input id=\"note\">");
  const std::string dir = fresh_dir("honest-count");
  write_file(dir + "/cells.flow.yaml",
             flow("cells", site.url("/cells"),
                  {"assert: the \"css:table.t td\" appears 3 times within 3 seconds",
                   "Remember how many \"css:table.t td\" appear as cells",
                   "Type ${captured.cells} into the \"css:#note\" field", "assert: the \"css:#note\" field contains 3"}));
  Ran rec = record(dir, "cells.flow.yaml");
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  // The count's steps keep the author's selector alone.
  const std::string trace = slurp(dir + "/cells.trace.jsonl");
  const size_t typing = trace.find("\"id\":\"s0003\"");
  ASSERT_NE(typing, std::string::npos) << trace;
  EXPECT_EQ(trace.substr(0, typing).find("\"a11y\""), std::string::npos) << trace;

  Ran again = replay(dir, "cells.flow.yaml");
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("DEGRADED"), std::string::npos) << again.out;

  // One cell fewer: the count says so (after the count's own three
  // seconds, not the ten an assertion waits by default).
  site.page("/cells",
            "<table class=\"t\"><tr><td>Widget</td><td>Gadget</td></tr></table>"
            "<label for=\"note\">Note</label><input id=\"note\">");
  Ran fewer = replay(dir, "cells.flow.yaml");
  EXPECT_EQ(fewer.code, 1) << fewer.out << fewer.err;
  EXPECT_NE(fewer.out.find("expected 3 matching elements, found 2"), std::string::npos) << fewer.out;
}

// A field's label beside a submit button of the same caption: the text goes
// into the field. A read-only field refuses typing at recording and at
// replay, with the same text.
TEST(HonestWebCli, TypingGoesIntoWhatTakesTextAndIsRefusedAlikeByWhatDoesNot) {
  Site site;
  const std::string search =
      "<label for=\"q\">Search</label><input id=\"q\"><input type=\"submit\" value=\"Search\">";
  site.page("/search", search + "<input id=\"fixed\" aria-label=\"Fixed\" value=\"fixed\" readonly>");
  const std::string dir = fresh_dir("honest-typing");
  write_file(dir + "/search.flow.yaml",
             flow("search", site.url("/search"),
                  {"Type hello into the \"Search\" field", "assert: the \"css:#q\" field contains hello"}));
  Ran rec = record(dir, "search.flow.yaml");
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  Ran again = replay(dir, "search.flow.yaml");
  EXPECT_EQ(again.code, 0) << again.out << again.err;

  const std::string refused = "is read-only, so typing cannot change it; nothing was typed";
  write_file(dir + "/fixed.flow.yaml",
             flow("fixed", site.url("/search"),
                  {"Type changed into the \"Fixed\" field", "assert: the \"css:#fixed\" field contains changed"}));
  Ran read_only = record(dir, "fixed.flow.yaml");
  EXPECT_NE(read_only.code, 0) << read_only.out << read_only.err;
  EXPECT_NE((read_only.out + read_only.err).find(refused), std::string::npos) << read_only.out << read_only.err;

  // Recorded while the field took text, replayed once it no longer does.
  site.page("/search", search + "<input id=\"fixed\" aria-label=\"Fixed\" value=\"fixed\">");
  Ran editable = record(dir, "fixed.flow.yaml");
  ASSERT_EQ(editable.code, 0) << editable.out << editable.err;
  site.page("/search", search + "<input id=\"fixed\" aria-label=\"Fixed\" value=\"fixed\" readonly>");
  Ran replayed = replay(dir, "fixed.flow.yaml");
  EXPECT_EQ(replayed.code, 1) << replayed.out << replayed.err;
  EXPECT_NE(replayed.out.find("[FAIL] s0001 Type changed into the \"Fixed\" field"), std::string::npos)
      << replayed.out;
  EXPECT_NE(replayed.out.find(refused), std::string::npos) << replayed.out;
}

// A native select that the page covers with its own dropdown widget is
// chosen at recording and at replay alike, without waiting for a pointer
// to reach it.
TEST(HonestWebCli, ASelectBehindAPagesOwnWidgetIsChosenAtReplayAsWhenRecorded) {
  Site site;
  site.page("/prefs",
            "<div style=\"position:relative;width:300px;height:40px\">"
            "<select id=\"size\" onchange=\"document.getElementById('out').textContent='size='+this.value\">"
            "<option>100px</option><option>200px</option></select>"
            "<div style=\"position:absolute;left:0;top:0;right:0;bottom:0;background:#eee\">Choose a size</div>"
            "</div><p id=\"out\">size=none</p>");
  const std::string dir = fresh_dir("honest-select");
  write_file(dir + "/prefs.flow.yaml",
             flow("prefs", site.url("/prefs"),
                  {"Select 200px from the \"css:select#size\" dropdown", "assert: the page shows size=200px"}));
  Ran rec = record(dir, "prefs.flow.yaml");
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  Ran again = replay(dir, "prefs.flow.yaml");
  EXPECT_EQ(again.code, 0) << again.out << again.err;
}

// A button renamed beside a link that bears its old caption: the replay
// does not click the link through a fallback rung, names the button's new
// caption, heal --from-run says the run failed, and a live heal proposes
// the new caption with its warning.
TEST(HonestWebCli, AFallbackTakesOnlyAControlOfTheRecordedKind) {
  Site site;
  site.answer_posts([](const test::RecordedRequest&) { return "<p>Welcome back</p>"; });
  site.page("/elsewhere", "<p>Login help</p>");
  const auto login = [&](const std::string& caption) {
    site.page("/login",
              "<a href=\"/elsewhere\"><span>Log in</span></a><form method=\"post\" action=\"/login\">"
              "<input name=\"user\" aria-label=\"User\"><button type=\"submit\" name=\"wploginattempt\">" +
                  caption + "</button></form>");
  };
  login("Log in");
  const std::string dir = fresh_dir("honest-kind");
  write_file(dir + "/login.flow.yaml",
             flow("login", site.url("/login"), {"Click \"Log in\"", "assert: the page shows Welcome back"}));
  Ran rec = record(dir, "login.flow.yaml");
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  ASSERT_TRUE(site.saw("POST /login")) << rec.out << rec.err << testing::PrintToString(site.seen());
  const std::string trace = slurp(dir + "/login.trace.jsonl");

  login("Sign in now");
  site.forget();
  Ran renamed = replay(dir, "login.flow.yaml");
  EXPECT_EQ(renamed.code, 1) << renamed.out << renamed.err;
  EXPECT_NE(renamed.out.find("[FAIL] s0001 Click \"Log in\""), std::string::npos) << renamed.out;
  EXPECT_NE(renamed.out.find("did you mean 'Sign in now'?"), std::string::npos) << renamed.out;
  EXPECT_FALSE(site.saw("GET /elsewhere"));

  // The failed run has no fallback to promote.
  const auto runs = entries(dir + "/.vornstead/runs");
  ASSERT_FALSE(runs.empty());
  Ran from_run = vornstead(dir, {"heal", "login.flow.yaml", "--from-run", ".vornstead/runs/" + runs.back()});
  EXPECT_EQ(from_run.code, 1) << from_run.out << from_run.err;
  EXPECT_NE(from_run.out.find("FAILED: s0001 Click \"Log in\" failed on that run"), std::string::npos)
      << from_run.out;
  EXPECT_NE(from_run.out.find("vornstead heal login.flow.yaml"), std::string::npos) << from_run.out;
  EXPECT_EQ(from_run.out.find("HEALTHY"), std::string::npos) << from_run.out;

  Ran heal = vornstead(dir, {"heal", "login.flow.yaml", "--author", "rules", "--headless"});
  EXPECT_EQ(heal.code, 1) << heal.out << heal.err;
  EXPECT_NE(heal.out.find("  [CHANGED] s0001 Click \"Log in\" (selectors)"), std::string::npos) << heal.out;
  EXPECT_NE(heal.err.find("WARNING: step 1: \"Log in\" is no longer on the page"), std::string::npos) << heal.err;
  EXPECT_FALSE(site.saw("GET /elsewhere"));
  EXPECT_NE(slurp(dir + "/login.proposed.jsonl").find(R"({"match":"exact","text":"Sign in now"})"),
            std::string::npos);
  EXPECT_EQ(slurp(dir + "/login.trace.jsonl"), trace);
}

// Two adjacent `Click "Add"` steps and two adjacent identical checks stay
// two each when an unchanged flow is recorded again with --reuse (the page
// title each click changes makes the two clicks' trace steps differ).
TEST(HonestWebCli, ReuseKeepsAdjacentIdenticalStepsApart) {
  Site site;
  site.page("/add",
            "<button onclick=\"const c=document.getElementById('count');"
            "c.textContent='Count '+(Number(c.textContent.slice(6))+1);document.title=c.textContent\">Add</button>"
            "<p id=\"count\">Count 0</p>");
  const std::string dir = fresh_dir("honest-reuse");
  write_file(dir + "/add.flow.yaml",
             flow("add", site.url("/add"),
                  {"Click \"Add\"", "Click \"Add\"", "assert: the page shows Count 2",
                   "assert: the page shows Count 2"}));
  Ran rec = record(dir, "add.flow.yaml");
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  const size_t lines = line_count(slurp(dir + "/add.trace.jsonl"));

  Ran reused = record(dir, "add.flow.yaml", {"--reuse"});
  ASSERT_EQ(reused.code, 0) << reused.out << reused.err;
  EXPECT_EQ(line_count(slurp(dir + "/add.trace.jsonl")), lines);
}

}  // namespace
}  // namespace vs::commands
