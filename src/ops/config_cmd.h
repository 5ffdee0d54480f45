// The `config` actions: `sap`, `fiori` and `ai` set or clear the fields of
// one profile of the configuration file, in flag mode (any flag given: only
// those fields change, nothing is asked) or prompt mode (no flag: each field
// is asked on the terminal, secrets without echo); `show` prints the file
// with its secrets masked, `path` where it lives, and `skill` installs the
// skill document for coding agents.
//
// Every handler returns an exit code (0) or an error text for "error: {}";
// the file is saved only at the end, so a refused flag combination, a
// failed prompt or a missing terminal leaves it unchanged. Prompts read
// standard input and write standard output on the caller's thread. The
// no-echo secret prompt restores the terminal's settings on every way out:
// Enter, end of input, a read error, Ctrl-C (read as a character and
// answered with an error) and SIGINT, SIGTERM or SIGHUP while it waits
// (the settings are put back before the signal takes its usual course).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "commands/outcome.h"
#include "ops/config.h"

namespace vs::ops {

// The options `sap` and `fiori` share.
struct SharedArgs {
  std::optional<std::string> user, password, client, language;
  bool clear_user = false, clear_password = false, clear_client = false, clear_language = false;

  // A clear flag given with its own value: "--clear-user cannot be combined
  // with --user" (user, password, client, language in that order).
  Result<void, std::string> validate() const;
  // Clears the fields whose clear flag is set, then sets the given ones.
  void apply_to(std::optional<std::string>& user, std::optional<std::string>& password,
                std::optional<std::string>& client, std::optional<std::string>& language) const;
  bool any() const;
};

struct SapArgs {
  SharedArgs shared;
  std::optional<std::string> connection;
  bool clear_connection = false;
  bool clear_all = false;
};

struct FioriArgs {
  SharedArgs shared;
  std::optional<std::string> base_url;
  bool clear_base_url = false;
  bool clear_all = false;
};

struct AiArgs {
  std::optional<AiProvider> provider;
  std::optional<std::string> api_key, model, workspace_id;
  bool clear_api_key = false, clear_model = false, clear_workspace_id = false;
};

struct SkillArgs {
  bool claude = false;
  bool agents = false;
  std::optional<Path> dir;
  bool force = false;
};

commands::Outcome cmd_sap(const SapArgs& args);
commands::Outcome cmd_fiori(const FioriArgs& args);
commands::Outcome cmd_ai(const AiArgs& args);
commands::Outcome cmd_show();
commands::Outcome cmd_path();
commands::Outcome cmd_skill(const SkillArgs& args);

// Succeeds when standard input is a terminal; otherwise "{command} needs an
// interactive terminal to prompt for values; pass {flags joined by "/"}
// instead when scripting or running in CI".
Result<void, std::string> require_tty(std::string_view command, const std::vector<std::string_view>& flags);

// The document `skill` installs, byte for byte.
std::string_view skill_document();

}  // namespace vs::ops
