/*
 * Turns environment variables into the settings part of a driver::RunContext: presence alone
 * switches the browser flags, while CHROME, PATH, TMPDIR and the MCP executable are taken by
 * value.
 */
#include "commands/run_context.h"

#include "base/env.h"
#include "base/unicode.h"
#include "harness/mcp_context.h"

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
  // The emptiness test comes before the index, so an empty TMPDIR is dropped like a relative one
  // and temp_dir keeps its default.
  if (auto t = env_get("TMPDIR"); t && !t->empty() && (*t)[0] == '/') s.temp_dir = std::move(*t);
  return s;
}

std::optional<std::string> read_mcp_exe() {
  auto given = env_get(harness::mcp::kMcpExeVar);
  if (!given || is_blank(*given)) return std::nullopt;
  return given;
}

void read_settings(driver::RunContext& context) {
  context.browser = read_browser_settings();
  context.mcp_exe = read_mcp_exe();
}

}  // namespace vs::commands
