// Record, then replay, as real processes in headless Chromium against
// loopback pages: a step that fails on a page the server answered with an
// error status says which status.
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
