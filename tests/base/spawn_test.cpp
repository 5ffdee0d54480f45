// What a child starts ends with the engine even when the engine is killed
// the moment the child runs: the child's keeper watches its group before
// the child's program runs at all.
#include "base/spawn.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/fs.h"
#include "support/processes.h"

namespace vs {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}


// The forks of the engine stand-in so far; the second one starts the
// child's keeper.
int forks = 0;

// Holds the engine stand-in for a second before it starts a keeper, the
// second fork of a spawn, which is where a loaded machine may pause it:
// a child that already runs its program kills the engine in that second.
void hold_before_keeper() {
  if (++forks == 2) std::this_thread::sleep_for(1s);
}

// The engine stand-in: starts a shell that leaves a grandchild behind,
// notes its pid and kills the engine at once with SIGKILL. Never returns.
[[noreturn]] void be_engine(const std::string& dir) {
  ::pthread_atfork(hold_before_keeper, nullptr, nullptr);
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "sleep 60 & echo $! > " + dir + "/grand.pid; kill -KILL $PPID; exec sleep 60"};
  spec.fds = {{0, kDevNull}, {1, kDevNull}, {2, kDevNull}};
  if (!spawn_child(spec)) ::_exit(2);
  ::sleep(60);
  ::_exit(3);
}

TEST(Spawn, GrandchildEndsWhenTheChildKillsTheEngineAtOnce) {
  std::string dir = ::testing::TempDir() + "vs-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) be_engine(dir);

  int status = 0;
  const auto until = Clock::now() + 30s;
  while (::waitpid(engine, &status, WNOHANG) == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  if (Clock::now() >= until) {
    ::kill(engine, SIGKILL);
    ::waitpid(engine, &status, 0);
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "engine status " << status;

  pid_t grand = 0;
  const auto written = Clock::now() + 10s;
  while (Clock::now() < written) {
    const std::string text = slurp(dir + "/grand.pid");
    if (!text.empty() && text.back() == '\n') {
      grand = static_cast<pid_t>(std::stol(text));
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grand, 0);
  // The keeper ends the group as soon as it sees the engine gone; the bound
  // only keeps a loaded machine from failing the test.
  const auto gone = Clock::now() + 10s;
  while (!test::process_ended(grand) && Clock::now() < gone) std::this_thread::sleep_for(10ms);
  const bool grand_ended = test::process_ended(grand);
  if (!grand_ended) ::kill(grand, SIGKILL);
  EXPECT_TRUE(grand_ended) << "the grandchild outlived the engine";
  std::remove((dir + "/grand.pid").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vs
