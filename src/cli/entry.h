// The single entry of the command line: parse, dispatch one handler, turn
// its outcome into an exit code.
//
// The environment: `--headed`, `--headless` and `--keep-open` are placed in
// the process environment on purpose (VORNSTEAD_HEADED,
// VORNSTEAD_KEEP_BROWSER_OPEN) for the handler's duration, so that hooks
// and child processes see them and a `--var` may still set them; the
// handler reads them back once, with the rest of its run context, after its
// values are in place (commands/context_from_env.h). Nothing below the handlers
// reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vs::cli {

// Runs the command line for `args` (without the program name). The engine
// path is the Python module's file when started through `cli_main`; a start
// without one installs the interrupt handler.
uint8_t run_cli_for_engine(const std::vector<std::string>& args, const std::optional<std::string>& engine_path);

// Headed mode: an explicit flag wins; otherwise VORNSTEAD_HEADED being
// present (with any value) means headed; otherwise the default.
bool resolve_headed(bool headed, bool headless, bool default_headed);

// Runs `body` with VORNSTEAD_HEADED set to "1" (headed) or removed, and puts
// the variable back afterwards.
template <class F>
auto with_headed_mode(bool headed, F&& body) -> decltype(body());

// The count of active command-line invocations in this process.
uint64_t active_invocations();

}  // namespace vs::cli

#include "base/env.h"
#include "commands/context_from_env.h"

template <class F>
auto vs::cli::with_headed_mode(bool headed, F&& body) -> decltype(body()) {
  EnvSaver saver;
  if (headed)
    saver.set(commands::kHeadedVar, "1");
  else
    saver.unset(commands::kHeadedVar);
  return body();
}
