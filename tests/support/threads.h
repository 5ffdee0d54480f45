// For tests that a component leaves no thread behind: the number of
// threads of this process, and a bounded wait for it to fall. Header-only,
// for every test folder.
//
// Threads: any; the count covers the whole process, so a test compares it
// with a count it took itself before starting the component.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/spawn.h"

namespace vs::test {

// The threads of this process (the entries of /proc/self/task).
inline size_t thread_count() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// Waits until at most `n` threads are left or `limit` has passed; returns
// the last count.
inline size_t wait_for_threads(size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t now = thread_count();
  while (now > n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = thread_count();
  }
  return now;
}

// Starts the thread every child process is forked from, which lives as
// long as the process: a test that counts threads around a component that
// starts programs calls this before its first count.
inline void start_child_launcher() {
  ChildSpec spec;
  spec.argv = {"/bin/true"};
  auto pid = spawn_child(spec);
  if (pid.ok()) ::waitpid(*pid, nullptr, 0);
}

}  // namespace vs::test
