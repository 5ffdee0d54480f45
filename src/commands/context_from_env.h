// Fills the run context of a flow command (driver/run_context.h) from the
// process environment at the command boundary: the command handlers and the
// Python functions build one per command and pass it down (to driver
// selection, the replay engine, the report writers).
// Nothing below this layer reads these settings from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agentflow/record.h"
#include "driver/run_context.h"
#include "model/backend.h"
#include "recorder/record.h"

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

// The temporary directory of agent runs: TMPDIR when it is set and not
// empty.
std::optional<std::string> read_temp_root();

// Fills the context's settings from the environment (the browser settings,
// the MCP stand-in executable, the temporary directory, an agent
// recording's real model and credential), under the same rule as
// read_browser_settings: once per command, after its values are in place.
void read_settings(driver::RunContext& context);

// A lookup into the process environment (through the engine-wide lock), for
// the model backend's settings: the command hands it to what builds a model
// client, which reads the backend's variables when it is built and
// ANTHROPIC_BASE_URL at each anthropic call without a base URL.
model::EnvLookup process_env();

// The context's settings for an agent run.
agentflow::AgentSettings agent_settings(const driver::RunContext& context);

// The recorder's settings (VORNSTEAD_PROGRESS, VORNSTEAD_STEP_TIMEOUT_MS)
// as the environment holds them at the moment of the call, and the model
// backend's variables looked up in the process environment: what a command
// hands the recorder, read when it starts recording.
recorder::RecordSetup read_record_setup();

}  // namespace vs::commands
