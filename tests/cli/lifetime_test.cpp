// Nothing the program starts outlives it: the agent under test and a
// suite hook, each a shell that leaves a grandchild behind, are ended when
// the program alone is sent SIGTERM, SIGINT or SIGKILL (as a supervisor or
// the out-of-memory killer sends them, not a terminal to the whole group):
// neither writes its late file, and both processes are gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/test_files.h"
#include "support/fake_model_server.h"
#include "support/files.h"
#include "support/program.h"

namespace vs::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the shell and its grandchild wait before writing their files.
constexpr int kDelaySeconds = 3;

// A shell that notes its pid and its grandchild's, then each writes a file
// after the delay.
std::string late_writer(const std::string& dir) {
  const std::string delay = std::to_string(kDelaySeconds);
  return "echo $$ > " + dir + "/child.pid\n" +                                            //
         "sh -c 'echo $$ > " + dir + "/grand.pid; sleep " + delay + "; echo late > " +  //
         dir + "/grand.out' &\n" +                                                       //
         "sleep " + delay + "\necho late > " + dir + "/child.out\n";
}

const std::string kFlow = "name: late agent\napp: agent\nagent:\n  command: sh late.sh\nsteps:\n  - prompt: hi\n";

// The pid a file holds once it is written whole; 0 before.
pid_t pid_in(const std::string& path) {
  const std::string text = test::slurp(path);
  if (text.empty() || text.back() != '\n') return 0;
  return static_cast<pid_t>(std::stol(text));
}

// A process that no longer runs: gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test::slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

struct Case {
  const char* what;
  bool hook;  // the writer is a suite hook of `run`, else the agent of `record`
  int sig;
};

TEST(Lifetime, WhatTheProgramStartedEndsWithIt) {
  const Case cases[] = {
      {"agent, SIGTERM", false, SIGTERM}, {"agent, SIGINT", false, SIGINT}, {"agent, SIGKILL", false, SIGKILL},
      {"hook, SIGTERM", true, SIGTERM},   {"hook, SIGINT", true, SIGINT},   {"hook, SIGKILL", true, SIGKILL},
  };
  test::FakeModelServer model;
  // The cases run side by side, so the test waits out one delay in all.
  struct Started {
    const Case* c;
    std::string dir;
    std::unique_ptr<test::Program> program;
    pid_t child = 0, grand = 0;
  };
  std::vector<Started> started;
  for (const Case& c : cases) {
    Started s{&c, test::fresh_dir("lifetime"), nullptr};
    test::write_file(s.dir + "/late.sh", late_writer(s.dir));
    test::write_file(s.dir + "/late.flow.yaml", kFlow);
    std::vector<std::string> args{"record", "late.flow.yaml"};
    if (c.hook) {
      test::write_file(s.dir + "/suite.yaml", "before_each: sh late.sh\n");
      // The hook runs before the trace is read.
      test::write_file(s.dir + "/late.trace.jsonl", "");
      args = {"run", "late.flow.yaml"};
    }
    s.program = std::make_unique<test::Program>(
        VORNSTEAD_EXE, args,
        test::Launch{.cwd = s.dir,
                     .env = {"VORNSTEAD_AGENT_UPSTREAM=" + model.url("/v1"), "VORNSTEAD_NO_UPDATE_CHECK=1"},
                     .deadline = 60s});
    ASSERT_GT(s.program->pid(), 0) << c.what;
    started.push_back(std::move(s));
  }
  // Each program is signalled as soon as its shell and grandchild have
  // noted their pids, well within their delay, whichever case gets there
  // first: a suite hook starts sooner than an agent does, and on a busy
  // machine waiting for the cases in turn could let a hook's shell write its
  // file before its program was signalled at all.
  const auto until = Clock::now() + 30s;
  size_t signalled = 0;
  while (signalled < started.size() && Clock::now() < until) {
    for (Started& s : started) {
      if (s.child > 0 && s.grand > 0) continue;
      s.child = pid_in(s.dir + "/child.pid");
      s.grand = pid_in(s.dir + "/grand.pid");
      if (s.child > 0 && s.grand > 0) {
        s.program->signal(s.c->sig);
        ++signalled;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  for (Started& s : started)
    ASSERT_TRUE(s.child > 0 && s.grand > 0) << s.c->what << "\n" << s.program->err_so_far();
  // Every shell started before its program was signalled, so by now plus the
  // delay each would have written its file had it lived on.
  const auto written = Clock::now() + std::chrono::seconds(kDelaySeconds) + 1s;
  for (Started& s : started) {
    SCOPED_TRACE(s.c->what);
    test::Ran r = s.program->wait();
    // A program ended by SIGINT exits 130, by SIGTERM 143.
    if (s.c->sig == SIGKILL)
      EXPECT_EQ(r.signal, SIGKILL);
    else
      EXPECT_EQ(r.code, s.c->sig == SIGINT ? 130 : 143) << r.err;
  }
  std::this_thread::sleep_until(written);
  for (Started& s : started) {
    SCOPED_TRACE(s.c->what);
    EXPECT_FALSE(test::path_exists(s.dir + "/child.out"));
    EXPECT_FALSE(test::path_exists(s.dir + "/grand.out"));
    EXPECT_TRUE(ended(s.child));
    EXPECT_TRUE(ended(s.grand));
  }
}

}  // namespace
}  // namespace vs::cli
