// The agent runner: starts the AI agent under test (a one-shot process, a
// conversation fed over standard input, or an HTTP service), points its
// model traffic at a running AgentProxy through environment variables,
// waits for it within a deadline, and reports what it printed, how it ended
// and what the proxy answered meanwhile.
//
// The agent's environment: the engine's, without the engine's and the
// model providers' key variables and without SAP_PASSWORD, FIORI_PASSWORD
// and VORNSTEAD_SQL_* (each comes back only when `extra`, which carries the
// flow's `agent.env`, names it), plus the proxy variables and `extra`.
// Commands are split into words without a shell; a child gets the default
// SIGPIPE disposition and an empty signal mask; every pipe is
// close-on-exec on our side. The agent is started through `spawn_child`
// (base/spawn.h): it and what it starts end with the engine. At the
// deadline its process group is killed with SIGKILL and the agent reaped.
//
// Threads: every function runs on the caller's thread and waits by polling;
// two threads per process drain its standard output and error, joined
// (within 50 ms, even when something still holds the pipes open) once the
// run's result is taken.
// The proxy is only read (its log under its mutex, its counters as atomics).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "harness/egress.h"
#include "harness/proxy.h"
#include "harness/side_effect.h"

namespace vs::harness {

// The placeholder key the agent sees in place of a model key.
inline constexpr std::string_view kPlaceholderKey = "stubagent-cassette-zero-credit";

using EnvMap = std::map<std::string, std::string>;

struct AgentRun {
  std::string stdout_text;
  std::string stderr_text;
  EgressLog egress;
  FsLog fs;
  std::optional<std::pair<std::string, uint64_t>> first_divergence;  // (message, turn index)
  std::optional<std::string> first_upstream_error;
  // The requests the proxy did not serve ("METHOD /path"), as its log has them.
  std::vector<std::string> unserved;
  std::optional<Containment> containment;
  std::optional<int32_t> exit_code;
  // The signal that ended the process; none when it exited, and none when
  // the runner itself stopped it at the deadline (`timed_out`).
  std::optional<int32_t> signal;
  // The deadline of each wait of the run, named when it passed.
  std::chrono::milliseconds time_limit{0};
  uint64_t model_calls = 0;
  bool service = false;
  bool timed_out = false;
  bool observed = false;

  // A process that exited with a status other than 0 or was ended by a
  // signal (not the runner's own stop at the deadline). A service's HTTP
  // status is not judged here.
  bool failed() const;

  // The verdict of a replay against `expected` recorded model calls, in
  // this order: a divergence, the deadline, no model call at all, a failed
  // process (its status, whatever its calls), the number of calls. `cause`,
  // when given, is the known reason the agent stopped (an MCP call that
  // left its recording); it replaces the hint about the agent's own
  // dependencies.
  Result<void, std::string> reproduced(uint64_t expected, const std::optional<std::string>& cause = std::nullopt) const;
};

// "300 s", or "800 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit);
// "signal 15 (SIGTERM)".
std::string signal_text(int32_t signal);

// `message` with the last 20 non-empty lines of `stderr_text` appended.
std::string with_stderr(std::string_view stderr_text, std::string_view message);

struct RunError {
  enum class Kind : uint8_t { Spawn, BlankCommand, BlankUrl, Unreachable };
  Kind kind = Kind::Spawn;
  std::string subject;  // the command or the URL
  std::string error;    // the operating system's or HTTP client's text
  std::string text() const;
};

// Waits of the runner that are not the caller's deadline. Not settings:
// the defaults hold for every user; tests shorten them.
struct RunnerLimits {
  std::chrono::milliseconds settle_quiet{150};
  std::chrono::milliseconds drain_wait{5000};
};

// Program and arguments: white space separates words outside double
// quotes; quotes group and are dropped; no escapes.
std::vector<std::string> argv(std::string_view command);
// The variables the agent gets set (see the file comment), with
// "${vornstead.proxy_url}", "${vornstead.proxy_url_no_v1}" and
// "${vornstead.mcp_url.NAME}" replaced in `extra` values.
EnvMap agent_env(std::string_view proxy_url, const EnvMap& extra);
// "http://127.0.0.1:{port}/v1".
std::string proxy_url(const AgentProxy& proxy);

Result<AgentRun, RunError> run_against(const AgentProxy& proxy, std::string_view command, const EnvMap& extra,
                                       std::chrono::milliseconds timeout, const RunnerLimits& limits = {});

// One window per delivery whose settle wait ran: (answered before, after).
using Windows = std::vector<std::pair<uint64_t, uint64_t>>;
// The first delivery reaches the agent through `extra` (VORNSTEAD_PROMPT);
// each further one is written to its standard input as {"prompt":text}.
Result<std::pair<AgentRun, Windows>, RunError> run_against_conversation(
    const AgentProxy& proxy, std::string_view command, const EnvMap& extra,
    const std::vector<std::string>& deliveries, std::chrono::milliseconds timeout, const RunnerLimits& limits = {});

// POSTs {"prompt":text} to the agent service.
Result<AgentRun, RunError> run_http(const AgentProxy& proxy, std::string_view url, const EnvMap& headers,
                                    std::string_view prompt, std::chrono::milliseconds timeout);

// What one settle wait of an interactive session yields.
struct SettleOutcome {
  std::optional<std::string> reply;  // the whole recorded conversation's reply so far
  bool settled = false;
};

// An agent process fed one delivery at a time over standard input, for a
// conversation typed by a person. The first message reaches the agent
// through `extra` (VORNSTEAD_PROMPT). Dropping a session without `finish`
// closes its pipes and neither waits for nor kills the process.
class ConversationSession {
 public:
  static Result<std::pair<std::unique_ptr<ConversationSession>, SettleOutcome>, RunError> start(
      const AgentProxy& proxy, std::string_view command, const EnvMap& extra, std::chrono::milliseconds timeout,
      const RunnerLimits& limits = {});
  ~ConversationSession();
  ConversationSession(const ConversationSession&) = delete;
  ConversationSession& operator=(const ConversationSession&) = delete;

  // Writes {"prompt":text} and waits for the traffic to settle. An agent
  // that closed its input: Spawn with "<conversation session>".
  Result<SettleOutcome, RunError> send(std::string_view text);
  SettleOutcome await_settle();
  // Closes the input, waits for the process (killing it at the time-out)
  // and collects its output.
  AgentRun finish();

  struct State;

 private:
  explicit ConversationSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Waits until the model traffic after `before` answered calls has settled:
// a divergence, or at least one new call, the last without tool calls, and
// a quiet window with nothing in flight. Returns (answered, settled).
std::pair<uint64_t, bool> wait_for_settle(const AgentProxy& proxy, uint64_t before,
                                          std::chrono::steady_clock::time_point deadline,
                                          const RunnerLimits& limits = {});

}  // namespace vs::harness
