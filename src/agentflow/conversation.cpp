#include "agentflow/conversation.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "agentflow/assertions.h"
#include "agentflow/plan.h"
#include "agentflow/side_effect_verdict.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "flow/step.h"
#include "harness/agent_trace.h"
#include "harness/proxy.h"
#include "harness/runner.h"

namespace vs::agentflow {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoPlaceholder =
    "--agent-conversation needs exactly one `- conversation: interactive` step in the flow file, written on its "
    "own line; none found";
constexpr std::string_view kSeveralPlaceholders =
    "--agent-conversation needs exactly one `- conversation: interactive` step; found {}";
constexpr std::string_view kSpecDisagrees =
    "--agent-conversation needs exactly one `conversation: interactive` step in the parsed spec; found {}";
constexpr std::string_view kNoMcp =
    "interactive conversations do not yet support MCP interception; refusing to start without the declared MCP "
    "boundary";
constexpr std::string_view kNoUrlAgent = "--agent-conversation only supports agent.command today, not agent.url";
constexpr std::string_view kNoDelivery = "--agent-conversation needs at least one delivery";
constexpr std::string_view kUnsettled = "delivery {} did not settle before the timeout";
constexpr std::string_view kIncomplete = "interactive conversation did not complete every delivery";

// How long the proxy must be quiet after the agent ended before the
// conversation is taken, and the most that wait may last.
constexpr auto kQuiescePoll = 300ms;
constexpr auto kQuiesceLimit = 15s;

// The agent's replies reach a terminal: their control characters are shown
// escaped, not acted on.
Result<void, std::string> write_flushed(std::FILE* out, std::string_view raw) {
  const std::string text = terminal_safe(raw);
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size())
    return err(os_error_text(errno ? errno : EIO));
  if (std::fflush(out) != 0) return err(os_error_text(errno ? errno : EIO));
  return {};
}

// One line without its line break; none at end of input.
Result<std::optional<std::string>, std::string> read_line(std::FILE* in) {
  char* buf = nullptr;
  size_t cap = 0;
  errno = 0;
  const ssize_t n = ::getline(&buf, &cap, in);
  std::unique_ptr<char, decltype(&std::free)> owned(buf, &std::free);
  if (n < 0) {
    if (std::ferror(in)) return err(os_error_text(errno ? errno : EIO));
    return std::optional<std::string>();
  }
  std::string line(buf, static_cast<size_t>(n));
  if (!is_valid_utf8(line)) return err(std::string("stream did not contain valid UTF-8"));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

size_t interactive_steps(const flow::FlowSpec& spec) {
  size_t n = 0;
  for (const flow::FlowStep& s : spec.steps) n += s.is(flow::FlowStep::Kind::ConversationInteractive) ? 1 : 0;
  return n;
}

std::string failure_text(const Failure& f) { return f.text; }

// The flow file's permission bits, so the rewritten file keeps them.
unsigned file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return static_cast<unsigned>(st.st_mode) & 07777u;
  return 0644;
}

// A conversation that ends early still ends its agent: the session is
// finished (input closed, the agent awaited and killed at the time-out),
// so no agent process outlives the recording.
struct SessionEnd {
  std::unique_ptr<harness::ConversationSession> live;
  ~SessionEnd() {
    if (live) (void)live->finish();
  }
};

}  // namespace

Result<void, std::string> report_settle(std::FILE* output, const std::optional<std::string>& reply) {
  return write_flushed(output, reply ? "Agent> " + *reply + "\n" : std::string("Agent> (no reply)\n"));
}

Result<std::optional<std::string>, std::string> prompt_message(std::FILE* input, std::FILE* output) {
  VS_TRY_VOID(write_flushed(output, "You> "));
  std::optional<std::string> line = VS_TRY(read_line(input));
  if (!line) return std::optional<std::string>();
  const std::string_view message = trim(*line);
  if (message.empty() || ascii_lower(message) == "done") return std::optional<std::string>();
  return std::optional<std::string>(std::string(message));
}

std::vector<std::string_view> flow_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::vector<size_t> placeholder_lines(const std::vector<std::string_view>& lines) {
  std::vector<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i)
    if (trim(lines[i]) == kInteractivePlaceholder) found.push_back(i);
  return found;
}

std::string with_deliveries(const std::vector<std::string_view>& lines, size_t index,
                            const std::vector<std::string>& messages) {
  const std::string_view line = lines[index];
  const std::string indent(line.substr(0, line.size() - trim_start(line).size()));
  std::string block = indent + "- conversation:";
  for (const std::string& message : messages) {
    flow::DeliverySpec d;
    d.user = message;
    const std::string yaml = flow::deliveries_yaml({d});
    for (std::string_view l : flow_lines(yaml)) {
      block += "\n";
      block += indent;
      block += "    ";
      block += l;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    if (i == index) {
      out += block;
    } else {
      out += lines[i];
    }
  }
  out += "\n";
  return out;
}

Result<size_t, std::string> record_interactive(const flow::FlowSpec& spec, const std::string& spec_path,
                                               const std::string& trace_path, std::FILE* input, std::FILE* output,
                                               trace::SecretSet& secrets, const AgentLimits& limits,
                                               const AgentSettings& settings) {
  // 1-3. The placeholder, in the file and in the parsed spec.
  auto file = read_text_file(spec_path, limits::kFlowSpec);
  if (!file) return err(fmt("reading {}: {}", {spec_path, file.error()}));
  const std::string text = std::move(file).value();
  const std::vector<std::string_view> lines = flow_lines(text);
  const std::vector<size_t> placeholders = placeholder_lines(lines);
  if (placeholders.empty()) return err(std::string(kNoPlaceholder));
  if (placeholders.size() > 1) return err(fmt(kSeveralPlaceholders, {std::to_string(placeholders.size())}));
  if (size_t n = interactive_steps(spec); n != 1) return err(fmt(kSpecDisagrees, {std::to_string(n)}));

  // 4, 5. The plan, and what a typed conversation cannot do yet.
  Plan plan = VS_TRY(agentflow::plan(spec, secrets).map_err(failure_text));
  if (!spec.mcp.empty()) return err(std::string(kNoMcp));
  const Driver::Command* command = plan.driver.command();
  if (!command) return err(std::string(kNoUrlAgent));

  // 6. The first message.
  std::optional<std::string> first = VS_TRY(prompt_message(input, output));
  if (!first) return err(std::string(kNoDelivery));

  // 7. The recording proxy in front of the real model.
  const std::string upstream_url = VS_TRY(upstream(settings));
  auto started = harness::AgentProxy::record(upstream_url, settings.upstream_auth, plan.mocks, 0, {}, &secrets);
  if (!started) return err(fmt("starting the record proxy: {}", {started.error().text()}));
  std::unique_ptr<harness::AgentProxy> proxy = std::move(started).value();

  // 8, 9. The session: the first message through the environment, every
  // further one over the agent's standard input.
  std::vector<std::string> messages{*first};
  harness::Windows windows;
  harness::EnvMap env = plan.env;
  env[std::string(kPromptVar)] = *first;
  uint64_t before = proxy->log().answered;
  auto opened =
      harness::ConversationSession::start(*proxy, command->command, env, run_limit(plan, limits), limits.runner);
  if (!opened) return err(opened.error().text());
  // Declared after the proxy, so it ends before the proxy goes.
  SessionEnd session{std::move(opened->first)};
  windows.emplace_back(before, proxy->log().answered);
  // The replies are shown with the run's resolved secrets masked.
  auto shown = [&](const std::optional<std::string>& reply) {
    return reply ? std::optional<std::string>(secrets.scrub(*reply)) : std::nullopt;
  };
  VS_TRY_VOID(report_settle(output, shown(opened->second.reply)));
  if (!opened->second.settled) return err(fmt(kUnsettled, {"1"}));
  for (;;) {
    std::optional<std::string> message = VS_TRY(prompt_message(input, output));
    if (!message) break;
    before = proxy->log().answered;
    auto settled = session.live->send(*message);
    if (!settled) return err(settled.error().text());
    windows.emplace_back(before, proxy->log().answered);
    messages.push_back(std::move(*message));
    VS_TRY_VOID(report_settle(output, shown(settled->reply)));
    if (!settled->settled) return err(fmt(kUnsettled, {std::to_string(messages.size())}));
  }

  // 10. The agent ends; calls still in flight are finished before the
  // conversation is taken.
  const harness::AgentRun run = session.live->finish();
  session.live.reset();
  proxy->quiesce(kQuiescePoll, kQuiesceLimit);
  harness::Cassette cassette = proxy->captured();
  proxy.reset();

  // 11. The checks of a regular recording, first failure wins.
  VS_TRY_VOID(require_progress(run, cassette.turns.size(), plan));
  if (run.timed_out) return err(std::string(kIncomplete));
  // An agent that failed at the end fails the recording, as a flow's would.
  if (run.failed()) return err(run.reproduced(cassette.turns.size()).error());
  VS_TRY_VOID(validate_delivery_windows(messages.size(), windows, cassette.turns.size()).map_err(failure_text));
  VS_TRY_VOID(check_assertions(plan, cassette).map_err(failure_text));
  VS_TRY_VOID(stamp_deliveries(cassette, messages, windows));
  report_fs(run, secrets);
  std::optional<harness::SideEffectsTrace> side_effects =
      VS_TRY(check_side_effects(plan, run, workspace()).map_err(failure_text));
  VS_TRY_VOID(check_secret_leak(plan.leaks, cassette, {}, side_effects, secrets).map_err(failure_text));

  // 12. The agent trace: no MCP lanes, no egress lane; what the agent sent
  // the model stored with the run's secrets masked (the leak check above
  // read it as sent).
  harness::mask_requests(secrets, cassette);
  harness::AgentTrace trace;
  trace.mocks = plan.mocks;
  trace.cassette = std::move(cassette);
  trace.side_effects = std::move(side_effects);
  VS_TRY_VOID(harness::write_agent_trace(trace_path, trace));

  // 13. The flow file, with the typed messages in place of the placeholder.
  const std::string rewritten = with_deliveries(lines, placeholders.front(), messages);
  if (auto written = atomic_write(spec_path, rewritten, file_mode(spec_path)); !written)
    return err(fmt("writing {}: {}", {spec_path, written.error()}));

  // 14, 15.
  VS_TRY_VOID(write_flushed(output, fmt("[record] wrote {} ({} deliveries) - add assert lines under each delivery, "
                                        "then `vornstead run` to confirm\n",
                                        {spec_path, std::to_string(messages.size())})));
  return messages.size();
}

}  // namespace vs::agentflow
