/*
 * Runs an agent against a model proxy and turns the outcome into an AgentRun. For a process,
 * start_process sets up the environment and pipes, two drain threads read the output while the
 * caller polls, wait_to_deadline reaps or kills the child, and the drained text and the proxy's
 * log are then copied into the run. Conversations share that path but hold each further delivery
 * back until wait_for_settle sees the traffic go quiet, while run_http replaces the process with
 * one POST. The proxy's answered count measures progress, so conversations read it before the
 * agent starts and carry it from one wait to the next.
 */
#include "harness/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/os_error.h"
#include "base/spawn.h"
#include "base/unicode.h"

namespace vs::harness {

namespace {

using Clock = std::chrono::steady_clock;
// Pause between two looks at the child or the proxy; a wait can overrun its deadline by about this
// much.
constexpr auto kPoll = std::chrono::milliseconds(20);
// 10 MiB (10 * 1024 * 1024). A longer reply leaves stdout_text empty in run_http.
constexpr size_t kMaxServiceBody = 10'485'760;

// Removed from the inherited environment; the first four are keys the
// engine or a provider reads, the rest business secrets.
constexpr std::string_view kDropped[] = {"VORNSTEAD_AGENT_KEY", "VORNSTEAD_AI_API_KEY", "ANTHROPIC_API_KEY",
                                         "OPENAI_API_KEY", "SAP_PASSWORD", "FIORI_PASSWORD"};
constexpr std::string_view kDroppedPrefix = "VORNSTEAD_SQL_";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would not end.
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// The child process and its output drains. Not internal: ConversationSession::State
// (declared in the header) holds a Started.
namespace runner_process {

// Output of one pipe, read by a thread of its own that owns the descriptor
// until the end of input. The thread reads in poll slices, so destroying the
// drain ends it within one slice even while a process the agent left behind
// holds the pipe open, and joins it.
class PipeDrain {
 public:
  explicit PipeDrain(int fd) {
    try {
      thread_ = std::thread([this, fd] { drain(fd); });
    } catch (const std::system_error&) {
      // No thread took the descriptor, so it is closed here, and done_ lets collect return empty
      // text at once instead of waiting out its limit.
      close(fd);
      MutexLock lock(mu_);
      done_ = true;
    }
  }
  ~PipeDrain() {
    stop_.store(true);
    // Destroying a std::thread that is still joinable terminates the program. It is not joinable
    // when the constructor failed to start it.
    if (thread_.joinable()) thread_.join();
  }
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  // Waits up to `wait` for the end of input, then returns what was read.
  std::string collect(std::chrono::milliseconds wait) EXCLUDES(mu_) {
    const auto deadline = Clock::now() + wait;
    MutexLock lock(mu_);
    while (!done_ && cv_.wait_until(mu_, deadline)) {
    }
    // A copy of everything so far: partial when the wait ran out, and the same text again on a
    // second call, as nothing is cleared.
    return text_;
  }

 private:
  static constexpr int kSliceMs = 50;

  void drain(int fd) EXCLUDES(mu_) {
    char buf[8192];
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, kSliceMs);
      // An interrupted poll falls through to the next line and, like an empty slice, goes back to
      // test stop_.
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of input, which comes only when the last copy of the write end is closed;
      // start_process closes its own for that reason.
      if (n <= 0) break;
      std::string chunk = lossy_utf8(std::string_view(buf, static_cast<size_t>(n)));
      // Held for the append alone, so collect is not blocked while this thread sits in poll or
      // read.
      MutexLock lock(mu_);
      text_ += chunk;
    }
    close(fd);
    // done_ changes under the mutex that collect holds while testing it, so the notification
    // cannot slip in between that test and the wait.
    MutexLock lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  Mutex mu_;
  CondVar cv_;
  std::string text_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the runner knows of one agent process. status and stopped keep the outcome of
// wait_to_deadline, so a second call answers from them instead of waiting on a pid that was
// already reaped and may belong to another process.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;  // ours, when piped
  // The raw wait status, not the exit code: on Linux an exit with 3 is stored as 768, and ended()
  // decodes it.
  std::optional<int> status;
  bool stopped = false;  // killed by the runner at a deadline

  // May be called repeatedly: the reset to -1 keeps a later call from closing an unrelated
  // descriptor that got the same number. For the agent this is the end of its input, the sign that
  // no further delivery comes.
  void close_stdin() {
    if (stdin_fd >= 0) close(stdin_fd);
    stdin_fd = -1;
  }
};

// The drains sit behind pointers because a PipeDrain cannot be moved: its thread holds its
// address. Destroying this joins both threads but leaves the process and stdin_fd alone, since
// Child has no destructor.
struct Started {
  Child child;
  std::unique_ptr<PipeDrain> out;
  std::unique_ptr<PipeDrain> err;
};

}  // namespace runner_process

namespace {

// The drop rules apply to inherited variables only. A name in `set` is skipped in the first loop
// and added in the second, so an inherited OPENAI_API_KEY gives way to the placeholder, and
// SAP_PASSWORD appears only if `set` names it.
std::vector<std::string> child_environment(const EnvMap& set) {
  std::vector<std::string> out;
  for (auto& [name, value] : env_snapshot()) {
    bool drop = name.rfind(kDroppedPrefix, 0) == 0 || set.count(name);
    for (auto d : kDropped) drop = drop || name == d;
    if (!drop) out.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

// Each error return closes the pipe ends opened so far. On success the read ends belong to the
// drains and the write end of standard input to Child.
Result<runner_process::Started, RunError> start_process(std::string_view command, const std::string& url, const EnvMap& extra,
                                bool pipe_stdin) {
  const std::string trimmed(trim(command));
  auto words = argv(trimmed);
  if (trimmed.empty() || words.empty()) return err(RunError{RunError::Kind::BlankCommand, "", ""});
  int out[2], errp[2], in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children the engine starts; a write end inherited
  // there would hold off the end of input. The agent gets its own ends through spec.fds.
  if (pipe2(out, O_CLOEXEC) != 0) return err(RunError{RunError::Kind::Spawn, trimmed, os_error_text(errno)});
  if (pipe2(errp, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    close(out[0]), close(out[1]);
    return err(RunError{RunError::Kind::Spawn, trimmed, os_error_text(e)});
  }
  if (pipe_stdin && pipe2(in, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out[0]), close(out[1]), close(errp[0]), close(errp[1]);
    return err(RunError{RunError::Kind::Spawn, trimmed, os_error_text(e)});
  }
  ChildSpec spec;
  spec.argv = std::move(words);
  spec.search_path = true;
  spec.env = child_environment(agent_env(url, extra));
  if (pipe_stdin) spec.fds.emplace_back(0, in[0]);
  spec.fds.emplace_back(1, out[1]);
  spec.fds.emplace_back(2, errp[1]);
  auto spawned = spawn_child(spec);
  // The child's ends are closed here whether or not the spawn worked. An open write end would keep
  // the drains from ever seeing the end of input, and an open in[0] would keep a write to a dead
  // agent from failing.
  close(out[1]);
  close(errp[1]);
  if (pipe_stdin) close(in[0]);
  if (!spawned) {
    close(out[0]), close(errp[0]);
    if (pipe_stdin) close(in[1]);
    return err(RunError{RunError::Kind::Spawn, trimmed, os_error_text(spawned.error())});
  }
  const pid_t pid = *spawned;
  runner_process::Started s;
  s.child.pid = pid;
  s.child.stdin_fd = pipe_stdin ? in[1] : -1;
  s.out = std::make_unique<runner_process::PipeDrain>(out[0]);
  s.err = std::make_unique<runner_process::PipeDrain>(errp[0]);
  return s;
}

// How the process ended: its exit code when it exited, the signal that
// ended it, or the deadline (the runner's own stop, no signal of the
// agent's); none of them when it could not be reaped.
struct Ended {
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  bool timed_out = false;
};

// Decodes a wait status; on Linux 256 gives exit code 1 and 15 gives signal 15.
Ended ended(int status) {
  Ended e;
  if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// Polls for the end of the child, then kills and reaps it. The child is looked at before the
// clock, so one that has already ended counts as ended even with a zero timeout.
Ended wait_to_deadline(runner_process::Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Tested before status, because a child killed here has both, and decoding its status would
  // report the runner's SIGKILL as the agent's own end.
  if (child.stopped) return Ended{std::nullopt, std::nullopt, true};
  if (child.status) return ended(*child.status);
  while (true) {
    int status = 0;
    pid_t r = wait_child(child.pid, &status, false);
    if (r == child.pid) {
      child.status = status;
      return ended(status);
    }
    // Could not be reaped: with neither code nor signal, failed() is false and the verdict rests
    // on the model calls.
    if (r < 0) return {};
    if (Clock::now() >= deadline) {
      // The kill comes before the reap: until it is reaped, the pid cannot be reused for another
      // process.
      kill_child_group(child.pid);
      child.close_stdin();
      (void)wait_child(child.pid, &status, true);
      child.status = status;
      child.stopped = true;
      return Ended{std::nullopt, std::nullopt, true};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// The run's fields from how the process ended.
void take_end(AgentRun& run, const Ended& e, std::chrono::milliseconds limit) {
  // timed_out is left to the caller, because a conversation also sets it for a delivery that did
  // not settle.
  run.exit_code = e.exit_code;
  run.signal = e.signal;
  run.time_limit = limit;
}

// Reads the log once, so the fields belong to one moment. model_calls is the proxy's total, not
// the growth since this run began.
void copy_log(const AgentProxy& proxy, AgentRun& run) {
  const ProxyLog log = proxy.log();
  run.model_calls = log.answered;
  if (log.first_divergence) run.first_divergence = std::make_pair(log.first_divergence->detail, log.first_divergence->turn_index);
  run.first_upstream_error = log.first_upstream_error;
  run.unserved = log.unserved;
}

// Writes one {"prompt":text} line; false when the agent no longer reads.
bool write_delivery(int fd, std::string_view text) {
  if (fd < 0) return false;
  std::string line = "{\"prompt\":";
  json::write_string(line, text);
  line += "}\n";
  // A closed input must be an error here, not a signal, also inside a host
  // program that left SIGPIPE at its default: block it on this thread for
  // the write and take a signal the write raised.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  size_t off = 0;
  while (off < line.size()) {
    // A pipe may accept only part of a long line, so the loop goes on from `off` until the rest is
    // written.
    ssize_t n = write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // EPIPE means this write raised the signal. When the caller already had SIGPIPE blocked, a
  // pending one may be its own and is left alone.
  if (!ok && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
    // A zero timeout only takes what is pending and does not wait; with SIGPIPE ignored there is
    // nothing to take.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Only after the pending signal was taken: restoring the mask earlier would deliver it.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

std::string RunError::text() const {
  switch (kind) {
    case Kind::Spawn: return fmt("starting the agent ({}): {}", {subject, error});
    case Kind::BlankCommand: return "a spec is code, but an empty command is not: `agent.command` is blank";
    case Kind::BlankUrl: return "a spec is code, but an empty url is not: `agent.url` is blank";
    case Kind::Unreachable: return fmt("could not reach the agent service at {}: {} - is it running?", {subject, error});
  }
  return {};
}

// `cur` is unset between words, which tells no word from an empty one: `run "" x` gives three
// words, the second empty, and `a"b c"d` gives the single word `ab cd`. An unclosed quote runs to
// the end of the command.
std::vector<std::string> argv(std::string_view command) {
  std::vector<std::string> out;
  std::optional<std::string> cur;
  bool quoted = false;
  size_t pos = 0;
  while (pos < command.size()) {
    const size_t at = pos;
    char32_t cp = 0;
    if (!decode_utf8(command, pos, cp)) {
      // Invalid bytes are ordinary characters.
      pos = at + 1;
      if (!cur) cur.emplace();
      cur->push_back(command[at]);
      continue;
    }
    if (cp == U'"') {
      quoted = !quoted;
      if (!cur) cur.emplace();
    } else if (!quoted && is_white_space(cp)) {
      if (cur) out.push_back(std::move(*cur));
      // A moved-from optional still holds a value, so without the reset the next white space would
      // push another word.
      cur.reset();
    } else {
      if (!cur) cur.emplace();
      cur->append(command.substr(at, pos - at));
    }
  }
  if (cur) out.push_back(std::move(*cur));
  return out;
}

std::string proxy_url(const AgentProxy& proxy) { return "http://" + proxy.addr() + "/v1"; }

// Sets the proxy variables first and `extra` last, so a flow's own value wins over a default of
// the same name.
EnvMap agent_env(std::string_view url, const EnvMap& extra) {
  const std::string proxy(url);
  // Anthropic clients append /v1 to their base URL themselves, so they get the address without it.
  const std::string no_v1 = proxy.size() >= 3 && proxy.ends_with("/v1") ? proxy.substr(0, proxy.size() - 3) : proxy;
  EnvMap env;
  env["OPENAI_BASE_URL"] = proxy;
  env["OPENAI_API_BASE"] = proxy;
  env["OPENAI_BASE"] = proxy;
  env["OPENAI_API_KEY"] = std::string(kPlaceholderKey);
  env["ANTHROPIC_BASE_URL"] = no_v1;
  env["ANTHROPIC_API_KEY"] = std::string(kPlaceholderKey);
  env["VORNSTEAD_LLM_PROXY"] = proxy;
  for (const auto& [name, raw] : extra) {
    std::string value = raw;
    if (value.find("${vornstead.") != std::string::npos) {
      replace_all(value, "${vornstead.proxy_url_no_v1}", no_v1);
      replace_all(value, "${vornstead.proxy_url}", proxy);
      for (const auto& [other, url_value] : extra) {
        if (other.rfind("VORNSTEAD_MCP_URL_", 0) != 0) continue;
        // 18 is the length of "VORNSTEAD_MCP_URL_". VORNSTEAD_MCP_URL_CRM thus fills both
        // ${vornstead.mcp_url.CRM} and ${vornstead.mcp_url.crm}, but not a mixed-case spelling.
        const std::string server = other.substr(18);
        replace_all(value, "${vornstead.mcp_url." + server + "}", url_value);
        replace_all(value, "${vornstead.mcp_url." + ascii_lower(server) + "}", url_value);
      }
    }
    env[name] = value;
  }
  return env;
}

std::string with_stderr(std::string_view stderr_text, std::string_view message) {
  std::vector<std::string> lines;
  size_t start = 0;
  // `<=` admits the empty rest behind a final newline; it is dropped like other blank lines.
  while (start <= stderr_text.size()) {
    size_t nl = stderr_text.find('\n', start);
    std::string_view line = stderr_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_end(line);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out(message);
  if (lines.empty()) return out;
  out += "\n  agent stderr:";
  size_t first = 0;
  if (lines.size() > 20) {
    // With 25 lines `first` is 5: five are reported as omitted and the lines at index 5 to 24 are
    // shown.
    first = lines.size() - 20;
    out += fmt("\n    ... {} earlier line(s) omitted", {std::to_string(first)});
  }
  for (size_t i = first; i < lines.size(); ++i) out += "\n    " + lines[i];
  return out;
}

std::string limit_text(std::chrono::milliseconds limit) {
  // 2000 gives "2 s", 1500 gives "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string signal_text(int32_t signal) {
  // Null for a number without an abbreviation, such as a real-time signal; the text then has the
  // number alone.
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev == nullptr) return fmt("signal {}", {std::to_string(signal)});
  return fmt("signal {} (SIG{})", {std::to_string(signal), abbrev});
}

bool AgentRun::failed() const {
  // For a service exit_code holds the HTTP status, so even a 200 would count as a failure below.
  if (service || timed_out) return false;
  return signal.has_value() || (exit_code && *exit_code != 0);
}

Result<void, std::string> AgentRun::reproduced(uint64_t expected, const std::optional<std::string>& cause) const {
  // The turn index counts from 0, the message from 1.
  if (first_divergence)
    return err(fmt("turn {}: {}", {std::to_string(first_divergence->second + 1), first_divergence->first}));
  if (timed_out)
    return err(with_stderr(stderr_text, fmt("the agent did not finish within its time limit of {} (set it with "
                                            "`agent.timeout_seconds`); it made {} of {} model calls",
                                            {limit_text(time_limit), std::to_string(model_calls),
                                             std::to_string(expected)})));
  // A recording without calls skips this branch: there a silent agent passes, provided its process
  // did not fail.
  if (expected > 0 && model_calls == 0) {
    const std::string tail = fmt("the recording has {}", {std::to_string(expected)});
    std::string message;
    // The order of the cases matters: a service goes first because its exit_code is an HTTP
    // status, and the last case may read exit_code because the one before it caught its absence.
    if (service || (exit_code && *exit_code == 0))
      message = fmt("the agent made 0 model calls, {}", {tail});
    else if (signal)
      message =
          fmt("the agent process was ended by {} without making any model call; {}", {signal_text(*signal), tail});
    else if (!exit_code)
      message = fmt("the agent process ended without making any model call; {}", {tail});
    else
      message = fmt("the agent process exited {} without making any model call; {}", {std::to_string(*exit_code), tail});
    std::string out = with_stderr(stderr_text, message);
    if (cause)
      out += "\n  hint: " + *cause;
    else if (!service && exit_code && *exit_code != 0)
      out += "\n  hint: vornstead runs `agent.command` exactly as written - run that command yourself to see the "
             "same failure, and check the agent's own dependencies are installed.";
    return err(std::move(out));
  }
  // A process that failed fails the run, whatever its calls.
  if (failed()) {
    const std::string calls =
        fmt("after making {} of {} model calls", {std::to_string(model_calls), std::to_string(expected)});
    // failed() was true, so without a signal there is a nonzero exit code to read. An agent that
    // made 3 of 3 calls and then exited 1 ends up here.
    const std::string message = signal ? fmt("the agent process was ended by {} {}", {signal_text(*signal), calls})
                                       : fmt("the agent process exited {} {}", {std::to_string(*exit_code), calls});
    std::string out = with_stderr(stderr_text, message);
    if (cause) out += "\n  hint: " + *cause;
    return err(std::move(out));
  }
  if (model_calls == expected) return {};
  return err(fmt("the agent made {} model calls, the recording has {}",
                 {std::to_string(model_calls), std::to_string(expected)}));
}

std::pair<uint64_t, bool> wait_for_settle(const AgentProxy& proxy, uint64_t before, Clock::time_point deadline,
                                          const RunnerLimits& limits) {
  while (true) {
    // Read before the log, so traffic that starts while the log is copied shows up as a changed
    // count in the check after the quiet window.
    const uint64_t mark = proxy.activity();
    const uint64_t in_flight = proxy.in_flight();
    const ProxyLog log = proxy.log();
    const uint64_t n = log.answered;
    if (log.first_divergence) return {n, true};
    // A last answer with tool calls means the agent is expected to call the model again with their
    // results, so the turn is not over.
    if (n > before && !log.last_had_tool_calls && in_flight == 0) {
      const auto now = Clock::now();
      // The quiet window must fit before the deadline: with 100 ms left and a window of 150 ms
      // this gives up unsettled at once.
      if (now >= deadline || deadline - now < limits.settle_quiet) return {n, false};
      std::this_thread::sleep_for(limits.settle_quiet);
      if (proxy.log().answered == n && proxy.activity() == mark && proxy.in_flight() == 0) return {n, true};
    }
    if (Clock::now() >= deadline) return {n, false};
    std::this_thread::sleep_for(kPoll);
  }
}

Result<AgentRun, RunError> run_against(const AgentProxy& proxy, std::string_view command, const EnvMap& extra,
                                       std::chrono::milliseconds timeout, const RunnerLimits& limits) {
  runner_process::Started s = VS_TRY(start_process(command, proxy_url(proxy), extra, false));
  // Output is collected only after the process has ended; drain_wait then bounds the wait for
  // pipes that something it started still holds open.
  const Ended end = wait_to_deadline(s.child, timeout);
  AgentRun run;
  run.stdout_text = s.out->collect(limits.drain_wait);
  run.stderr_text = s.err->collect(limits.drain_wait);
  copy_log(proxy, run);
  take_end(run, end, timeout);
  run.timed_out = end.timed_out;
  return run;
}

Result<std::pair<AgentRun, Windows>, RunError> run_against_conversation(
    const AgentProxy& proxy, std::string_view command, const EnvMap& extra,
    const std::vector<std::string>& deliveries, std::chrono::milliseconds timeout, const RunnerLimits& limits) {
  // Taken before the start, so calls the agent makes at once count as new in the first window.
  const uint64_t start_count = proxy.log().answered;
  runner_process::Started s = VS_TRY(start_process(command, proxy_url(proxy), extra, true));
  Windows windows;
  bool unsettled = false;
  uint64_t seen = start_count;
  for (size_t i = 0; i < deliveries.size(); ++i) {
    // Delivery 0 already went in through the environment. A failed write ends the loop without
    // marking the run unsettled; the process's end and the call count then decide.
    if (i > 0 && !write_delivery(s.child.stdin_fd, deliveries[i])) break;
    // Each delivery gets the full timeout afresh, and so does the final wait for the process.
    auto [count, settled] = wait_for_settle(proxy, seen, Clock::now() + timeout, limits);
    // Each window begins where the last one ended, for example (0, 2) and then (2, 5).
    windows.emplace_back(seen, count);
    seen = count;
    if (!settled) {
      unsettled = true;
      break;
    }
    if (proxy.log().first_divergence) break;
  }
  // Must precede the wait: an agent reading until the end of input would otherwise run into the
  // deadline.
  s.child.close_stdin();
  const Ended end = wait_to_deadline(s.child, timeout);
  AgentRun run;
  run.stdout_text = s.out->collect(limits.drain_wait);
  run.stderr_text = s.err->collect(limits.drain_wait);
  copy_log(proxy, run);
  take_end(run, end, timeout);
  // A delivery that never settled counts as a time-out even if the process then exits by itself.
  run.timed_out = unsettled || end.timed_out;
  return std::make_pair(std::move(run), std::move(windows));
}

Result<AgentRun, RunError> run_http(const AgentProxy& proxy, std::string_view url, const EnvMap& headers,
                                    std::string_view prompt, std::chrono::milliseconds timeout) {
  const std::string target(trim(url));
  if (target.empty()) return err(RunError{RunError::Kind::BlankUrl, "", ""});
  http::Request req;
  req.method = "POST";
  req.url = target;
  req.body = "{\"prompt\":";
  json::write_string(*req.body, prompt);
  *req.body += "}";
  req.headers.push_back({"content-type", "application/json"});
  for (const auto& [name, value] : headers) {
    req.headers.push_back({name, value});
    // Header values may hold resolved secrets: none goes to another origin.
    req.sensitive_headers.insert(name);
  }
  req.total_timeout = timeout;
  req.body_cap = kMaxServiceBody;
  auto sent = http::send(req);
  AgentRun run;
  run.service = true;
  run.time_limit = timeout;
  if (!sent.ok()) {
    // The exchange's own limit is the only one set, so a time-out is the
    // service taking too long; every other failure means it was not reached.
    if (sent.error().code != http::Error::Code::TimedOut)
      return err(RunError{RunError::Kind::Unreachable, target, sent.error().message});
    run.timed_out = true;
  } else {
    // The HTTP status goes into exit_code, which is why failed() and reproduced() check `service`
    // first.
    run.exit_code = sent->status;
    // A body over the cap or not valid UTF-8 leaves stdout_text empty; the run itself still
    // succeeds.
    if (!sent->body_over_cap && is_valid_utf8(sent->body)) run.stdout_text = sent->body;
  }
  copy_log(proxy, run);
  return run;
}

struct ConversationSession::State {
  // Not owned: the proxy must outlive the session.
  const AgentProxy* proxy = nullptr;
  runner_process::Started started;
  std::chrono::milliseconds timeout{0};
  RunnerLimits limits;
  // Answered calls as of the last settle wait; the next one looks for calls beyond it.
  uint64_t seen = 0;
};

ConversationSession::ConversationSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConversationSession::~ConversationSession() {
  // The drains are joined afterwards, when state_ is destroyed.
  if (state_) state_->started.child.close_stdin();
}

Result<std::pair<std::unique_ptr<ConversationSession>, SettleOutcome>, RunError> ConversationSession::start(
    const AgentProxy& proxy, std::string_view command, const EnvMap& extra, std::chrono::milliseconds timeout,
    const RunnerLimits& limits) {
  auto state = std::make_unique<State>();
  state->proxy = &proxy;
  state->timeout = timeout;
  state->limits = limits;
  state->seen = proxy.log().answered;
  state->started = VS_TRY(start_process(command, proxy_url(proxy), extra, true));
  std::unique_ptr<ConversationSession> session(new ConversationSession(std::move(state)));
  // The first message came with the environment, so this waits without writing anything.
  SettleOutcome first = session->await_settle();
  return std::make_pair(std::move(session), std::move(first));
}

SettleOutcome ConversationSession::await_settle() {
  State& s = *state_;
  auto [count, settled] = wait_for_settle(*s.proxy, s.seen, Clock::now() + s.timeout, s.limits);
  // Moved on even when the wait did not settle, so the next wait needs a call beyond this count.
  s.seen = count;
  return SettleOutcome{s.proxy->captured().reply(), settled};
}

Result<SettleOutcome, RunError> ConversationSession::send(std::string_view text) {
  if (!write_delivery(state_->started.child.stdin_fd, text))
    return err(RunError{RunError::Kind::Spawn, "<conversation session>",
                        "the agent closed its stdin before the session finished"});
  return await_settle();
}

// Closing the input first lets the agent end by itself, and makes a later send fail because
// stdin_fd is then -1. Only this last wait decides timed_out; earlier unsettled waits were
// reported through SettleOutcome.
AgentRun ConversationSession::finish() {
  State& s = *state_;
  s.started.child.close_stdin();
  const Ended end = wait_to_deadline(s.started.child, s.timeout);
  AgentRun run;
  run.stdout_text = s.started.out->collect(s.limits.drain_wait);
  run.stderr_text = s.started.err->collect(s.limits.drain_wait);
  copy_log(*s.proxy, run);
  take_end(run, end, s.timeout);
  run.timed_out = end.timed_out;
  return run;
}

}  // namespace vs::harness
