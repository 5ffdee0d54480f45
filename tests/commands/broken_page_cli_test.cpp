// A page under test that breaks while `vornstead run` replays a flow on it,
// in headless Chromium, run as a real process: its script starts a loop
// that never yields, or its renderer is killed. The run ends soon after,
// naming what happened, instead of waiting out one call deadline after
// another. And a run leaves nothing of the browser's in the temporary
// folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/program.h"
#include "test_files.h"
#include "web_cli.h"

namespace vs::commands {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::fresh_dir;
using test::Ran;
using test::write_file;

// What the page's Go button does: what the flow was recorded on, a loop
// that never yields, or nothing (the page then never shows what the flow
// waits for); "/clicked" is asked for in every case.
enum class Mode { Shows, Loops, Idle };

// Serves the page, its button acting as `mode` says when clicked.
class BrokenPage {
 public:
  BrokenPage()
      : server_([this](const test::RecordedRequest& req) {
          if (req.target == "/clicked") return test::Reply::make(204, "", {}, "text/plain");
          if (req.target != "/") return test::Reply::make(404, "not found", {}, "text/plain");
          std::string act = "document.getElementById('out').textContent = 'Done';";
          if (mode.load() == Mode::Loops) act = "for (;;) {}";
          if (mode.load() == Mode::Idle) act = "";
          return test::Reply::make(200,
                                   "<!doctype html><html><head><title>Broken</title></head><body>"
                                   "<p id=\"out\">Waiting</p><button id=\"go\" onclick=\"fetch('/clicked'); "
                                   "setTimeout(() => { " + act + " }, 50)\">Go</button></body></html>",
                                   {}, "text/html");
        }) {}

  std::string url() const { return server_.url("/"); }
  // How often Go was clicked.
  size_t clicks() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/clicked";
    return n;
  }

  std::atomic<Mode> mode{Mode::Shows};

 private:
  test::HttpServer server_;
};

// A flow that clicks Go, then checks for Done within `seconds`, recorded on
// the page while it shows Done; the folder it is in.
std::string recorded_flow(BrokenPage& page, int seconds) {
  const std::string dir = fresh_dir("broken-page");
  write_file(dir + "/broken.flow.yaml",
             flow("broken", page.url(),
                  {"Click \"Go\"", "assert: the page shows Done within " + std::to_string(seconds) + " seconds"}));
  page.mode.store(Mode::Shows);
  Ran recorded = record(dir, "broken.flow.yaml");
  EXPECT_EQ(recorded.code, 0) << recorded.out << recorded.err;
  return dir;
}

// The whole of a /proc file (whose size reads as 0); empty when it is gone.
std::string proc_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Kills every Chromium renderer process that descends from `root`; how
// many it killed.
int kill_renderers_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> renderers;
  for (const std::string& name : test::entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = proc_file("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // "pid (comm) state ppid ...".
    parent[pid] = std::atoi(stat.c_str() + close + 4);
    if (proc_file("/proc/" + name + "/cmdline").find("--type=renderer") != std::string::npos)
      renderers.push_back(pid);
  }
  int killed = 0;
  for (pid_t r : renderers) {
    for (pid_t p = parent[r]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p != root) continue;
      if (::kill(r, SIGKILL) == 0) ++killed;
      break;
    }
  }
  return killed;
}

TEST(BrokenPageCli, AScriptThatNeverYieldsIsNamedWithinTheChecksBudget) {
  BrokenPage page;
  const std::string dir = recorded_flow(page, 5);
  page.mode.store(Mode::Loops);
  const auto t0 = Clock::now();
  Ran run = replay(dir, "broken.flow.yaml");
  const auto took = Clock::now() - t0;
  EXPECT_NE(run.code, 0) << run.out << run.err;
  const std::string said = run.out + run.err;
  EXPECT_NE(said.find("the page's script did not yield within "), std::string::npos) << said;
  EXPECT_NE(said.find("(a script that loops or blocks)"), std::string::npos) << said;
  // A check of 5 seconds, not one call deadline after another (each call
  // of 30 s, a minute and a half in all).
  EXPECT_LT(took, 80s) << said;
}

TEST(BrokenPageCli, ARendererKilledDuringAWaitEndsItAtOnce) {
  BrokenPage page;
  const std::string dir = recorded_flow(page, 90);
  page.mode.store(Mode::Idle);
  const size_t recorded_clicks = page.clicks();
  test::Program run(VORNSTEAD_EXE, {"run", "broken.flow.yaml", "--headless", "--recording-detail", "off"},
                    {.cwd = dir, .drop = kNotInherited});
  ASSERT_GT(run.pid(), 0);
  // The click is done and the 90-second check under way.
  const auto until = Clock::now() + 120s;
  while (page.clicks() == recorded_clicks && Clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_GT(page.clicks(), recorded_clicks) << run.err_so_far();
  std::this_thread::sleep_for(1s);
  ASSERT_GT(kill_renderers_of(run.pid()), 0);
  const auto killed = Clock::now();
  Ran ran = run.wait();
  const auto took = Clock::now() - killed;
  EXPECT_NE(ran.code, 0) << ran.out << ran.err;
  const std::string said = ran.out + ran.err;
  EXPECT_NE(said.find("the page's renderer crashed"), std::string::npos) << said;
  // Not the rest of the 90 seconds.
  EXPECT_LT(took, 45s) << said;
}

TEST(BrokenPageCli, ARunLeavesNothingInTheTemporaryFolder) {
  BrokenPage page;
  const std::string dir = recorded_flow(page, 5);
  const std::string temp = fresh_dir("broken-page-tmp");
  Ran run = replay(dir, "broken.flow.yaml", {"TMPDIR=" + temp});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(test::entries(temp), std::vector<std::string>{});
}

}  // namespace
}  // namespace vs::commands
