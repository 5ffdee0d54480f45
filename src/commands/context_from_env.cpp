/*
 * Copies settings out of the process environment into the structs that a command hands down.
 * read_settings fills a run context in one go, and agent_settings later repacks four of its fields
 * without reading the environment again. read_record_setup serves the recorder instead and pairs
 * parsed settings with a live lookup.
 */
#include "commands/context_from_env.h"

#include "agentflow/record.h"
#include "base/env.h"
#include "base/unicode.h"
#include "harness/mcp_context.h"
#include "recorder/settings.h"

namespace vs::commands {

driver::BrowserSettings read_browser_settings() {
  auto is_set = [](std::string_view name) { return env_get(name).has_value(); };
  driver::BrowserSettings s;
  s.keep_open = is_set(kKeepOpenVar);
  // Keeping the browser open needs a window to keep: it asks for one too.
  s.headed = is_set(kHeadedVar) || s.keep_open;
  s.private_browser = is_set(kNoSharedBrowserVar);
  s.chrome = env_get(kChromeVar);
  s.search_path = env_get("PATH");
  // A relative or empty TMPDIR leaves temp_dir at its default; read_temp_root is looser and
  // returns `tmp` as it stands.
  if (auto t = env_get("TMPDIR"); t && !t->empty() && (*t)[0] == '/') s.temp_dir = std::move(*t);
  return s;
}

std::optional<std::string> read_mcp_exe() {
  auto given = env_get(harness::mcp::kMcpExeVar);
  if (!given || is_blank(*given)) return std::nullopt;
  return given;
}

// Each call of the returned lookup reads the environment anew, so a variable changed after this
// point is still seen.
model::EnvLookup process_env() {
  return [](std::string_view name) { return env_get(name); };
}

agentflow::AgentSettings agent_settings(const driver::RunContext& context) {
  return agentflow::AgentSettings{context.mcp_exe, context.temp_root, context.agent_upstream,
                                  context.agent_upstream_auth};
}

recorder::RecordSetup read_record_setup() {
  recorder::RecordSetup setup{process_env(), {}};
  std::optional<std::string> progress = env_get("VORNSTEAD_PROGRESS");
  // Exactly `1` turns progress on; `true` or an empty value leaves it off.
  setup.settings.progress = progress && *progress == "1";
  std::optional<std::string> timeout = env_get("VORNSTEAD_STEP_TIMEOUT_MS");
  setup.settings.step_timeout_ms =
      recorder::parse_step_timeout_ms(timeout ? std::optional<std::string_view>(*timeout) : std::nullopt);
  return setup;
}

std::optional<std::string> read_temp_root() {
  std::optional<std::string> root = env_get("TMPDIR");
  if (root && root->empty()) root.reset();
  return root;
}

void read_settings(driver::RunContext& context) {
  context.browser = read_browser_settings();
  context.mcp_exe = read_mcp_exe();
  // Without the variable the context keeps the timeout it already had, while read_record_setup
  // passes the absence on to the parser.
  if (std::optional<std::string> timeout = env_get("VORNSTEAD_STEP_TIMEOUT_MS"))
    context.step_timeout_ms = recorder::parse_step_timeout_ms(*timeout);
  context.temp_root = read_temp_root();
  agentflow::AgentSettings agent = agentflow::upstream_settings(env_get);
  context.agent_upstream = std::move(agent.upstream);
  context.agent_upstream_auth = std::move(agent.upstream_auth);
}

}  // namespace vs::commands
