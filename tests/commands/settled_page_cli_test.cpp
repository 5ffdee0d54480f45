// Record, then replay, as real processes in headless Chromium against
// loopback pages whose scripts act a moment after the user does: a check
// that something is absent is judged on the page the action leads to, never
// on the one it left; and a step that fails on a page the server answered
// with an error status says which status.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/program.h"
#include "test_files.h"

namespace vs::commands {
namespace {

using test::fresh_dir;
using test::path_exists;
using test::Ran;
using test::write_file;

const std::vector<std::string> kNotInherited = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_", "VORNSTEAD_PROGRESS=",
                                                "VORNSTEAD_HEADED="};

Ran vornstead(const std::string& cwd, std::vector<std::string> args) {
  return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = cwd, .drop = kNotInherited});
}

Ran record(const std::string& cwd, const std::string& flow) {
  return vornstead(cwd, {"record", flow, "--author", "rules", "--headless", "--recording-detail", "off"});
}

Ran replay(const std::string& cwd, const std::string& flow) {
  return vornstead(cwd, {"run", flow, "--headless", "--recording-detail", "off"});
}

std::string html(const std::string& body) {
  return "<!doctype html><html><head><title>Shop</title></head><body>" + body + "</body></html>";
}

// Pages by path (the query left out), each with the status it is answered
// with; a test changes them between commands.
class Site {
 public:
  Site()
      : server_([this](const test::RecordedRequest& req) {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = pages_.find(req.target.substr(0, req.target.find('?')));
          if (it == pages_.end()) return test::Reply::make(404, "not found", {}, "text/plain");
          return test::Reply::make(it->second.first, html(it->second.second), {}, "text/html");
        }) {}

  void page(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    pages_[path] = {status, std::move(body)};
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> pages_;
  test::HttpServer server_;
};

std::string flow(const std::string& name, const std::string& url, const std::vector<std::string>& steps) {
  std::string out = "name: " + name + "\napp: web\nurl: " + url + "\nsteps:\n";
  for (const auto& s : steps) out += "  - " + s + "\n";
  return out;
}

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
  Site site;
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
  Site site;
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
