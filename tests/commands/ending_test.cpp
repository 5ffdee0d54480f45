// How the program ends when it cannot finish normally: a run ended by
// SIGTERM removes its Chromium profile as a finished run does, and says it
// was interrupted whenever the signal comes, with records that list every
// step; output the program could not write (a closed pipe, a full disk) is
// reported and never ends in status 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/program.h"
#include "test_files.h"

extern char** environ;

namespace vs::commands {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<std::string> profiles_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : test::entries(dir))
    if (name.rfind("vornstead-chromium-", 0) == 0) out.push_back(name);
  return out;
}

TEST(Ending, ARunEndedBySigtermRemovesItsBrowserProfile) {
  // The page never comes while the test waits: the run is in the browser
  // when the signal arrives.
  test::HttpServer site([](const test::RecordedRequest&) {
    test::Reply slow = test::Reply::make(200, "<p>late</p>", {}, "text/html");
    slow.delay = 20s;
    return slow;
  });
  const std::string dir = test::fresh_dir("ending-web");
  const std::string tmp = test::fresh_dir("ending-tmp");
  test::write_file(dir + "/slow.flow.yaml", "name: slow\napp: web\nurl: " + site.url("/slow.html") +
                                                "\nsteps:\n  - assert: the page shows late\n");
  test::Program run(VORNSTEAD_EXE, {"record", "slow.flow.yaml", "--headless", "--author", "rules"},
                    {.cwd = dir, .env = {"TMPDIR=" + tmp, "VORNSTEAD_NO_UPDATE_CHECK=1"}, .deadline = 60s});
  ASSERT_GT(run.pid(), 0);
  // The browser has asked for the page.
  const auto until = Clock::now() + 30s;
  while (site.requests().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(site.requests().empty()) << run.err_so_far();
  ASSERT_EQ(profiles_in(tmp).size(), 1u);
  run.signal(SIGTERM);
  test::Ran r = run.wait();
  EXPECT_EQ(r.code, 143) << r.err;
  EXPECT_EQ(profiles_in(tmp), std::vector<std::string>{});
}

// A web run interrupted before its first step, at each moment it may be
// then: during the suite's before_each hook, before the browser is up (its
// program started, Chromium not yet), during Chromium's start, and during
// the first load of the page (held by the server). Each is sent SIGTERM
// when the hook, the browser's program or the server says it is there. Each
// says "interrupted by SIGTERM", never the fault the interruption caused
// in the hook or the browser, exits 143, and its result.json and junit.xml
// list the three steps of the trace: the first errored, the rest not run.
TEST(Ending, AnInterruptBeforeTheFirstStepSaysSoAndListsEveryStep) {
  const std::string examples = std::string(VS_FIXTURES) + "/../../examples/";
  test::HttpServer site([](const test::RecordedRequest&) {
    test::Reply held = test::Reply::make(200, "<p>late</p>", {}, "text/html");
    held.delay = 60s;
    return held;
  });
  std::string chromium = "/usr/bin/chromium";
  if (const char* c = std::getenv("CHROME"); c != nullptr && *c != '\0') chromium = c;
  enum class Moment { Hook, BeforeBrowser, BrowserStart, FirstLoad };
  struct Case {
    const char* what;
    Moment moment;
  };
  const Case cases[] = {{"during the before_each hook", Moment::Hook},
                        {"before the browser is up", Moment::BeforeBrowser},
                        {"during the browser's start", Moment::BrowserStart},
                        {"during the first load", Moment::FirstLoad}};
  struct Started {
    const Case* c;
    std::string dir;
    std::unique_ptr<test::Program> program;
  };
  std::vector<Started> started;
  for (const Case& c : cases) {
    Started s{&c, test::fresh_dir("ending-interrupt"), nullptr};
    const std::string& dir = s.dir;
    test::write_file(dir + "/login.flow.yaml", test::slurp(examples + "login.flow.yaml"));
    // The page address differs per case, so the server tells which run asks.
    test::write_file(dir + "/login.trace.jsonl", test::slurp(examples + "login.trace.jsonl"));
    std::vector<std::string> env = {"VORNSTEAD_NO_UPDATE_CHECK=1", "TMPDIR=" + test::fresh_dir("ending-tmp")};
    if (c.moment == Moment::Hook) test::write_file(dir + "/suite.yaml", "before_each: touch there; exec sleep 60\n");
    if (c.moment == Moment::BeforeBrowser || c.moment == Moment::BrowserStart) {
      const std::string then = c.moment == Moment::BeforeBrowser ? "exec sleep 60" : "exec '" + chromium + "' \"$@\"";
      test::write_file(dir + "/chrome.sh", "#!/bin/sh\ntouch '" + dir + "/there'\n" + then + "\n");
      EXPECT_EQ(::chmod((dir + "/chrome.sh").c_str(), 0755), 0);
      env.push_back("CHROME=" + dir + "/chrome.sh");
    }
    const std::string url = site.url("/" + std::to_string(started.size()));
    s.program = std::make_unique<test::Program>(
        VORNSTEAD_EXE,
        std::vector<std::string>{"run", "login.flow.yaml", "--recording-detail", "off", "--var", "LOGIN_URL=" + url},
        test::Launch{.cwd = dir, .env = env, .deadline = 90s});
    ASSERT_GT(s.program->pid(), 0);
    started.push_back(std::move(s));
  }
  // Each program is signalled once its moment has come.
  auto there = [&](size_t i) {
    if (started[i].c->moment != Moment::FirstLoad) return test::path_exists(started[i].dir + "/there");
    const std::string page = "/" + std::to_string(i) + "/login.html";
    for (const auto& req : site.requests())
      if (req.target == page) return true;
    return false;
  };
  std::vector<bool> signalled(started.size(), false);
  const auto until = Clock::now() + 60s;
  while (std::count(signalled.begin(), signalled.end(), true) < static_cast<long>(started.size()) &&
         Clock::now() < until) {
    for (size_t i = 0; i < started.size(); ++i) {
      if (signalled[i] || !there(i)) continue;
      started[i].program->signal(SIGTERM);
      signalled[i] = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  for (size_t i = 0; i < started.size(); ++i) {
    Started& s = started[i];
    SCOPED_TRACE(s.c->what);
    EXPECT_TRUE(signalled[i]) << s.program->err_so_far();
    test::Ran r = s.program->wait();
    EXPECT_EQ(r.code, 143) << r.err;
    // The one error it prints is the interruption.
    EXPECT_TRUE(r.err.ends_with("error: interrupted by SIGTERM\n")) << r.err;
    EXPECT_EQ(r.err.find("error: "), r.err.rfind("error: ")) << r.err;
    EXPECT_EQ(r.out, "");

    std::vector<std::string> runs;
    for (const std::string& name : test::entries(s.dir + "/.vornstead/runs"))
      if (test::path_exists(s.dir + "/.vornstead/runs/" + name + "/result.json")) runs.push_back(name);
    if (runs.size() != 1u) {
      ADD_FAILURE() << runs.size() << " run folders with a result.json";
      continue;
    }
    const std::string run_dir = s.dir + "/.vornstead/runs/" + runs[0];
    auto result = json::parse(test::slurp(run_dir + "/result.json"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->as_object().at("trace_id").as_string(), "7d0f5c8e-2b1a-4c3d-9e8f-0a1b2c3d4e5f");
    const json::Array& steps = result->as_object().at("steps").as_array();
    if (steps.size() != 3u) {
      ADD_FAILURE() << test::slurp(run_dir + "/result.json");
      continue;
    }
    const std::string expected[3][3] = {
        {"s0001", "errored", "interrupted by SIGTERM"},
        {"s0002", "skipped", "not run: the run stopped at an earlier step"},
        {"s0003", "skipped", "not run: the run stopped at an earlier step"},
    };
    for (size_t k = 0; k < 3; ++k) {
      const json::Object& step = steps[k].as_object();
      EXPECT_EQ(step.at("id").as_string(), expected[k][0]);
      EXPECT_EQ(step.at("status").as_string(), expected[k][1]);
      EXPECT_EQ(step.at("detail").as_string(), expected[k][2]);
    }
    const std::string junit = test::slurp(run_dir + "/junit.xml");
    EXPECT_NE(junit.find("tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"2\""), std::string::npos) << junit;
  }
}

// Where the program's standard output or error goes in a case.
enum class Sink { ClosedPipe, Full, File };

// Starts the program with its standard output and error on the sinks and
// waits for it; returns (exit code or -1, what it wrote to the File sinks).
struct Ended {
  int code = -1;
  std::string out, err;
};

Ended run_to(const std::vector<std::string>& args, const std::string& cwd, Sink out, Sink err) {
  const std::string out_path = cwd + "/stdout.txt", err_path = cwd + "/stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int closed[2] = {-1, -1};
  if (pipe2(closed, O_CLOEXEC) != 0) return {};
  close(closed[0]);  // nobody will ever read
  auto place = [&](Sink sink, int fd, const std::string& path) {
    if (sink == Sink::ClosedPipe) posix_spawn_file_actions_adddup2(&fa, closed[1], fd);
    if (sink == Sink::Full) posix_spawn_file_actions_addopen(&fa, fd, "/dev/full", O_WRONLY, 0);
    if (sink == Sink::File) posix_spawn_file_actions_addopen(&fa, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  };
  place(out, 1, out_path);
  place(err, 2, err_path);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> words{VORNSTEAD_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, VORNSTEAD_EXE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(closed[1]);
  if (rc != 0) return {};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ended e;
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out == Sink::File) e.out = test::slurp(out_path);
  if (err == Sink::File) e.err = test::slurp(err_path);
  return e;
}

test::Reply health_service(const test::RecordedRequest& req) {
  if (req.target == "/health") return test::Reply::make(200, R"({"status":"ok","version":"1.4.2"})");
  if (req.target == "/orders") return test::Reply::make(200, R"({"orders":[{"id":"A-17","status":"open"}]})");
  if (req.target == "/orders/A-17") return test::Reply::make(200, R"({"id":"A-17","status":"open"})");
  return test::Reply::make(404, R"({"error":"not found"})");
}

TEST(Ending, AFailedWriteIsReportedAndTheStatusIsNotZero) {
  test::HttpServer server(health_service);
  const std::string dir = test::fresh_dir("ending-writes");
  const std::string examples = std::string(VS_FIXTURES) + "/../../examples/";
  ::mkdir((dir + "/suite").c_str(), 0700);
  test::write_file(dir + "/suite/health.flow.yaml", test::slurp(examples + "health.flow.yaml"));
  test::write_file(dir + "/suite/health.trace.jsonl", test::slurp(examples + "health.trace.jsonl"));
  const std::string var = "HEALTH_URL=" + server.url("");
  // Each run passes when its output can be written.
  ASSERT_EQ(run_to({"run", "suite", "--var", var}, dir, Sink::File, Sink::File).code, 0);

  const std::string pipe_text = "error: writing standard output failed: Broken pipe (os error 32)\n";
  const std::string full_text = "error: writing standard output failed: No space left on device (os error 28)\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Sink out, err;
    std::string err_tail;  // how standard error ends, when it is a file
  };
  const Case cases[] = {
      {"a suite, output to a closed pipe", {"run", "suite", "--var", var}, Sink::ClosedPipe, Sink::File, pipe_text},
      {"a flow, output to a full disk", {"run", "suite/health.flow.yaml", "--var", var}, Sink::Full, Sink::File,
       full_text},
      {"the version, output to a closed pipe", {"--version"}, Sink::ClosedPipe, Sink::File, pipe_text},
      {"a flow, errors to a full disk", {"run", "suite/health.flow.yaml", "--var", var}, Sink::File, Sink::Full, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ended e = run_to(c.args, dir, c.out, c.err);
    EXPECT_EQ(e.code, 2) << e.err;
    if (c.err == Sink::File) {
      ASSERT_GE(e.err.size(), c.err_tail.size()) << e.err;
      EXPECT_EQ(e.err.substr(e.err.size() - c.err_tail.size()), c.err_tail);
    }
    if (c.out == Sink::File) {
      EXPECT_NE(e.out.find("PASS: "), std::string::npos) << e.out;
    }
  }
}

}  // namespace
}  // namespace vs::commands
