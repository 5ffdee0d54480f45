// The transport of one DevTools connection: commands out, answers to
// their calls, events to the connection.
#include "web/cdp_transport.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "base/format.h"
#include "base/os_error.h"
#include "codec/json_cursor.h"

namespace vs::cdp {

namespace {

// A message longer than this without its terminating NUL ends the
// connection instead of growing the buffer without bound.
constexpr size_t kMaxMessageBytes = size_t{512} << 20;

std::mutex& command_count_mutex() {
  static std::mutex mu;
  return mu;
}

// The map is made with new and never deleted, so no destructor runs for it at process exit while
// another thread may still be counting. Hold command_count_mutex() for as long as the returned
// reference is in use.
std::map<std::string, std::uint64_t>& command_count_table() {
  static auto* table = new std::map<std::string, std::uint64_t>();
  return *table;
}

// send_batch calls this before it writes, so commands whose write then fails are counted too,
// while a batch refused because the connection is closed is not.
void count_commands(const std::vector<Command>& commands) {
  std::lock_guard lk(command_count_mutex());
  auto& table = command_count_table();
  for (const auto& c : commands) ++table[c.method];
}

// The result of one answered call: its "result", or the protocol's error
// as "Method call error {code}: {message}" (with ": {data}" when given).
CdpResult<json::Value> answer_of(json::Value message) {
  // An "error" member wins over a "result". An answer with neither counts as success with an empty
  // object.
  if (const json::Value* e = message.get("error")) {
    std::string code = "0";
    if (const json::Value* c = e->get("code"); c && c->is_number()) {
      code = c->is_i64()   ? std::to_string(c->as_i64())
             : c->is_u64() ? std::to_string(c->as_u64())
                           : json::write(*c);
    }
    // With code -32000, message "No node" and data "id 5" the text becomes "Method call error
    // -32000: No node: id 5". The error's second argument keeps the bare "No node", without code
    // or data.
    std::string text = str_or_empty(e, "message");
    if (std::string d = str_or_empty(e, "data"); !d.empty()) text += ": " + d;
    return err(CdpError::protocol(fmt("Method call error {}: {}", {code, text}),
                                  str_or_empty(e, "message")));
  }
  if (json::Value* r = const_cast<json::Value*>(message.get("result"))) return std::move(*r);
  return json::Value::object();
}

}  // namespace

std::map<std::string, std::uint64_t> command_counts() {
  std::lock_guard lk(command_count_mutex());
  return command_count_table();
}

const std::string* str_member(const json::Value* v, std::string_view key) {
  if (!v) return nullptr;
  const json::Value* m = v->get(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string str_or_empty(const json::Value* v, std::string_view key) {
  const std::string* s = str_member(v, key);
  return s ? *s : std::string();
}

Clock::time_point deadline_after(Millis limit) {
  const auto now = Clock::now();
  // A zero or negative limit is already due: the waits then check once and do not block.
  if (limit.count() <= 0) return now;
  // The cast rounds down to whole milliseconds, so a limit below `room` can be added to `now`
  // without passing the clock's maximum.
  const auto room = std::chrono::duration_cast<Millis>(Clock::time_point::max() - now);
  return limit >= room ? Clock::time_point::max() : now + limit;
}

CdpResult<void> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  // A write to a pipe whose reader is gone raises SIGPIPE in the writing
  // thread; hold it off here and swallow it, so the write fails with EPIPE
  // whatever the process does with the signal.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // Must be read before the first write: a SIGPIPE already pending here was not raised by this
  // call, and the EPIPE branch below must leave it for its owner.
  sigset_t pend;
  sigpending(&pend);
  const bool was_pending = sigismember(&pend, SIGPIPE);
  CdpResult<void> result;
  size_t off = 0;
  while (off < data.size()) {
    // The pipe may take only part of the data; `off` then advances and the rest is tried again.
    // The deadline is looked at only when the pipe is full, so data that fits at once is written
    // even after the deadline has passed.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Rounded down to whole milliseconds, so less than 1 ms left already counts as timed out.
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) {
        result = err(CdpError::timed_out("timed out"));
        break;
      }
      // The poll's result is not needed, since the loop writes again and finds out for itself. The
      // cap of 1000 ms keeps the value inside an int even for a deadline at the clock's maximum.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      continue;
    }
    int e = n < 0 ? errno : EIO;
    // The signal has to be consumed while it is still blocked; restoring the old mask first would
    // deliver it. The zero timeout makes this return at once if nothing is pending, and only EINTR
    // repeats it.
    if (e == EPIPE && !was_pending) {
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    result = err(CdpError::io(os_error_text(e)));
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

Transport::Transport(int write_fd, int read_fd, int wake_fd, std::function<void()> on_closed)
    : write_fd_(write_fd), read_fd_(read_fd), wake_fd_(wake_fd), on_closed_(std::move(on_closed)) {}

// Takes no lock and does not run on_closed_, so the reader and all callers must be finished by
// now. The write end may already be -1, from close_write_end or a failed write.
Transport::~Transport() {
  for (int fd : {write_fd_, read_fd_, wake_fd_})
    if (fd >= 0) ::close(fd);
}

// Closes no fd; it only settles the waiting calls. Clearing pending_ does not destroy a slot
// someone waits on, because the Batch shares its ownership.
void Transport::close() {
  bool first = false;
  {
    MutexLock lk(mu_);
    // Decided under the lock, so when the reader and a failing writer close at the same moment
    // just one of them runs on_closed_.
    first = !closed_;
    closed_ = true;
    for (auto& [id, p] : pending_) {
      p->failure = CdpError::closed();
      p->done = true;
    }
    pending_.clear();
  }
  cv_.notify_all();
  if (first && on_closed_) on_closed_();
}

bool Transport::closed() const {
  MutexLock lk(mu_);
  return closed_;
}

// Leaves -1 behind, which a later send_batch takes as a broken connection. The lock is taken
// without a deadline, so this can block behind a write in flight.
void Transport::close_write_end() {
  TimedMutexLock wl(write_mu_);
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

// read_loop polls this fd but never reads it, so it stays readable once written: a wake that comes
// before the loop reaches its poll is not lost.
void Transport::wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::vector<CdpResult<json::Value>> Transport::call_batch(std::vector<Command> commands,
                                                          const std::string& session_id,
                                                          Millis timeout) {
  Batch batch = send_batch(std::move(commands), session_id, timeout);
  return await_batch(batch);
}

Transport::Batch Transport::send_batch(std::vector<Command> commands, const std::string& session_id,
                                       Millis timeout, AnswerBound bound) {
  Batch batch;
  batch.deadline = deadline_after(timeout);
  const size_t n = commands.size();
  // An empty batch has neither slots nor failure, uses up no id, and makes await_batch return an
  // empty list at once.
  if (n == 0) return batch;
  batch.slots.resize(n);
  {
    MutexLock lk(mu_);
    if (closed_) {
      batch.failure = CdpError::closed();
      return batch;
    }
    // The ids of a batch are consecutive: with next_id_ at 7 and three commands they are 7, 8 and
    // 9, and the next batch starts at 10. Slot i belongs to id first_id + i, which await_batch and
    // forget_batch rely on.
    batch.first_id = next_id_;
    next_id_ += n;
    for (size_t i = 0; i < n; ++i) {
      batch.slots[i] = std::make_shared<AnswerSlot>();
      batch.slots[i]->session_id = session_id;
      batch.slots[i]->bound = bound;
      // Entered before anything is written, because the reader thread may receive an answer before
      // write_all has returned.
      pending_[batch.first_id + i] = batch.slots[i];
    }
  }
  count_commands(commands);
  // One write for the whole batch: the browser reads the commands in the
  // order they stand here.
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    json::Object msg;
    msg["id"] = json::Value(static_cast<unsigned long long>(batch.first_id + i));
    msg["method"] = json::Value(commands[i].method);
    msg["params"] =
        commands[i].params.is_null() ? json::Value::object() : std::move(commands[i].params);
    if (!session_id.empty()) msg["sessionId"] = json::Value(session_id);
    text += json::write(json::Value(std::move(msg)));
    text.push_back('\0');
  }

  bool write_failed = false;
  bool broken = false;
  {
    // Giving up here means no byte of this batch went out, so the stream is intact and the
    // connection stays open; only this batch fails.
    if (!write_mu_.try_lock_until(batch.deadline)) {
      write_failed = true;
    } else {
      if (write_fd_ < 0) {
        write_failed = true;
        broken = true;
      } else if (auto w = write_all(write_fd_, text, batch.deadline); !w) {
        // Part of a message may have gone out: the stream cannot be trusted
        // any more, so the connection ends here.
        write_failed = true;
        broken = true;
        ::close(write_fd_);
        write_fd_ = -1;
      }
      write_mu_.unlock();
    }
  }
  if (write_failed) {
    // close() takes mu_ and may run on_closed_, so it has to come after write_mu_ is released and
    // before mu_ is taken below. It also sets closed_, which turns this batch's failure into
    // `Closed` instead of a timeout.
    if (broken) close();
    MutexLock lk(mu_);
    for (size_t i = 0; i < n; ++i) pending_.erase(batch.first_id + i);
    batch.failure = closed_ ? CdpError::closed() : CdpError::timed_out();
  }
  return batch;
}

// The messages are moved out of the slots, so a second call on the same batch would find them
// emptied.
std::vector<CdpResult<json::Value>> Transport::await_batch(Batch& batch) {
  const size_t n = batch.slots.size();
  std::vector<CdpResult<json::Value>> out;
  out.reserve(n);
  if (batch.failure) {
    for (size_t i = 0; i < n; ++i) out.push_back(err(*batch.failure));
    return out;
  }
  std::vector<json::Value> messages(n);
  std::vector<std::optional<CdpError>> failures(n);
  {
    auto all_done = [&batch] {
      for (const auto& s : batch.slots)
        if (!s->done) return false;
      return true;
    };
    MutexLock lk(mu_);
    // One condition variable serves every batch, so a wake-up may concern another one; the slots
    // are checked again each time. The loop ends when all are done or the deadline passes.
    while (!all_done() && cv_.wait_until(mu_, batch.deadline)) {
    }
    for (size_t i = 0; i < n; ++i) {
      AnswerSlot& s = *batch.slots[i];
      // Only the calls without an answer time out; the others in the batch keep theirs. Erasing
      // the id makes answer() drop one that arrives later.
      if (!s.done) {
        pending_.erase(batch.first_id + i);
        failures[i] = CdpError::timed_out();
      } else if (s.failure) {
        failures[i] = *s.failure;
      } else if (s.unreadable) {
        failures[i] = CdpError::protocol("unreadable answer from the browser: " + *s.unreadable);
      } else {
        messages[i] = std::move(s.message);
      }
    }
  }
  // Done after the lock is released, so that building results and error texts does not hold up the
  // reader.
  for (size_t i = 0; i < n; ++i) {
    if (failures[i])
      out.push_back(err(std::move(*failures[i])));
    else
      out.push_back(answer_of(std::move(messages[i])));
  }
  return out;
}

bool Transport::settled(const Batch& batch, Clock::time_point until) {
  if (batch.failure) return true;
  auto all_done = [&] {
    for (const auto& s : batch.slots)
      if (!s->done) return false;
    return true;
  };
  const Clock::time_point limit = std::min(until, batch.deadline);
  MutexLock lk(mu_);
  while (!all_done() && cv_.wait_until(mu_, limit)) {
  }
  // The slots are checked again because the wait may have ended at `until`. If some are still
  // open, only the batch's own deadline makes this true.
  return all_done() || Clock::now() >= batch.deadline;
}

void Transport::fail_calls(const std::string& session_id, AnswerBound which,
                           const CdpError& why) {
  // An empty id stands for the browser itself, whose calls only close() fails early.
  if (session_id.empty()) return;
  bool failed = false;
  {
    MutexLock lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      AnswerSlot& s = *it->second;
      // `Session` takes every call of the session, whatever its bound; `Document` leaves those
      // with the wider bound waiting.
      if (s.session_id == session_id &&
          (which == AnswerBound::Session || s.bound == AnswerBound::Document)) {
        s.failure = why;
        s.done = true;
        failed = true;
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (failed) cv_.notify_all();
}

void Transport::forget_batch(const Batch& batch) {
  // send_batch has already removed a failed batch from pending_, or never entered it.
  if (batch.failure) return;
  MutexLock lk(mu_);
  for (size_t i = 0; i < batch.slots.size(); ++i) pending_.erase(batch.first_id + i);
}

void Transport::answer(uint64_t id, std::optional<json::Value> message,
                       std::optional<std::string> unreadable) {
  {
    MutexLock lk(mu_);
    auto it = pending_.find(id);
    // The call timed out, was forgotten or was failed earlier; its late answer is dropped.
    if (it == pending_.end()) return;
    if (message) it->second->message = std::move(*message);
    it->second->unreadable = std::move(unreadable);
    it->second->done = true;
    pending_.erase(it);
  }
  cv_.notify_all();
}

void Transport::on_message(std::string_view text, const std::function<void(Event)>& on_event) {
  // Read straight into the value; only a message the cursor refuses goes
  // through the parser, for its error text.
  json::Value m;
  json::Cursor cursor(text);
  if (!cursor.value(m) || !cursor.at_end()) {
    auto parsed = json::parse(text);
    if (parsed) {
      m = std::move(parsed).value();
    } else {
      // The browser writes an answer's id first: fail that call now rather
      // than let it run into its deadline.
      constexpr std::string_view kIdStart = "{\"id\":";
      if (text.substr(0, kIdStart.size()) != kIdStart) return;
      uint64_t id = 0;
      size_t i = kIdStart.size(), digits = 0;
      // Nineteen digits at most give 9999999999999999999, which still fits in 64 bits, so the sum
      // cannot overflow. A text starting {"id":42, gives 42.
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 19; ++i, ++digits)
        id = id * 10 + static_cast<uint64_t>(text[i] - '0');
      if (digits == 0) return;
      answer(id, std::nullopt, parsed.error());
      return;
    }
  }
  if (!m.is_object()) return;
  // A message with an unsigned id is an answer and never reaches on_event. The number is copied
  // out first because `id` points into `m`, which is moved away next.
  if (const json::Value* id = m.get("id"); id && id->is_u64()) {
    const uint64_t n = id->as_u64();
    answer(n, std::move(m), std::nullopt);
    return;
  }
  const std::string* method = str_member(&m, "method");
  if (!method) return;
  Event ev;
  ev.method = *method;
  ev.session_id = str_or_empty(&m, "sessionId");
  auto& o = m.as_object();
  if (auto it = o.find("params"); it != o.end()) ev.params = std::move(it->second);
  // Listeners can thus look up members without checking the type of params first.
  if (!ev.params.is_object()) ev.params = json::Value::object();
  on_event(std::move(ev));
}

void Transport::read_loop(const std::function<void(Event)>& on_event) {
  // Whatever is thrown outside a single message, such as a failed allocation while the buffer
  // grows, still leads to the close() at the end.
  try {
    std::string buf;
    size_t scanned = 0;  // bytes of buf known to hold no NUL
    std::vector<char> chunk(1 << 16);
    for (;;) {
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the data, so a wake stops the reader even while answers are still unread in
      // the pipe.
      if (fds[1].revents) break;
      if (!fds[0].revents) continue;
      ssize_t n = ::read(read_fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      buf.append(chunk.data(), static_cast<size_t>(n));
      size_t start = 0;
      for (;;) {
        // Bytes searched earlier are skipped, so a long message arriving in pieces is not
        // rescanned. With "abc" held and scanned at 3, reading "d", NUL, "e" finds the NUL at 4,
        // hands on "abcd" and leaves "e" with scanned at 1.
        size_t z = buf.find('\0', std::max(scanned, start));
        if (z == std::string::npos) break;
        try {
          on_message(std::string_view(buf).substr(start, z - start), on_event);
        } catch (...) {
          // One message that cannot be handled does not end the connection.
        }
        start = z + 1;
      }
      // Removed once per read, not per message, so the remainder is shifted only once. What stays
      // has no NUL, hence scanned is its full size.
      buf.erase(0, start);
      scanned = buf.size();
      if (buf.size() > kMaxMessageBytes) break;
    }
  } catch (...) {
  }
  // Every way out of the loop ends here, so waiting calls fail at once instead of running into
  // their deadlines.
  close();
}

}  // namespace vs::cdp
