// Inside the DevTools client: the connection shared by the handles and the
// client's two threads, and the child-process start. Only the client's own
// .cpp files include this.
//
// A connection is three parts with a lock each, never two held at once:
// the transport (commands out, answers to their calls: cdp_transport.h),
// the target tracking (targets and each session's navigation:
// cdp_targets.h) and the event dispatch (waits, listeners, interceptors,
// the event thread: cdp_dispatch.h). The reader thread hands every event
// first to the target tracking and then to the dispatch.
//
// Lock order: a pending call's `State::mu` is held while it waits for its
// answer, and so before the transport's own locks; every other lock of the
// client (a tab's `fence_mu` and `fault_mu`, the target tracking's, the
// dispatch's) is a leaf, taken with no other lock held.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "web/cdp.h"
#include "web/cdp_dispatch.h"
#include "web/cdp_targets.h"
#include "web/cdp_transport.h"

namespace vs::cdp {

// One browser connection. Shared by the Core and both threads, so a thread
// that outlives the Core (a detached event thread) still has it.
struct Conn {
  // Takes the fds as Transport does.
  Conn(int write_fd, int read_fd, int wake_fd, Millis call_timeout, Millis startup_timeout);

  Transport transport;
  Targets targets;
  Dispatch dispatch;
  const Millis call_timeout;
  const Millis startup_timeout;

  // One command, waiting for its answer until `timeout` from now.
  CdpResult<json::Value> call(std::string_view method, json::Value params,
                              const std::string& session_id, Millis timeout);
  // One event from the reader: its effect on the tracked targets, then to
  // the waits and listeners.
  void on_event(Event ev);
  // Fails every call and wait on the connection, now and later.
  void mark_closed();
};

// What a `PendingCall` shares with a tab's fence: the command's batch and,
// once waited for, its answer.
struct PendingCall::State {
  // Set before the state is shared.
  std::shared_ptr<Conn> conn;
  Transport::Batch batch;
  Mutex mu;
  std::optional<CdpResult<json::Value>> answer GUARDED_BY(mu);
  bool handed_over GUARDED_BY(mu) = false;

  // Waits for the answer (or its failure) until `until` at the latest and
  // keeps it; false when `until` came first (nothing kept, the command
  // still waits for its answer).
  bool settle(Clock::time_point until) EXCLUDES(mu);
  ~State();
};

// Owns the browser process and the threads; handles share it.
struct Core {
  std::shared_ptr<Conn> conn;
  pid_t pid = -1;
  std::string user_data_dir;
  std::string stderr_path;
  std::thread reader;
  std::thread events;

  ~Core();
  // Ends the process (pipe closed, then SIGKILL if it lingers) and its
  // helpers, reaps it, stops the threads and removes the profile directory.
  // Idempotent.
  void shutdown();
  void stop_process_and_threads();
  bool reaped = false;
  int exit_status = 0;
};

struct TabCore {
  std::shared_ptr<Core> core;
  std::string target_id;
  std::string session_id;
  std::string context_id;

  // The command of `Tab::send_fenced` whose answer the fencing thread's
  // later commands on this tab wait for; none once it has been passed.
  Mutex fence_mu;
  std::shared_ptr<PendingCall::State> fence GUARDED_BY(fence_mu);
  std::thread::id fence_owner GUARDED_BY(fence_mu);
  // Waits for the fence's answer (kept for its handle) unless the calling
  // thread is not the one that set it or reads only (`ReadingScope`); the
  // fence is passed once that answer or its failure is in. False when
  // `deadline` came first: the fence stays.
  bool pass_fence(Clock::time_point deadline) EXCLUDES(fence_mu);
  // `pass_fence` by the call limit from now; `TimedOut` when it passed
  // first.
  CdpResult<void> pass_fence_for_call() EXCLUDES(fence_mu);

  // The last call the page was to answer got none while the browser
  // answered (`Tab::page_fault`); cleared by the next answer the page gives
  // and when the page leaves the document that was silent.
  Mutex fault_mu;
  std::optional<CdpError> silent_page GUARDED_BY(fault_mu);
  // When the page's silence began: the sending of the first call of it
  // still unanswered.
  std::optional<Clock::time_point> silent_since GUARDED_BY(fault_mu);
  // `Tab::documents_left` when the page was last found silent.
  uint64_t silent_document GUARDED_BY(fault_mu) = 0;
  // The page's silence, if the document it showed then is still shown.
  std::optional<CdpError> silent() EXCLUDES(fault_mu);
  // Notes the outcome of a call the page was to answer (`answered_by_page`)
  // that waited at most `waited`: a time-out is named (`Tab::unanswered`),
  // an answer clears what an earlier silence left.
  void note_page_outcome(CdpResult<json::Value>& r, Millis waited) EXCLUDES(fault_mu);
};

// The child started by `spawn_browser`.
struct Spawned {
  pid_t pid = -1;
  int write_fd = -1;  // our end of the child's fd 3
  int read_fd = -1;   // our end of the child's fd 4
};

// Starts `exe` with `argv` (argv[0] included) with the pipe ends on fds 3
// and 4, standard output to /dev/null and standard error to
// `stderr_path`, in the engine's environment with TMPDIR set to
// `temp_dir` unless that is empty. The child is started from a long-lived
// thread of its own so that its parent-death signal (SIGKILL) fires only
// when the engine process ends. A failed exec is reported with the OS text.
CdpResult<Spawned> spawn_browser(const std::string& exe, const std::vector<std::string>& argv,
                                 const std::string& stderr_path, const std::string& temp_dir);

// The browser started by `spawn_browser` leads a process group that its
// helper processes share.
//
// Whether the child `pid` has exited, without reaping it: until it is
// reaped its pid, and so its group's id, cannot name another process.
bool child_exited(pid_t pid);
// The processor time (clock ticks, user and system, with that of their
// reaped children) that the running members of the group led by `pid` have
// used so far. It grows while the browser works; a member that ends takes
// its share with it, so the sum can also fall.
long long group_cpu_ticks(pid_t pid);
// SIGKILL to the group led by `pid` (to `pid` alone if it leads none). Only
// while `pid` is not reaped.
void kill_browser_group(pid_t pid);
// Ends the group led by the child `pid` and reaps it: SIGKILLs whatever of
// the group is left, waits until none of it runs (bounded), then reaps the
// leader. Returns its wait status.
int end_browser_group(pid_t pid);

// Builds tab handles for listeners; a friend of Tab.
struct TabFactory {
  static Tab make(std::shared_ptr<TabCore> core) { return Tab(std::move(core)); }
};

}  // namespace vs::cdp
