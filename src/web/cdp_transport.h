// Inside the DevTools client: the transport of one browser connection. It
// writes commands to the browser's command pipe, reads the answer pipe,
// hands each answer to the call that waits for it and every event to the
// connection, and fails every waiting call once the connection has gone,
// and a session's waiting calls when the connection tells it they can no
// longer be answered. It knows which session each call went to, but
// nothing of targets or listeners. Only the client's own .cpp files
// include this.
//
// Threads: any thread may call; `read_loop` runs on the connection's
// reader thread. One mutex guards the answer table; writes are serialised
// by a timed mutex of their own, so a call gives up at its deadline even
// while another write is stuck. No caller code runs under either lock.
//
// Lock order: `write_mu_` and `mu_` are never held together, and no other
// lock is taken while either is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "web/cdp.h"

namespace vs::cdp {

using Clock = std::chrono::steady_clock;

// now + limit, saturating instead of overflowing.
Clock::time_point deadline_after(Millis limit);

// Writes all of `data` to a non-blocking fd before `deadline`; SIGPIPE is
// held off for the calling thread. Errors: `Io` with the OS text, or
// `TimedOut` with "timed out".
CdpResult<void> write_all(int fd, std::string_view data, Clock::time_point deadline);

// The text member `key` of a protocol message `v`: none (or empty, for
// `str_or_empty`) when `v` is null or the member is missing or no text.
const std::string* str_member(const json::Value* v, std::string_view key);
std::string str_or_empty(const json::Value* v, std::string_view key);

// One call waiting for its answer. Filled only under the transport's lock.
struct AnswerSlot {
  // The session the command went to (empty: the browser itself) and what
  // else its answer depends on.
  std::string session_id;
  AnswerBound bound = AnswerBound::Session;
  bool done = false;
  json::Value message;
  // The answer came but could not be read (too deeply nested, malformed).
  std::optional<std::string> unreadable;
  // No answer will come: the connection closed, the session ended or the
  // document the command was bound to went.
  std::optional<CdpError> failure;
};

class Transport {
 public:
  // Takes ownership of the three fds: our end of the command pipe, our end
  // of the answer pipe, and an eventfd that stops the reader. `on_closed`
  // runs once, on the thread that notices the connection has gone, without
  // any lock of the transport held.
  Transport(int write_fd, int read_fd, int wake_fd, std::function<void()> on_closed);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the commands in one write, in order, on `session_id` (empty: the
  // browser itself), and waits for all their answers until `timeout` from
  // now; one result per command. A write that fails part-way ends the
  // connection (the stream cannot be trusted any more).
  std::vector<CdpResult<json::Value>> call_batch(std::vector<Command> commands,
                                                 const std::string& session_id, Millis timeout);

  // `call_batch` in two halves: `send_batch` writes the commands and
  // returns at once; `await_batch` waits for their answers until the
  // deadline set when they were sent, and may be called once per batch, on
  // any thread. A batch never awaited must be given to `forget_batch`, so
  // that answers still to come find no call waiting. `settled` waits, until
  // `until` at the latest, for `await_batch` to have nothing left to wait
  // for (every answer or failure in, or the batch's deadline passed) and
  // says whether it has; it takes nothing from the batch.
  struct Batch {
    uint64_t first_id = 0;
    std::vector<std::shared_ptr<AnswerSlot>> slots;
    Clock::time_point deadline;
    // Set when the batch could not be written: every answer is this.
    std::optional<CdpError> failure;
  };
  Batch send_batch(std::vector<Command> commands, const std::string& session_id, Millis timeout,
                   AnswerBound bound = AnswerBound::Session);
  std::vector<CdpResult<json::Value>> await_batch(Batch& batch);
  // Waits until every answer of the batch is in, the connection has gone or
  // the batch's deadline has passed (true: `await_batch` will not wait), or
  // until `until` (false). Neither takes the answers nor ends the batch, so
  // it may be called again.
  bool settled(const Batch& batch, Clock::time_point until) EXCLUDES(mu_);
  void forget_batch(const Batch& batch);

  // Fails now, with `why`, every call of `session_id` still waiting (with
  // `AnswerBound::Document`: only those bound to the document); an answer
  // that comes later finds no call waiting.
  void fail_calls(const std::string& session_id, AnswerBound which, const CdpError& why) EXCLUDES(mu_);

  // The reader: reads messages until the answer pipe ends, the wake fd
  // fires or a message outgrows its limit, then closes the connection.
  // Answers go to their calls; every event goes to `on_event`, in arrival
  // order, on this thread, without any lock held.
  void read_loop(const std::function<void(Event)>& on_event);

  // Marks the connection gone: every waiting and every later call fails
  // with `Closed`, and `on_closed` runs (the first time only).
  void close();
  bool closed() const;
  // Closes our end of the command pipe once writes in flight have finished
  // (each by its own deadline); the browser then reads the end of its
  // input and exits.
  void close_write_end();
  // Stops the reader.
  void wake();

 private:
  void on_message(std::string_view text, const std::function<void(Event)>& on_event);
  // Fills the slot of call `id`, if it still waits.
  void answer(uint64_t id, std::optional<json::Value> message,
              std::optional<std::string> unreadable);

  TimedMutex write_mu_;
  int write_fd_ GUARDED_BY(write_mu_) = -1;
  // The reader thread's own.
  int read_fd_ = -1;
  int wake_fd_ = -1;
  std::function<void()> on_closed_;

  mutable Mutex mu_;
  CondVar cv_;  // answers
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::shared_ptr<AnswerSlot>> pending_ GUARDED_BY(mu_);
};

}  // namespace vs::cdp
