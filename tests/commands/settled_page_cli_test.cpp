// Record, then replay, as real processes in headless Chromium against
// loopback pages whose scripts act a moment after the user does: a check
// that something is absent is judged on the page the action leads to, never
// on the one it left; and a step that fails on a page the server answered
// with an error status says which status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program.h"
#include "test_files.h"
#include "web_cli.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::path_exists;
using test::Ran;
using test::write_file;

// A search form whose page script submits it 400 ms after Enter, as many
// pages do (after a debounce or an animation); the same form without the
// script, where Enter does nothing; and the results page.
const std::string kForm = "<form id=\"f\" action=\"/results\"><label for=\"q\">Search</label><input id=\"q\" name=\"q\"></form>";
const std::string kDeferredSubmit =
    kForm +
    "<script>document.getElementById('q').addEventListener('keydown', function (e) {"
    "  if (e.key !== 'Enter') return;"
    "  e.preventDefault();"
    "  setTimeout(function () { document.getElementById('f').submit(); }, 400);"
    "});</script>";
const std::string kInertForm =
    kForm + "<script>document.getElementById('q').addEventListener('keydown', function (e) {"
            "  if (e.key === 'Enter') e.preventDefault();"
            "});</script>";

std::vector<std::string> search_steps(const std::string& check) {
  return {"Type shoes into the \"Search\" field", "Press Enter", "assert: " + check};
}

// The check after the action is judged on the results page the script
// opens: recording refuses the flow, and every replay of a trace recorded
// where Enter did nothing fails. A check that holds on the results page
// passes after waiting for it, as does one on a page that never navigates.
TEST(SettledPageCli, AnAbsenceCheckAfterAnActionIsJudgedOnThePageTheActionLeadsTo) {
  Site site("Shop");
  site.page("/search", kDeferredSubmit);
  site.page("/results", "<p>Search results for shoes</p>");
  const std::string dir = fresh_dir("settled-absence");
  write_file(dir + "/absent.flow.yaml",
             flow("absent", site.url("/search"), search_steps("page does not show Search results for")));
  write_file(dir + "/control.flow.yaml",
             flow("control", site.url("/search"), search_steps("page does not show Nothing matched")));

  Ran refused = record(dir, "absent.flow.yaml");
  EXPECT_NE(refused.code, 0) << refused.out << refused.err;
  EXPECT_NE((refused.out + refused.err).find("Search results for shoes"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_FALSE(path_exists(dir + "/absent.trace.jsonl")) << "a recording whose check failed writes no trace";

  Ran control = record(dir, "control.flow.yaml");
  EXPECT_EQ(control.code, 0) << control.out << control.err;
  Ran control_run = replay(dir, "control.flow.yaml");
  EXPECT_EQ(control_run.code, 0) << control_run.out << control_run.err;

  // Recorded where Enter does nothing, the check holds; replayed where the
  // page submits after a moment, it never does.
  site.page("/search", kInertForm);
  Ran recorded = record(dir, "absent.flow.yaml");
  ASSERT_EQ(recorded.code, 0) << recorded.out << recorded.err;
  site.page("/search", kDeferredSubmit);
  for (int i = 0; i < 3; ++i) {
    Ran run = replay(dir, "absent.flow.yaml");
    EXPECT_EQ(run.code, 1) << "replay " << i << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("expected no text 'Search results for', got '"), std::string::npos)
        << "replay " << i << "\n" << run.out;
  }
}

// A page answered with an error status fails its next step with a text
// that names the status, not only the element it lacks.
TEST(SettledPageCli, AStepThatFailsOnAnErrorPageNamesTheStatusThePageAnswered) {
  Site site("Shop");
  site.page("/start", "<button>Continue</button>");
  const std::string dir = fresh_dir("settled-status");
  write_file(dir + "/status.flow.yaml", flow("status", site.url("/start"), {"Click \"Continue\""}));
  Ran recorded = record(dir, "status.flow.yaml");
  ASSERT_EQ(recorded.code, 0) << recorded.out << recorded.err;

  site.page("/start", "<h1>Something went wrong</h1>", 500);
  Ran run = replay(dir, "status.flow.yaml");
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("the page answered HTTP 500"), std::string::npos) << run.out;

  site.page("/start", "<h1>Not here</h1>", 404);
  run = replay(dir, "status.flow.yaml");
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("the page answered HTTP 404"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vs::commands
