// What a child starts ends with the engine, wherever it went: the engine
// killed the moment the child runs, a grandchild left in the child's group
// or in a session of its own whose parent has gone, and the ending of every
// child on a signal. The host process keeps its own children as they were,
// and a child's status reaches the engine as waitpid would give it.
#include "base/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/end_signal.h"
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

std::string fresh_dir() {
  std::string dir = ::testing::TempDir() + "vs-spawn-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return "";
  return dir;
}

// The pid a file holds once it is written whole; 0 when it is not there
// within a few seconds.
pid_t pid_in(const std::string& path) {
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    const std::string text = slurp(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Whether `pid` ends within a few seconds; ends it when not, so a failed
// test leaves nothing behind.
bool ends(pid_t pid) {
  const auto gone = Clock::now() + 10s;
  while (!test::process_ended(pid) && Clock::now() < gone) std::this_thread::sleep_for(10ms);
  const bool ended = test::process_ended(pid);
  if (!ended) ::kill(pid, SIGKILL);
  return ended;
}

// How the engine stand-in ends once its child has noted the grandchild.
enum class End { KilledByChild, EndsGroupsItself };

// The engine stand-in: starts `script` through spawn_child and either lets
// it kill the engine ($ENGINE) or ends every group itself once the
// grandchild's pid is noted, then exits 0 when the grandchild is gone by
// then. Never returns.
[[noreturn]] void be_engine(const std::string& script, const std::string& dir, End end) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = {"ENGINE=" + std::to_string(::getpid()), "DIR=" + dir, "PATH=/usr/bin:/bin"};
  spec.fds = {{0, kDevNull}, {1, kDevNull}, {2, kDevNull}};
  if (!spawn_child(spec)) ::_exit(2);
  if (end == End::KilledByChild) {
    ::sleep(60);
    ::_exit(3);
  }
  const pid_t grand = pid_in(dir + "/grand.pid");
  if (grand <= 0) ::_exit(4);
  end_child_groups_now();
  ::_exit(test::process_ended(grand) ? 0 : 5);
}

TEST(Spawn, WhatTheChildStartedEndsWithTheEngineWhereverItWent) {
  struct Case {
    const char* what;
    std::string script;
    End end;
  };
  // The grandchild notes its pid and lingers; the child kills the engine or
  // lingers too.
  const std::string note = "echo \\$\\$ > $DIR/grand.pid; exec sleep 60";
  const Case cases[] = {
      {"in the child's group, the engine killed at once",
       "sleep 60 & echo $! > $DIR/grand.pid; kill -KILL $ENGINE; exec sleep 60", End::KilledByChild},
      {"in a session of its own, its parent gone, the engine killed",
       "(setsid sh -c \"" + note + "\" &); while [ ! -s $DIR/grand.pid ]; do sleep 0.01; done; "
       "kill -KILL $ENGINE; exec sleep 60",
       End::KilledByChild},
      {"in a session of its own, the engine ending every group itself",
       "setsid sh -c \"" + note + "\" & exec sleep 60", End::EndsGroupsItself},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh_dir();
    ASSERT_FALSE(dir.empty());
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) be_engine(c.script, dir, c.end);

    int status = 0;
    const auto until = Clock::now() + 30s;
    while (::waitpid(engine, &status, WNOHANG) == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (Clock::now() >= until) {
      ::kill(engine, SIGKILL);
      ::waitpid(engine, &status, 0);
    }
    if (c.end == End::KilledByChild)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "engine status " << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "engine status " << status;

    const pid_t grand = pid_in(dir + "/grand.pid");
    ASSERT_GT(grand, 0);
    // The keeper ends everything as soon as it sees the engine gone; the
    // bound only keeps a loaded machine from failing the test.
    EXPECT_TRUE(ends(grand)) << "the grandchild outlived the engine";
    std::remove((dir + "/grand.pid").c_str());
    ::rmdir(dir.c_str());
  }
}

// The engine stand-in of a start the end signal overtakes: the launcher
// thread is held while a start goes past its check of the signal and waits
// for that thread; the signal is then noted and every child ended before
// the start goes on. Exits 0 when the child it started ends at once, 5 when
// it lingers, 10 when the start was refused (the signal came before its
// check: nothing to judge). Never returns.
[[noreturn]] void be_overtaken_engine() {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    (void)on_launcher_thread([&] {
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  while (!held) std::this_thread::sleep_for(1ms);
  Result<pid_t, int> started = err(EAGAIN);
  std::thread starter([&] {
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "exec sleep 60"};
    spec.fds = {{0, kDevNull}, {1, kDevNull}, {2, kDevNull}};
    started = spawn_child(spec);
  });
  // The start checks the signal at once, then waits for the held thread.
  std::this_thread::sleep_for(200ms);
  note_end_signal(SIGTERM);
  end_child_groups_now();
  release = true;
  holder.join();
  starter.join();
  if (!started) ::_exit(started.error() == ECANCELED ? 10 : 2);
  int status = 0;
  const auto until = Clock::now() + 10s;
  while (wait_child(*started, &status, false) == 0) {
    if (Clock::now() >= until) {
      kill_child_group(*started);
      ::_exit(5);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 6);
}

// A child whose start was under way when the process began to end (after
// every other child was ended) ends too: a hook started just as the run was
// interrupted does not hold the run's records until the process is killed.
TEST(Spawn, AChildStartedAsTheProcessEndsEndsToo) {
  int status = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) be_overtaken_engine();
    const auto until = Clock::now() + 30s;
    while (::waitpid(engine, &status, WNOHANG) == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (Clock::now() >= until) {
      ::kill(engine, SIGKILL);
      ::waitpid(engine, &status, 0);
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 10)) break;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "engine status " << status;
}

// The keepers among this process's children, zombies included.
size_t keepers_here() {
  size_t n = 0;
  for (const std::string& pid : test::child_pids("self"))
    if (test::process_name(pid) == kKeeperName) ++n;
  return n;
}

// The child's status comes as waitpid gives it, once; a running child is
// reported as running; a program that cannot start is an error; and the
// engine, as a host program would be, is never made a reaper of what it
// did not start and is left no keeper, not even a zombie one, once it has
// taken the statuses of children that left nothing behind.
TEST(Spawn, WaitingForAChildGivesItsStatusOnce) {
  ChildSpec exits;
  exits.argv = {"/bin/sh", "-c", "exit 3"};
  exits.fds = {{0, kDevNull}, {1, kDevNull}, {2, kDevNull}};
  auto pid = spawn_child(exits);
  ASSERT_TRUE(pid.ok());
  int status = 0;
  ASSERT_EQ(wait_child(*pid, &status, true), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  errno = 0;
  EXPECT_EQ(wait_child(*pid, &status, true), -1);
  EXPECT_EQ(errno, ECHILD);

  ChildSpec lingers = exits;
  lingers.argv = {"/bin/sh", "-c", "exec sleep 60"};
  pid = spawn_child(lingers);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(wait_child(*pid, &status, false), 0);
  kill_child_group(*pid);
  ASSERT_EQ(wait_child(*pid, &status, true), *pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  ChildSpec missing = exits;
  missing.argv = {"/nonexistent/program"};
  auto failed = spawn_child(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ENOENT);

  int reaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &reaper), 0);
  EXPECT_EQ(reaper, 0);
  EXPECT_EQ(keepers_here(), 0u);
}

}  // namespace
}  // namespace vs
