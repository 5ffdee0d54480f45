#include "harness/mcp_stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/spawn.h"
#include "base/unicode.h"
#include "codec/codec.h"
#include "harness/mcp_describe.h"
#include "harness/mcp_flight.h"
#include "harness/runner.h"
#include "trace/leak_scan.h"

VS_CODEC_INSTANTIATE(vs::harness::mcp::McpPlan);
VS_CODEC_INSTANTIATE(vs::harness::mcp::McpOut);


namespace vs::harness::mcp {

std::string to_json(const McpPlan& p) { return codec::to_json(p); }
std::string to_json(const McpOut& o) { return codec::to_json(o); }
Result<McpPlan, std::string> plan_from_json(std::string_view text) { return codec::from_json_text<McpPlan>(text); }
Result<McpOut, std::string> out_from_json(std::string_view text) { return codec::from_json_text<McpOut>(text); }

std::string plan_file_name(std::string_view server) { return std::string(server) + ".plan.json"; }
std::string out_file_name(std::string_view server) { return std::string(server) + ".out.json"; }
std::string done_file_name(std::string_view server) { return std::string(server) + ".out.done"; }

namespace {

std::string os_error(int e) { return std::strerror(e); }

// How long a stand-in ended by a signal lets the real server end on its
// closed input before it ends it.
constexpr auto kServerEndWait = std::chrono::milliseconds(1000);

constexpr std::string_view kServerExited = "the real MCP server exited before answering the request (`{}`)";

// One line read up to and including its line feed; nothing at the end of
// input, on a read error or on a line that is not valid UTF-8.
std::optional<std::string> read_line(std::FILE* in) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&buf, &cap, in);
  std::optional<std::string> line;
  if (n > 0) line.emplace(buf, static_cast<size_t>(n));
  std::free(buf);
  if (line && !is_valid_utf8(*line)) return std::nullopt;
  return line;
}

Result<void, std::string> write_line(std::FILE* out, std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0)
    return err(os_error(errno));
  return {};
}

Result<void, std::string> write_message(std::FILE* out, const json::Value& v) {
  return write_line(out, json::write(v) + "\n");
}

// Waits, at most kReadWait, until the agent has read everything written to
// `out`, when `out` is a pipe or a socket (its unread bytes can be asked
// for); other outputs are not waited on. Written before an answer that
// follows notifications, so that the agent takes them in a read of their
// own: a client that handles notifications a moment later than answers
// (the TypeScript SDK settles a call at once and runs a notification's
// handler afterwards) would otherwise take the answer first and drop a
// progress notification of the call it has just settled.
constexpr auto kReadWait = std::chrono::seconds(1);

void await_agent_read(std::FILE* out) {
  const int fd = ::fileno(out);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  unsigned long request;
  if (S_ISFIFO(st.st_mode))
    request = FIONREAD;  // a pipe's unread bytes, asked at either end
  else if (S_ISSOCK(st.st_mode))
    request = TIOCOUTQ;  // bytes sent and not yet taken by the peer
  else
    return;
  const auto deadline = std::chrono::steady_clock::now() + kReadWait;
  while (true) {
    int unread = 0;
    if (::ioctl(fd, request, &unread) != 0 || unread <= 0) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// SIGTERM, SIGHUP and SIGINT (the way client libraries close a stdio
// server) end the stand-in as the end of its input does, so it still writes
// its output file: the handler sets the flag and wakes the reader through
// the pipe.
std::atomic<bool> g_ending{false};
int g_wake[2] = {-1, -1};

void on_end_signal(int) {
  g_ending.store(true);
  if (g_wake[1] >= 0) {
    const char b = 1;
    ssize_t n = ::write(g_wake[1], &b, 1);
    (void)n;
  }
}

// The lines of a descriptor, as read_line gives them, read in poll waits
// that end early when `stop` is set: a wait lasts at most `slice_ms` (-1:
// no bound), and input on `wake` (-1: none) cuts it short, so a stop is seen
// even while the other end is silent (or a process it left behind holds its
// output open). `on_read`, when given, runs after every read that brought
// bytes. Not thread-safe: one reader at a time; `stop` must outlive it.
class FdLines {
 public:
  FdLines(int fd, int wake, const std::atomic<bool>& stop, int slice_ms, std::function<void()> on_read = {})
      : fd_(fd), wake_(wake), stop_(stop), slice_ms_(slice_ms), on_read_(std::move(on_read)) {}

  // One line with its line feed (the last one may lack it); none at the end
  // of the input, on a read error, on a stop or on a line that is not valid
  // UTF-8.
  std::optional<std::string> next() {
    size_t scanned = 0;
    while (true) {
      const size_t nl = buf_.find('\n', pos_ + scanned);
      if (nl != std::string::npos) return take(nl + 1);
      scanned = buf_.size() - pos_;
      if (!fill()) return pos_ < buf_.size() ? take(buf_.size()) : std::nullopt;
    }
  }

 private:
  std::optional<std::string> take(size_t end) {
    std::string line = buf_.substr(pos_, end - pos_);
    pos_ = end;
    if (!is_valid_utf8(line)) return std::nullopt;
    return line;
  }

  bool fill() {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[8192];
    while (!stop_.load()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(p, wake_ >= 0 ? 2 : 1, slice_ms_);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      const ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      if (on_read_) on_read_();
      return true;
    }
    return false;
  }

  int fd_;
  int wake_;
  const std::atomic<bool>& stop_;
  int slice_ms_;
  std::function<void()> on_read_;
  std::string buf_;
  size_t pos_ = 0;
};

// The agent's lines. On an input with a descriptor, once the end signals
// are handled, a signal ends them as the end of input does; otherwise (a
// memory stream) they are read as they come. With `clock`, each line comes
// with the moment it was read (`read_at`): that of the read that brought
// its last byte, or, on a memory stream, that of its return.
class AgentLines {
 public:
  explicit AgentLines(std::FILE* in, FlightLog* clock = nullptr) : in_(in), clock_(clock) {
    if (g_wake[0] >= 0) {
      std::function<void()> stamp;
      if (clock_ != nullptr) stamp = [this] { read_at_ = clock_->now(); };
      fd_lines_.emplace(::fileno(in), g_wake[0], g_ending, -1, std::move(stamp));
    }
  }
  AgentLines(const AgentLines&) = delete;
  AgentLines& operator=(const AgentLines&) = delete;

  std::optional<std::string> next() {
    if (fd_lines_) return fd_lines_->next();
    auto line = read_line(in_);
    if (line && clock_ != nullptr) read_at_ = clock_->now();
    return line;
  }
  // When the last line returned was read (0 without a clock).
  FlightLog::Moment read_at() const { return read_at_; }

 private:
  std::FILE* in_;
  FlightLog* clock_;
  FlightLog::Moment read_at_ = 0;
  std::optional<FdLines> fd_lines_;
};

// The identity of a request: the compact JSON of its id.
std::string identity(const json::Value& id) { return json::write(id); }

// An agent line that is a request: an object with an `id` member.
struct Request {
  json::Value id;
  std::string method;
  std::optional<json::Value> params;
};

std::optional<Request> as_request(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* id = v.get("id");
  if (id == nullptr) return std::nullopt;
  Request r{*id, "", std::nullopt};
  if (const json::Value* m = v.get("method"); m != nullptr && m->is_string()) r.method = m->as_string();
  if (const json::Value* p = v.get("params")) r.params = *p;
  return r;
}

Result<void, std::string> mark_final(const std::string& out_path) {
  // The marker sits beside the output file: "NAME.out.json" -> "NAME.out.done".
  std::string marker = out_path;
  constexpr std::string_view kSuffix = ".json";
  if (marker.size() >= kSuffix.size() && marker.ends_with(kSuffix)) marker.resize(marker.size() - kSuffix.size());
  marker += ".done";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(fmt("writing {}: {}", {marker, os_error(errno)}));
  ::close(fd);
  return {};
}

Result<void, std::string> write_final(const std::string& path, const McpOut& out) {
  auto w = write_out_atomic(path, out);
  if (!w.ok()) return w;
  return mark_final(path);
}

Result<void, std::string> write_error_only(const std::string& path, const std::string& text) {
  McpOut out;
  out.error = text;
  auto w = write_final(path, out);
  if (!w.ok()) return w;
  return err(text);
}

// The record-mode state shared by the main thread and the relay thread.
struct Pending {
  json::Value id;
  std::string method;
  json::Value params;
  uint64_t index = 0;
  std::vector<uint64_t> overlaps;  // the requests in flight when it came, by index
};

// Lock order: flush_mu before calls_mu and events_mu (a flush reads the
// lane); no other two of these locks are ever held at once.
struct RecordState {
  std::string out_path;
  Mutex out_mu;
  std::FILE* out PT_GUARDED_BY(out_mu) = nullptr;
  // A notification went to the agent since the last answer.
  bool notified GUARDED_BY(out_mu) = false;

  Mutex pending_mu;
  std::map<std::string, Pending> pending GUARDED_BY(pending_mu);
  bool server_gone GUARDED_BY(pending_mu) = false;

  // Which requests were in flight together, by index (mcp_flight.h): a
  // request takes off as its line is read and lands just before its answer
  // is written to the agent. Its own lock is taken under out_mu or
  // pending_mu and takes nothing.
  FlightLog flight;

  Mutex calls_mu;
  std::map<uint64_t, McpCall> calls GUARDED_BY(calls_mu);

  std::atomic<uint64_t> next_index{0};

  Mutex events_mu;
  std::vector<McpServerEvent> events GUARDED_BY(events_mu);

  Mutex error_mu;
  std::optional<std::string> first_error GUARDED_BY(error_mu);

  // Serialises lane flushes: both threads write through the same temporary
  // file name.
  Mutex flush_mu ACQUIRED_BEFORE(calls_mu, events_mu);

  // Set when the stand-in gives up early: the relay ends within a slice.
  std::atomic<bool> stop{false};

  void set_error(std::string text) EXCLUDES(error_mu) {
    MutexLock lock(error_mu);
    if (!first_error) first_error = std::move(text);
  }

  std::optional<std::string> error() EXCLUDES(error_mu) {
    MutexLock lock(error_mu);
    return first_error;
  }

  // Writes one whole line to the agent; failures are the caller's to weigh.
  // An answer waits until the agent has read the notifications before it;
  // the request it answers (`lands`) lands just before it is written.
  enum class Line : uint8_t { Answer, Notification, Other };
  Result<void, std::string> to_agent(std::string_view line, Line kind, std::optional<uint64_t> lands = std::nullopt)
      EXCLUDES(out_mu) {
    MutexLock lock(out_mu);
    if (kind == Line::Answer && notified) await_agent_read(out);
    if (kind != Line::Other) notified = kind == Line::Notification;
    if (lands) flight.land(*lands);
    return write_line(out, line);
  }

  // The call a notification belongs to: the waiting request whose progress
  // token it names, else the earliest request still waiting; none when no
  // request waits.
  std::optional<uint64_t> call_in_progress(const json::Value& params) EXCLUDES(pending_mu) {
    const json::Value* token = params.is_object() ? params.get("progressToken") : nullptr;
    MutexLock lock(pending_mu);
    std::optional<uint64_t> earliest;
    for (const auto& [_, p] : pending) {
      if (token != nullptr && p.params.is_object()) {
        const json::Value* meta = p.params.get("_meta");
        const json::Value* own = meta != nullptr && meta->is_object() ? meta->get("progressToken") : nullptr;
        if (own != nullptr && json::equal(*own, *token)) return p.index;
      }
      if (!earliest || p.index < *earliest) earliest = p.index;
    }
    return earliest;
  }

  // The calls in index order, each call's overlaps turned from indices
  // into positions in that list (a request never answered has none).
  McpOut lane() EXCLUDES(calls_mu, events_mu) {
    McpOut o;
    {
      MutexLock lock(calls_mu);
      std::map<uint64_t, uint64_t> position;
      for (const auto& [index, c] : calls) {
        position[index] = o.calls.size();
        McpCall placed = c;
        placed.overlaps.clear();
        for (uint64_t k : c.overlaps)
          if (auto at = position.find(k); at != position.end()) placed.overlaps.push_back(at->second);
        o.calls.push_back(std::move(placed));
      }
    }
    {
      MutexLock lock(events_mu);
      o.events = events;
    }
    return o;
  }

  Result<void, std::string> flush_lane() EXCLUDES(flush_mu) {
    MutexLock lock(flush_mu);
    return write_out_atomic(out_path, lane());
  }

  // The real server is gone: every waiting request is answered with an
  // error and the recording fails.
  void answer_gone(const Pending& p) {
    std::string text = fmt(kServerExited, {p.method});
    set_error(text);
    (void)to_agent(json::write(error_envelope(p.id, text)) + "\n", Line::Answer);
  }
};

// What the agent gets for one line of the real server: every JSON-RPC
// message in the stand-in's own compact form, the very bytes a replay of
// the recording writes (a response as the answer of its recorded call, a
// notification as its event's envelope); a line that is no JSON object goes
// on as it came.
void relay(RecordState& st, int child_out) {
  using Line = RecordState::Line;
  // Read in 50 ms slices, so that a stop is seen within one.
  FdLines lines(child_out, -1, st.stop, 50);
  while (auto line = lines.next()) {
    if (is_blank(*line)) continue;
    auto parsed = json::parse(trim(*line));
    if (!parsed.ok() || !parsed->is_object()) {
      (void)st.to_agent(*line, Line::Other);
      continue;
    }
    const json::Value& msg = *parsed;
    const json::Value* method = msg.get("method");
    const json::Value* id = msg.get("id");
    json::Value passed = msg;
    Line kind = Line::Other;
    std::optional<uint64_t> answered;
    if (method != nullptr && method->is_string()) {
      if (id != nullptr) {
        st.set_error(fmt(kServerInitiatedRefusal, {method->as_string()}));
      } else {
        McpServerEvent e;
        e.method = method->as_string();
        if (const json::Value* p = msg.get("params")) e.params = *p;
        e.during = st.call_in_progress(e.params);
        e.after = e.during ? *e.during : st.next_index.load();
        passed = notification_envelope(e.method, e.params);
        kind = Line::Notification;
        MutexLock lock(st.events_mu);
        st.events.push_back(std::move(e));
      }
    } else if (id != nullptr) {
      kind = Line::Answer;
      std::optional<Pending> entry;
      {
        MutexLock lock(st.pending_mu);
        auto it = st.pending.find(identity(*id));
        if (it != st.pending.end()) {
          entry = std::move(it->second);
          st.pending.erase(it);
        }
      }
      if (entry) {
        McpCall call = call_answered(entry->method, entry->params, msg);
        call.overlaps = entry->overlaps;
        answered = entry->index;
        passed = answer_envelope(entry->id, call);
        {
          MutexLock lock(st.calls_mu);
          st.calls[entry->index] = std::move(call);
        }
        auto flushed = st.flush_lane();
        if (!flushed.ok())
          st.set_error(fmt("the MCP lane for this server could not be persisted, so the recording is incomplete: {}",
                           {flushed.error()}));
      }
    }
    (void)st.to_agent(json::write(passed) + "\n", kind, answered);
  }
  // Told to stop: the stand-in is ending on a failure of its own, and what
  // still waits is not the real server's doing.
  if (st.stop.load()) return;
  // The real server closed its output: nothing waiting will be answered.
  std::map<std::string, Pending> orphans;
  {
    MutexLock lock(st.pending_mu);
    st.server_gone = true;
    orphans.swap(st.pending);
  }
  std::vector<Pending> ordered;
  for (auto& [_, p] : orphans) ordered.push_back(std::move(p));
  std::sort(ordered.begin(), ordered.end(), [](const Pending& a, const Pending& b) { return a.index < b.index; });
  for (const auto& p : ordered) st.answer_gone(p);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output
};

Result<Child, std::string> spawn(const std::vector<std::string>& words) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return err(os_error(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return err(os_error(e));
  }
  ChildSpec spec;
  spec.argv = words;
  spec.search_path = true;
  // The server gets the whole environment unchanged, copied under the
  // engine's environment lock.
  spec.env = env_entries();
  spec.fds = {{STDIN_FILENO, to_child[0]}, {STDOUT_FILENO, from_child[1]}};
  auto spawned = spawn_child(spec);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (!spawned) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return err(os_error(spawned.error()));
  }
  const pid_t pid = *spawned;
  return Child{pid, to_child[1], from_child[0]};
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<void, std::string> write_out_atomic(const std::string& path, const McpOut& out) {
  const std::string tmp = path + ".tmp";
  const std::string text = to_json(out);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(fmt("writing {}: {}", {tmp, os_error(errno)}));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err(fmt("writing {}: {}", {tmp, os_error(e)}));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return err(fmt("writing {}: {}", {tmp, os_error(errno)}));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return err(fmt("renaming to {}: {}", {path, os_error(errno)}));
  return {};
}

Result<void, std::string> run_record(const McpPlan& plan, const std::string& out_path, std::FILE* in,
                                     std::FILE* out) {
  auto words = argv(plan.command);
  if (words.empty()) return write_error_only(out_path, "the MCP server command is empty");
  // A real server that has gone away must not end the stand-in through a
  // write to its closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  auto child = spawn(words);
  if (!child.ok())
    return write_error_only(out_path, fmt("the real MCP server `{}` did not start: {}", {plan.command, child.error()}));
  RecordState st;
  st.out_path = out_path;
  st.out = out;
  std::thread relay_thread;
  try {
    relay_thread = std::thread([&st, fd = child->out] { relay(st, fd); });
  } catch (const std::system_error& e) {
    ::close(child->out);
    ::close(child->in);
    kill_child_group(child->pid);
    (void)wait_child(child->pid, nullptr, true);
    return write_error_only(out_path, fmt("the MCP stand-in could not start its relay: {}", {os_error(e.code().value())}));
  }

  Result<void, std::string> failed = {};
  AgentLines lines(in, &st.flight);
  while (auto line = lines.next()) {
    if (is_blank(*line)) continue;
    auto parsed = json::parse(trim(*line));
    if (parsed.ok() && parsed->is_array()) {
      // A batch is refused, never passed on: its requests would otherwise
      // wait for answers the lane cannot hold.
      for (const json::Value& refusal : batch_refusals(*parsed, "line"))
        (void)st.to_agent(json::write(refusal) + "\n", RecordState::Line::Answer);
      continue;
    }
    std::optional<Request> req;
    if (parsed.ok()) req = as_request(*parsed);
    if (!req) {
      write_all(child->in, *line);
      continue;
    }
    json::Value params = req->params.value_or(json::Value());
    if (req->method == "tools/call") {
      const json::Value* name = params.is_object() ? params.get("name") : nullptr;
      if (name != nullptr && name->is_string()) {
        auto mock = plan.mocks.find(name->as_string());
        if (mock != plan.mocks.end()) {
          uint64_t index = st.next_index.fetch_add(1);
          json::Value result = mock_tool_result(mock->second);
          McpCall call{req->method, params, result, std::nullopt, st.flight.take_off(index, lines.read_at())};
          {
            MutexLock lock(st.calls_mu);
            st.calls[index] = std::move(call);
          }
          auto flushed = st.flush_lane();
          if (!flushed.ok()) {
            failed = flushed;
            break;
          }
          auto written = st.to_agent(json::write(result_envelope(req->id, result)) + "\n",
                                     RecordState::Line::Answer, index);
          if (!written.ok()) {
            failed = written;
            break;
          }
          continue;
        }
      }
    }
    uint64_t index = st.next_index.fetch_add(1);
    Pending entry{req->id, req->method, params, index, {}};
    bool gone = false;
    {
      MutexLock lock(st.pending_mu);
      gone = st.server_gone;
      if (!gone) {
        // A request that reuses a waiting request's id takes its place; the
        // earlier one is never recorded.
        auto [slot, fresh] = st.pending.try_emplace(identity(req->id));
        if (!fresh) st.flight.forget(slot->second.index);
        entry.overlaps = st.flight.take_off(index, lines.read_at());
        slot->second = entry;
      }
    }
    if (gone) {
      st.answer_gone(entry);
      continue;
    }
    write_all(child->in, *line);
  }

  ::close(child->in);
  if (!failed.ok()) {
    // Ends at once: the relay is stopped within a slice and joined; the real
    // server is left to end on its closed input.
    st.stop.store(true);
    relay_thread.join();
    ::close(child->out);
    return failed;
  }
  bool reaped = false;
  if (g_ending.load()) {
    // Ended by a signal: the agent will not wait long, so the real server
    // gets a moment to end on its closed input and is then ended with what
    // it started.
    const auto deadline = std::chrono::steady_clock::now() + kServerEndWait;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      const pid_t r = wait_child(child->pid, nullptr, false);
      reaped = r == child->pid || r < 0;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      kill_child_group(child->pid);
      st.stop.store(true);
    }
  }
  relay_thread.join();
  ::close(child->out);
  if (!reaped) (void)wait_child(child->pid, nullptr, true);

  const std::optional<std::string> first_error = st.error();
  MutexLock lock(st.flush_mu);
  if (first_error) return write_error_only(out_path, *first_error);
  return write_final(out_path, st.lane());
}

Result<void, std::string> run_replay(const McpPlan& plan, const std::string& out_path, std::FILE* in,
                                     std::FILE* out) {
  std::vector<bool> delivered(plan.events.size(), false);
  // The recording holds the run's secrets masked: so are the requests held
  // against it.
  trace::SecretSet secrets;
  for (const std::string& value : plan.secrets) secrets.add(value);
  CallMatcher matcher(plan.calls);
  uint64_t served = 0;
  std::optional<McpDivergence> divergence;

  // The events due now: those of call `during` (none: those placed after
  // `served` answers), each one written and flushed on its own.
  auto emit_due = [&](std::optional<uint64_t> during) -> Result<void, std::string> {
    bool wrote = false;
    for (size_t i = 0; i < plan.events.size(); ++i) {
      const McpServerEvent& e = plan.events[i];
      if (delivered[i] || e.during != during || (!during && e.after > served)) continue;
      auto w = write_message(out, notification_envelope(e.method, e.params));
      if (!w.ok()) return w;
      delivered[i] = true;
      wrote = true;
    }
    if (wrote && during) await_agent_read(out);
    return {};
  };

  if (auto w = emit_due(std::nullopt); !w.ok()) return w;
  AgentLines lines(in);
  while (auto line = lines.next()) {
    if (is_blank(*line)) continue;
    auto parsed = json::parse(trim(*line));
    if (!parsed.ok()) continue;
    if (parsed->is_array()) {
      for (const json::Value& refusal : batch_refusals(*parsed, "line"))
        if (auto w = write_message(out, refusal); !w.ok()) return w;
      continue;
    }
    auto req = as_request(*parsed);
    if (!req) continue;
    if (divergence) {
      if (auto w = write_message(out, error_envelope(req->id, "vornstead: MCP replay already diverged")); !w.ok())
        return w;
      continue;
    }
    std::optional<json::Value> params = req->params;
    if (params && secrets.size() > 0) params = secrets.scrub_value(*params);
    auto taken = matcher.take(secrets.scrub(req->method), params);
    if (taken.ok()) {
      const uint64_t i = *taken;
      if (auto w = emit_due(i); !w.ok()) return w;
      if (auto w = write_message(out, answer_envelope(req->id, plan.calls[i])); !w.ok()) return w;
      ++served;
      if (auto w = emit_due(std::nullopt); !w.ok()) return w;
      continue;
    }
    divergence = taken.error();
    const std::string& detail = divergence->detail;
    // Written at once, not only at the end: the engine names this cause
    // when the agent's model conversation broke off after it, even when the
    // agent does not end this stand-in in an orderly way.
    McpOut so_far;
    so_far.served = served;
    so_far.divergence = divergence;
    (void)write_out_atomic(out_path, so_far);
    if (auto w = write_message(out, error_envelope(req->id, detail)); !w.ok()) return w;
  }
  McpOut result;
  result.served = served;
  result.divergence = divergence;
  return write_final(out_path, result);
}

void handle_end_signals() {
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

bool ended_by_signal() { return g_ending.load(); }

Result<void, std::string> run_stand_in(std::string_view server) {
  if (auto ok = check_server_name(server); !ok.ok()) return ok;
  auto dir = env_get(kMcpDirVar);
  if (!dir) return err(std::string("VORNSTEAD_MCP_DIR is not set: mcp-stdio is spawned by vornstead"));
  auto mode = env_get(kMcpModeVar);
  if (!mode) return err(std::string("VORNSTEAD_MCP_MODE is not set: mcp-stdio is spawned by vornstead"));
  const std::string plan_path = *dir + "/" + plan_file_name(server);
  const std::string out_path = *dir + "/" + out_file_name(server);
  std::string text;
  {
    std::FILE* f = std::fopen(plan_path.c_str(), "rbe");
    if (f == nullptr) return err(fmt("reading MCP plan {}: {}", {plan_path, os_error(errno)}));
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool bad = std::ferror(f) != 0;
    int e = errno;
    std::fclose(f);
    if (bad) return err(fmt("reading MCP plan {}: {}", {plan_path, os_error(e)}));
  }
  auto plan = plan_from_json(text);
  if (!plan.ok()) return err(fmt("parsing MCP plan for `{}`: {}", {std::string(server), plan.error()}));
  handle_end_signals();
  if (*mode == "record") return run_record(*plan, out_path, stdin, stdout);
  if (*mode == "replay") return run_replay(*plan, out_path, stdin, stdout);
  return err(fmt("unknown VORNSTEAD_MCP_MODE `{}`", {*mode}));
}

}  // namespace vs::harness::mcp
