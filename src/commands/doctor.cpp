/*
 * Builds a diagnostic report check by check and shows it either as prose while it grows or as one
 * JSON line at the end. The agent command starts a proxy with a canned reply, runs the given
 * command against it, then reads the proxy's log to decide the verdict. Findings go through note,
 * which records and prints, while line prints prose that the report does not keep. The codec
 * tables at the top give the report its JSON form, which emit writes last.
 */
#include "commands/doctor.h"

#include <cstdio>

#include "base/format.h"
#include "base/unicode.h"
#include "codec/describe.h"
#include "commands/console.h"
#include "harness/proxy.h"
#include "harness/runner.h"

namespace vs::codec {

// Both word tables follow the order of the enumerators Ok, Warn, Fail; a new status needs an entry
// in each at the matching position.
template <>
struct UnitEnum<commands::CheckStatus> {
  static constexpr std::string_view name = "CheckStatus";
  static constexpr std::array<std::string_view, 3> names = {"ok", "warn", "fail"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Ok", "Warn", "Fail"};
};

template <>
struct Record<commands::DoctorCheck> {
  using T = commands::DoctorCheck;
  static constexpr std::string_view name = "DoctorCheck";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("status", &T::status), field("name", &T::name), field("message", &T::message)};
};

template <>
struct Record<commands::DoctorReport> {
  using T = commands::DoctorReport;
  static constexpr std::string_view name = "DoctorReport";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("area", &T::area), field("pass", &T::pass), field("checks", &T::checks)};
};

}  // namespace vs::codec

// Comes after the three specialisations above, because a template specialisation has to be
// declared before the first use that would instantiate it.
VS_CODEC_INSTANTIATE(vs::commands::DoctorReport);

namespace vs::commands {

namespace {

void line(bool json, std::string_view text) {
  // Prose is dropped with json so that standard output holds nothing but the document emit writes;
  // mixed-in lines would break a parser reading it.
  if (!json) write_out(std::string(text) + "\n");
}

constexpr std::string_view kCannedReply = "vornstead doctor: this reply came from the proxy, not a model.";

// The reply the probe proxy gives every call, whatever model or protocol
// it names.
harness::TurnResponse canned() {
  harness::TurnResponse r;
  r.message.role = "assistant";
  r.message.content = std::string(kCannedReply);
  return r;
}

}  // namespace

void check(DoctorReport& report, CheckStatus status, std::string_view name, std::string_view message) {
  // Copies both views into strings, so callers may pass the temporary result of fmt.
  report.checks.push_back({status, std::string(name), std::string(message)});
}

void note(DoctorReport& report, bool json, CheckStatus status, std::string_view name, std::string_view message) {
  check(report, status, name, message);
  line(json, message);
}

std::string report_json(const DoctorReport& report) { return codec::to_json(report); }

Result<void, std::string> emit(const DoctorReport& report, bool json) {
  // The result is a success even when the write fails; that failure stays recorded on the stream
  // for take_write_failure.
  if (json) write_out(report_json(report) + "\n");
  return {};
}

Outcome cmd_doctor_agent(const std::string& command, const std::string& prompt, uint64_t timeout_seconds, bool json) {
  DoctorReport report;
  report.area = "agent";
  // The proxy has to be listening before the agent starts, since its address is what the agent is
  // given. An early error return here or after the run skips emit, so with json no report is
  // printed.
  auto proxy = harness::AgentProxy::spawn(harness::ProbeMode{canned()}, {}, 0);
  if (!proxy.ok()) return Outcome::error(fmt("starting the probe proxy: {}", {proxy.error().text()}));
  note(report, json, CheckStatus::Ok, "proxy", fmt("proxy listening on {}", {harness::proxy_url(**proxy)}));
  note(report, json, CheckStatus::Ok, "command", fmt("running: {}", {command}));
  // Capped at 365 days before the conversions: 31,536,000 seconds become 31,536,000,000
  // milliseconds, which fits, whereas a huge unsigned value would not survive the signed type or
  // the multiplication by 1000.
  const auto timeout = std::chrono::seconds(std::min<uint64_t>(timeout_seconds, 365ull * 24 * 3600));
  // The prompt travels as the VORNSTEAD_PROMPT entry, apart from the command text, so the command
  // has to pick it up from there.
  auto run = harness::run_against(**proxy, command, {{"VORNSTEAD_PROMPT", prompt}},
                                  std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!run.ok()) return Outcome::error(run.error().text());
  // Read after the run has ended, and kept as one copy on which the count and the choice of
  // verdict both rest.
  const harness::ProxyLog log = (*proxy)->log();
  // A first divergence adds one request to those answered: 2 answered and a divergence give 3, and
  // a divergence alone gives 1, enough to pass. Unserved requests are not added, so the count can
  // be 0 although something arrived.
  const uint64_t count = log.answered + (log.first_divergence ? 1 : 0);

  line(json, "");
  note(report, json, count > 0 ? CheckStatus::Ok : CheckStatus::Fail, "traffic",
       fmt("model requests that reached the proxy: {}", {std::to_string(count)}));
  const std::string secs = std::to_string(timeout_seconds);
  // How the run ended does not touch the verdict: an agent that was stopped, or that exited with
  // 1, still passes if count is above 0.
  if (run->timed_out) {
    note(report, json, CheckStatus::Warn, "timeout",
         fmt("the agent was still running after {}s and was stopped. That is an observation, not a wiring failure: an "
             "agent waiting for a useful reply will hang against a canned one.",
             {secs}));
    note(report, json, CheckStatus::Warn, "timeout",
         fmt("(if this took much longer than {}s, the agent spawned a child that outlived it and kept the output pipe "
             "open. vornstead stops the process it started, not the tree.)",
             {secs}));
  } else {
    note(report, json, CheckStatus::Ok, "exit",
         fmt("the agent exited {}", {run->exit_code ? std::to_string(*run->exit_code) : "with no code"}));
  }

  // Each of the three branches sets code. The two failing ones leave report.pass at its default of
  // false, so the JSON field and the exit status agree.
  uint8_t code;
  if (count > 0) {
    line(json, "");
    line(json, "At least one client reached the proxy, so recording can capture that traffic.");
    line(json, "This does NOT prove every model call goes through vornstead: an agent with more");
    line(json, "than one client can reach the proxy with one and the real provider with another.");
    line(json, "`record` is the check that settles it - it fails and writes no trace if nothing");
    line(json, "is captured.");
    // The prose above vanishes with json, so this note has to carry the finding, caveat included,
    // into the report.
    note(report, json, CheckStatus::Ok, "verdict",
         "At least one client reached the proxy, so recording can capture that traffic. This does NOT prove every "
         "model call goes through vornstead.");
    report.pass = true;
    code = 0;
  } else if (!log.unserved.empty()) {
    // The client honours the base URL but calls what the proxy does not
    // serve: say what came, and what would be served.
    line(json, "");
    note(report, json, CheckStatus::Fail, "wiring",
         fmt("Requests reached the proxy, but none it serves: {} (answered 404). {}. Set an OpenAI client to chat "
             "completions (the OpenAI Agents SDK: setOpenAIAPI('chat_completions')); a client that appends "
             "/messages to ANTHROPIC_BASE_URL needs the base with /v1: map ANTHROPIC_BASE_URL to "
             "`${vornstead.proxy_url}` in `agent.env`. See docs/agent-testing.md.",
             {join(log.unserved, ", "), harness::kServedCalls}));
    // Trimmed first, so output of nothing but whitespace counts as empty and adds no check.
    const std::string err(trim(run->stderr_text));
    if (!err.empty()) {
      // The agent's own words under a heading, then the report's note.
      line(json, "");
      line(json, "stderr:");
      line(json, err);
      note(report, json, CheckStatus::Warn, "stderr", err);
    }
    code = 1;
  } else {
    line(json, "");
    line(json, "NOTHING reached the proxy. The client is not honouring the base URL vornstead");
    line(json, "injected (OPENAI_BASE_URL, OPENAI_API_BASE, OPENAI_BASE, ANTHROPIC_BASE_URL,");
    line(json, "VORNSTEAD_LLM_PROXY). If it reads a different variable, or builds its base URL");
    line(json, "from a config object, map it in `agent.env`:");
    line(json, "");
    line(json, "    env:");
    line(json, "      YOUR_VARIABLE: \"${vornstead.proxy_url}\"        # includes /v1");
    line(json, "      OR:            \"${vornstead.proxy_url_no_v1}\"  # client appends its own");
    line(json, "");
    line(json, "If the model call happens in a CHILD process, check that it inherits the");
    line(json, "environment - that is the usual cause when the command itself looks right.");
    note(report, json, CheckStatus::Fail, "wiring",
         "NOTHING reached the proxy. The client is not honouring the base URL vornstead injected (OPENAI_BASE_URL, "
         "OPENAI_API_BASE, OPENAI_BASE, ANTHROPIC_BASE_URL, VORNSTEAD_LLM_PROXY); map it in `agent.env` via "
         "`${vornstead.proxy_url}` or `${vornstead.proxy_url_no_v1}`, and check a child-process model call inherits "
         "the environment.");
    const std::string err(trim(run->stderr_text));
    if (!err.empty()) {
      // The agent's own words under a heading, then the report's note.
      line(json, "");
      line(json, "stderr:");
      line(json, err);
      note(report, json, CheckStatus::Warn, "stderr", err);
    }
    code = 1;
  }
  // The one place where the JSON line is written; a check added after it would be missing from the
  // output.
  auto emitted = emit(report, json);
  if (!emitted.ok()) return Outcome::error(emitted.error());
  return Outcome::code(code);
}

}  // namespace vs::commands
