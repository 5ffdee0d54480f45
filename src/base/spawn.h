// Starting child processes that end with the engine.
//
// Every program the engine runs (the agent under test, the real MCP servers
// behind the stand-ins, hooks, `env_from`) is started through `spawn_child`,
// which makes sure nothing it starts outlives the engine, however the
// engine ends:
// - the child leads a process group of its own, so it and everything it
//   starts (a shell's commands, an npm launcher's node) are ended together
//   by `kill_child_group`;
// - the child gets a parent-death signal (SIGKILL), checked against a parent
//   that already died between fork and prctl;
// - a keeper process per child watches the group: it ends the group with
//   SIGKILL when the engine dies (its own parent-death signal is SIGTERM,
//   which it waits for), including the grandchildren a SIGKILL of the engine
//   leaves behind, and exits by itself once the group is empty. It holds no
//   descriptor of the engine, so it keeps no pipe open. The child waits for
//   its keeper to be started before it execs, so even an engine killed the
//   moment the child runs leaves nothing the child started behind;
// - `end_child_groups_now` ends every group at once, for the signal handler
//   that ends the engine.
// A child's group lives on after the child exits while something it started
// still runs (a hook's background server): it is ended with the engine, not
// earlier.
//
// Children are forked on one thread that lives as long as the process,
// because a parent-death signal follows the thread that forked, not the
// process. The child gets default signal dispositions and an empty signal
// mask; descriptors not named in `fds` are inherited as they are (the
// engine opens its own close-on-exec).
//
// Threads: every function is safe from any thread. `spawn_child` waits for
// the child's exec (or its failure), never for the child to end; the caller
// waits for and reaps the child. Keepers are reaped here.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vs {

struct ChildSpec {
  // The program and its arguments; argv[0] is looked up on PATH when it
  // holds no slash and `search_path` is set.
  std::vector<std::string> argv;
  bool search_path = false;
  // The child's whole environment, "NAME=VALUE" each.
  std::vector<std::string> env;
  // The working directory; ours when absent.
  std::optional<std::string> cwd;
  // Descriptors of the child: (child's fd, our fd); our fd kDevNull opens
  // /dev/null for reading and writing. Other child fds stay as inherited.
  std::vector<std::pair<int, int>> fds;
};

inline constexpr int kDevNull = -2;

// The process name (/proc/PID/comm) of the keepers.
inline constexpr char kKeeperName[] = "vs-keeper";

// Starts the child. The error is the operating system's error number (of
// the fork, the placing of a descriptor, the change of directory or the
// exec); ECANCELED once the process is being ended by a signal
// (base/end_signal.h), when nothing new may start.
Result<pid_t, int> spawn_child(const ChildSpec& spec);

// Runs `task` on the thread every child is forked on (so that its
// parent-death signal fires only when the process ends) and waits for it;
// for a launcher of its own kind, such as the browser's. The error number
// of starting that thread when it cannot be started; an exception `task`
// throws reaches the caller.
Result<void, int> on_launcher_thread(const std::function<void()>& task);

// For a child just forked from `parent`, before it execs: dies with the
// thread that forked it (parent-death signal SIGKILL; exits at once with
// 127 when the parent is already gone), leads a process group of its own,
// and has default signal dispositions and an empty signal mask (ignored
// signals would survive the exec). Async-signal-safe.
void become_child_of(pid_t parent) noexcept;

// Ends the child's group (the child and what it started) with SIGKILL; the
// child alone when the group is gone. The caller still reaps the child.
void kill_child_group(pid_t child);

// Ends every group a child started here leads, with SIGKILL. For the
// thread that ends the process on a signal.
void end_child_groups_now();

}  // namespace vs
