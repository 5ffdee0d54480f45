// Starting child processes that end with the engine.
//
// Every program the engine runs (the agent under test, the real MCP servers
// behind the stand-ins, hooks, `env_from`) is started through `spawn_child`,
// which makes sure nothing it starts outlives the engine, however the
// engine ends and wherever what it started has moved:
// - each child has a keeper: a small process of ours that forks the child
//   and is its parent. The keeper is a child subreaper, so whatever the
//   child's descendants leave behind when they end (a shell tool a coding
//   agent started in a session of its own, a daemon that forked twice)
//   becomes the keeper's child, not init's: every descendant stays below
//   the keeper. The engine itself is never a subreaper, so a host program
//   (the Python interpreter of the module) keeps its own children and
//   waits as before;
// - the child leads a process group of its own, so it and everything it
//   starts in that group are ended together by `kill_child_group`;
// - the keeper ends the child, its group and every descendant (killing its
//   own children round after round, as the descendants of the killed ones
//   come to it) when the engine dies (its parent-death signal is SIGTERM,
//   which it waits for, also after a SIGKILL of the engine) or when
//   `end_child_groups_now` asks it to, then exits. Otherwise it exits by
//   itself once nothing below it is left. It holds no descriptor of the
//   engine but the status pipe, so it keeps no other pipe open;
// - the child gets a parent-death signal (SIGKILL) from its keeper, checked
//   against a keeper that already died between fork and prctl;
// - the keeper passes the child's wait status to the engine (`wait_child`)
//   and keeps the ended child unreaped until the engine took it, so the
//   child's id, and its group's, name nobody else while the engine may
//   still signal them. A keeper with nothing else below it then exits at
//   once and `wait_child` reaps it, so a host program is left no zombie;
//   other keepers are reaped here when they have exited (at the next
//   start, wait or end).
// A child's group lives on after the child exits while something it started
// still runs (a hook's background server): it is ended with the engine, not
// earlier.
//
// Keepers are forked on one thread that lives as long as the process,
// because a parent-death signal follows the thread that forked, not the
// process (a process forked from ours starts a thread of its own). The child gets default signal dispositions and an empty signal
// mask; descriptors not named in `fds` are inherited as they are (the
// engine opens its own close-on-exec).
//
// Threads: every function is safe from any thread. `spawn_child` waits for
// the child's exec (or its failure), never for the child to end; the caller
// waits for the child with `wait_child`, once, from one thread. Keepers are
// reaped here.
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
// (base/end_signal.h), when nothing new may start. A child whose start was
// under way when the signal came is started and at once ended with
// everything below it, as `end_child_groups_now` ends the others; the
// caller waits for it as for any child.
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

// Waits for a child `spawn_child` started, as waitpid(2) would: stores its
// wait status (when `status` is not null) and returns `child` once it has
// ended; 0 at once while it runs when `block` is false. -1 with errno
// ECHILD when `child` is not one started here, was waited for already, or
// its keeper was ended without passing the status on. Never EINTR.
pid_t wait_child(pid_t child, int* status, bool block);

// Ends the child's group (the child and what it started in its group) with
// SIGKILL; the child alone when the group is gone. Descendants in groups of
// their own live on until the engine ends. The caller still waits for the
// child.
void kill_child_group(pid_t child);

// Has every keeper end its child, the child's group and every descendant
// with SIGKILL, and waits (a few seconds at most) for them to have done so.
// For the thread that ends the process on a signal; a status not yet taken
// can still be waited for.
void end_child_groups_now();

}  // namespace vs
