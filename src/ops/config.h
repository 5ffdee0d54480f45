// The per-user configuration file `config.yaml`: three independent
// credential profiles (`sap`, `fiori`, `ai`), read and written whole, and
// the seeding of unset environment variables from it.
//
// Location: the per-user folder is `$XDG_CONFIG_HOME/vornstead` when that
// variable holds an absolute path, else `$HOME/.config/vornstead` (with
// HOME unset or empty: the home directory of the user database entry).
// The same folder holds the update-check cache.
//
// Files: the folder is created 0700, the file is always written through a
// temporary file created 0600 in the same folder and renamed over the old
// one, so the secrets in it are never readable by others, not even for a
// moment, and a failed save leaves the previous file as it was.
//
// Threads: `seed_env` writes the process environment (through the engine's
// environment lock); callers run it on the command's thread before a flow
// starts threads of its own. Nothing here is cached: every load reads the
// file again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"

namespace vs::ops {

enum class AiProvider : uint8_t { Anthropic, OpenAi };
// "anthropic" or "openai".
std::string_view provider_name(AiProvider p);
std::optional<AiProvider> provider_from_name(std::string_view name);

struct SapProfile {
  std::optional<std::string> user, password, client, language, connection;
  bool operator==(const SapProfile&) const = default;
};

struct FioriProfile {
  std::optional<std::string> user, password, client, language, base_url;
  bool operator==(const FioriProfile&) const = default;
};

struct AiProfile {
  std::optional<AiProvider> provider;
  std::optional<std::string> api_key, model, workspace_id;
  bool operator==(const AiProfile&) const = default;
};

// Texts are kept exactly as given; an empty text is a present value.
struct Config {
  std::optional<SapProfile> sap;
  std::optional<FioriProfile> fiori;
  std::optional<AiProfile> ai;
  bool operator==(const Config&) const = default;

  // A copy with the SAP and Fiori passwords and the AI key (when present,
  // even empty) replaced by "********".
  Config masked() const;
};

// Why a configuration operation failed; `text` is the complete message the
// `config` commands print after "error: ".
struct ConfigError {
  enum class Kind : uint8_t { NoHome, Read, Parse, CreateDir, Serialize, Write, Permissions };
  Kind kind;
  std::string text;
};

// The per-user folder (see above), or NoHome: "could not resolve a config
// directory on this platform". Reads XDG_CONFIG_HOME and HOME.
Result<Path, ConfigError> user_dir();
// The folder joined with "config.yaml".
Result<Path, ConfigError> config_path();

// The text of `config.yaml` as `save` writes it (block style, present
// profiles only, absent fields left out, an empty profile as `{}`).
std::string render(const Config& config);
// Reads the text of a configuration file; a zero-byte text or a bare
// document marker is the empty configuration. Unknown keys are ignored;
// a repeated key, a provider other than exactly `anthropic` or `openai`,
// a second document and malformed YAML are refused with the reader's
// message (which names the line and column).
Result<Config, std::string> parse(std::string_view text);

// The file at `path`: a missing file is the empty configuration; errors are
// "could not read {path}: {os error}" (Read) and "{path} is not valid YAML:
// {message}" (Parse).
Result<Config, ConfigError> load_from(const Path& path);
// Replaces the file at `path` (see the header comment). Errors: "could not
// create {folder}: {os error}", "could not write {path}: {os error}",
// "could not set permissions on {path}: {os error}".
Result<void, ConfigError> save_to(const Path& path, const Config& config);

// load_from / save_to at config_path().
Result<Config, ConfigError> load();
Result<void, ConfigError> save(const Config& config);

// Copies every present profile field into its variable when that variable
// is unset (a value that is not valid UTF-8 counts as unset); a set
// variable, even an empty one, is left alone. An unreadable file prints
// "warning: vornstead config unreadable, ignoring it ({})" on standard
// error and seeds nothing. A value the environment cannot hold (a NUL
// byte) is skipped. Never fails, never removes or restores a variable.
void seed_env();

// Makes `seed_env` the seeder the flow commands and the suite runner call
// before they read the environment. Idempotent.
void install_seeder();

}  // namespace vs::ops
