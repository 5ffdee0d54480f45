// Inside the DevTools client: the connection shared by the handles and the
// client's two threads, and the child-process start. Only the client's own
// .cpp files include this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/cdp.h"

namespace vs::cdp {

using Clock = std::chrono::steady_clock;

// One call waiting for its answer.
struct Pending {
  bool done = false;
  bool closed = false;
  json::Value message;
  // The answer came but could not be read (too deeply nested, malformed).
  std::optional<std::string> unreadable;
};

// now + limit, saturating instead of overflowing.
Clock::time_point deadline_after(Millis limit);

// A registered event wait.
struct WaitSlot {
  std::string session_id;
  std::string method;
  std::function<bool(const Event&)> match;
  std::deque<Event> got;
  bool closed = false;
};

// What the reader keeps of one attached session.
struct SessionState {
  std::string target_id;
  std::string main_frame_id;
  std::string current_loader;
  std::string url;
  // Loaders whose document fired its load event, newest last (bounded).
  std::deque<std::string> loaded;
  // Navigations within the main frame's document so far.
  uint64_t same_document_count = 0;

  // The navigation the tab waits for: a new document's loader, any new
  // document (a reload), or one more navigation within the document.
  enum class Expect { None, Loader, NewDocument, SameDocument };
  Expect expect = Expect::None;
  std::string expect_loader;
  std::string expect_before;
  uint64_t expect_count = 0;

  std::weak_ptr<TabCore> tab;
  std::vector<std::pair<ListenerId, std::shared_ptr<EventListener>>> listeners;
  std::shared_ptr<Interceptor> interceptor;

  bool has_loaded(const std::string& loader) const;
};

// The connection: fds, the answer table, the tracked targets and sessions,
// the event queue. Shared by the Core and both threads, so a thread that
// outlives the Core (a detached event thread) still has it.
struct Conn {
  int write_fd = -1;
  int read_fd = -1;
  int wake_fd = -1;  // eventfd that stops the reader
  Millis call_timeout{30000};
  Millis startup_timeout{20000};

  std::mutex mu;
  std::condition_variable cv;  // answers, waits, navigation state, targets
  bool closed = false;
  uint64_t next_id = 1;
  uint64_t next_listener = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  std::map<std::string, TargetInfo> targets;
  std::vector<std::string> target_order;
  std::vector<std::string> created_contexts;
  std::map<std::string, SessionState> sessions;
  std::vector<std::shared_ptr<WaitSlot>> waits;
  std::vector<std::pair<ListenerId, std::shared_ptr<std::function<void(const Event&)>>>>
      browser_listeners;

  std::timed_mutex write_mu;

  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::deque<std::shared_ptr<Event>> events;
  bool ev_stop = false;

  ~Conn();

  // Sends one message and waits for its answer until `timeout` from now.
  CdpResult<json::Value> call(std::string_view method, json::Value params,
                              const std::string& session_id, Millis timeout);
  // Sends the messages in one write, in order, and waits for all their
  // answers until `timeout` from now; one result per message.
  std::vector<CdpResult<json::Value>> call_batch(std::vector<Command> commands,
                                                 const std::string& session_id, Millis timeout);
  // Marks the connection closed and fails everything that waits on it.
  void mark_closed();
  // The reader's handling of one message text.
  void on_message(std::string_view text);
  void on_event(Event ev);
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
};

// The child started by `spawn_browser`.
struct Spawned {
  pid_t pid = -1;
  int write_fd = -1;  // our end of the child's fd 3
  int read_fd = -1;   // our end of the child's fd 4
};

// Starts `exe` with `argv` (argv[0] included) with the pipe ends on fds 3
// and 4, standard output to /dev/null and standard error to
// `stderr_path`. The child is started from a long-lived thread of its own
// so that its parent-death signal (SIGKILL) fires only when the engine
// process ends. A failed exec is reported with the OS text.
CdpResult<Spawned> spawn_browser(const std::string& exe, const std::vector<std::string>& argv,
                                 const std::string& stderr_path);

// The browser started by `spawn_browser` leads a process group that its
// helper processes share.
//
// Whether the child `pid` has exited, without reaping it: until it is
// reaped its pid, and so its group's id, cannot name another process.
bool child_exited(pid_t pid);
// SIGKILL to the group led by `pid` (to `pid` alone if it leads none). Only
// while `pid` is not reaped.
void kill_browser_group(pid_t pid);
// Ends the group led by the child `pid` and reaps it: waits up to `grace`
// for the leader to exit, SIGKILLs whatever of the group is left, waits
// until none of it runs (bounded), then reaps the leader. Returns its wait
// status.
int end_browser_group(pid_t pid, Millis grace);

// The reader and event thread bodies.
void reader_loop(std::shared_ptr<Conn> conn);
void event_loop(std::shared_ptr<Conn> conn);

// Writes all of `data` to a non-blocking fd before `deadline`; SIGPIPE is
// held off for the calling thread. Errors: `Io` with the OS text, or
// `TimedOut` with "timed out".
CdpResult<void> write_all(int fd, std::string_view data, Clock::time_point deadline);

}  // namespace vs::cdp
