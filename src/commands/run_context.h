// The run context of a flow command, read at the command boundary: the
// command handlers and the Python functions build one per command and pass
// it down (to driver selection, the replay engine, the report writers).
// Nothing below this layer reads these settings from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver/run_context.h"

namespace vs::commands {

// The environment variables of the browser settings, and the two that the
// command line sets around `record`, `run` and `heal` for `--headed`,
// `--headless` and `--keep-open`.
inline constexpr std::string_view kHeadedVar = "VORNSTEAD_HEADED";
inline constexpr std::string_view kKeepOpenVar = "VORNSTEAD_KEEP_BROWSER_OPEN";
inline constexpr std::string_view kNoSharedBrowserVar = "VORNSTEAD_NO_SHARED_BROWSER";
inline constexpr std::string_view kChromeVar = "CHROME";

// The browser settings as the process environment holds them at the moment
// of the call: a variable counts as set whatever its value, the empty one
// included; CHROME and PATH are taken when they hold valid UTF-8, TMPDIR
// only when it is an absolute path. A command calls this once, after its
// suite context and business values are in place (a `--var` may set any of
// these variables).
driver::BrowserSettings read_browser_settings();

// VORNSTEAD_MCP_EXE when it is set and not blank.
std::optional<std::string> read_mcp_exe();

// Fills the context's settings from the environment (the browser settings
// and the MCP stand-in executable), under the same rule as
// read_browser_settings: once per command, after its values are in place.
void read_settings(driver::RunContext& context);

}  // namespace vs::commands
