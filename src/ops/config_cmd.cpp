/*
 * Carries out the `config` subcommands. The editing commands check their flags, load the whole
 * configuration, change one profile in memory from the flags or, when none is given, from terminal
 * prompts, and save the whole file at the end, so a failure on the way leaves the file untouched.
 * cmd_sap and cmd_fiori both run cmd_login_profile; cmd_ai follows the same plan with its own
 * fields. Secrets are read under NoEcho, which shares the saved terminal state with a signal
 * handler through globals, so only one such object may live at a time. cmd_skill stands apart and
 * writes a document into skill folders.
 */
#include "ops/config_cmd.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "codec/yaml.h"
#include "commands/console.h"

namespace vs::ops {

namespace {

using commands::Outcome;

// The labels and value flags of the two login profiles.
struct ProfileWords {
  // Names the command in the message for a missing terminal.
  std::string_view command;
  // These are prompt labels; `own` is the label of the fifth field, the one in which the two
  // profiles differ.
  std::string_view user, password, client, language, own;
  std::string_view own_flag, clear_own_flag;
  // Used only to list the alternatives when there is no terminal. Nothing is parsed from it.
  std::vector<std::string_view> flags;
};

// The values are matched to the members by position and nearly all have the same type, so two
// swapped strings would still compile.
const ProfileWords kSapWords{"vornstead config sap",
                             "SAP user",
                             "SAP password",
                             "SAP client (optional)",
                             "SAP language (optional)",
                             "SAP Logon connection name (optional)",
                             "--connection",
                             "--clear-connection",
                             {"--user", "--password", "--client", "--language", "--connection"}};

const ProfileWords kFioriWords{"vornstead config fiori",
                               "Fiori user",
                               "Fiori password",
                               "Fiori client (optional)",
                               "Fiori language (optional)",
                               "Fiori launchpad base URL (optional)",
                               "--base-url",
                               "--clear-base-url",
                               {"--user", "--password", "--client", "--language", "--base-url"}};

const std::vector<std::string_view> kAiFlags = {"--provider", "--api-key", "--model", "--workspace-id"};

// The flush is needed because a prompt ends without a line feed: a line-buffered stdout would hold
// it back while read_line already waits.
Result<void, std::string> write_prompt(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return err(fmt("writing prompt: {}", {os_error_text(errno)}));
  return {};
}

// One line from standard input without its line feed (and a carriage return
// before it); end of input ends the line. Unbuffered, so that it never reads
// past the line.
Result<std::string, int> read_line() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // A signal whose handler returned interrupted the read; no byte was lost, so it is tried
      // again.
      if (errno == EINTR) continue;
      return err(errno);
    }
    // End of input before any byte gives an empty line, so Ctrl-D at a prompt counts as a blank
    // answer.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A blank answer returns `current`, so a prompt can replace a value but not remove it; removal
// needs a clear flag. With "100" stored the prompt ends in "[100]: ", Enter keeps "100" and " 200
// " stores "200".
Result<std::optional<std::string>, std::string> prompt_field(std::string_view label,
                                                             const std::optional<std::string>& current) {
  VS_TRY_VOID(write_prompt(current ? fmt("{} [{}]: ", {label, *current}) : fmt("{}: ", {label})));
  auto line = read_line();
  if (!line) return err(fmt("reading input: {}", {os_error_text(line.error())}));
  std::string_view answer = trim(*line);
  if (!answer.empty()) return std::optional<std::string>(std::string(answer));
  return current;
}

// The terminal settings in force before the secret prompt, for the signal
// handler that puts them back.
struct termios g_saved_termios;
// Tells the handler and the destructor whether g_saved_termios holds real settings. This type may
// be read in a handler while other code writes it.
volatile sig_atomic_t g_termios_saved = 0;
// g_previous is filled and read with the same index, so the two arrays must keep the same length
// and order.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

// Puts the terminal back, reinstates the earlier action for this signal and raises it again. The
// signal is blocked while its handler runs, so it takes effect on return; under the default action
// the process then ends by the signal itself, as a parent shell expects. The calls used here are
// all async-signal-safe.
void restore_and_reraise(int sig) {
  if (g_termios_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  for (size_t i = 0; i < 3; ++i)
    if (kPromptSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  ::raise(sig);
}

// Echo off for the life of the object; the settings and the signal
// dispositions come back in the destructor.
class NoEcho {
 public:
  NoEcho() {
    // Fails when standard input is not a terminal. No handler is installed then and the flag stays
    // 0, so the destructor has nothing to undo.
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) {
      error_ = errno;
      return;
    }
    // From here the order matters: settings saved, flag set, handlers in, and only then echo off.
    // Whenever echo is off, a signal finds everything it needs to turn it on again.
    g_termios_saved = 1;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < 3; ++i) ::sigaction(kPromptSignals[i], &sa, &g_previous[i]);
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The failure is recorded, not thrown, so the object is complete and its destructor still
    // removes the handlers.
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) error_ = errno;
  }
  // Turns echo on while the handlers are still in place, then gives the signals back, and clears
  // the flag last.
  ~NoEcho() {
    if (!g_termios_saved) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    for (size_t i = 0; i < 3; ++i) ::sigaction(kPromptSignals[i], &g_previous[i], nullptr);
    g_termios_saved = 0;
  }
  // A copy would restore the terminal and the signal actions a second time.
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  // Nonzero means that echo may still be on, so the caller must check it before asking for a
  // secret.
  int error() const { return error_; }

 private:
  int error_ = 0;
};

// Gives an empty optional for a blank answer, which callers take as "keep what is stored". Unlike
// prompt_field it does not trim, since spaces can be part of a password.
Result<std::optional<std::string>, std::string> prompt_password(std::string_view label, bool stored) {
  // Declared outside the block so that the answer outlives NoEcho, whose destructor brings echo
  // back before anything else is printed.
  Result<std::string, int> line = std::string();
  {
    // Echo goes off before the prompt shows, so that nothing typed after
    // it can appear.
    NoEcho quiet;
    if (quiet.error() != 0) return err(fmt("reading password: {}", {os_error_text(quiet.error())}));
    VS_TRY_VOID(
        write_prompt(stored ? fmt("{} [leave blank to keep current]: ", {label}) : fmt("{}: ", {label})));
    // A read error is kept until after the block, so that the cursor has moved to a new line
    // before the error is reported.
    line = read_line();
  }
  // The typed line feed was not echoed.
  (void)write_prompt("\n");
  if (!line) return err(fmt("reading password: {}", {os_error_text(line.error())}));
  if (line->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*line));
}

// Takes the menu number or the exact name. A blank answer means the stored provider, or
// `anthropic` when none is stored. Any other answer is an error; the question is not asked again.
Result<AiProvider, std::string> prompt_ai_provider(std::optional<AiProvider> stored) {
  const AiProvider fallback = stored.value_or(AiProvider::Anthropic);
  VS_TRY_VOID(write_prompt(fmt("AI provider:\n  1) anthropic\n  2) openai\nChoose provider [default: {}]: ",
                               {provider_name(fallback)})));
  auto line = read_line();
  if (!line) return err(fmt("reading input: {}", {os_error_text(line.error())}));
  const std::string_view answer = trim(*line);
  if (answer.empty()) return fallback;
  if (answer == "1") return AiProvider::Anthropic;
  if (answer == "2") return AiProvider::OpenAi;
  if (auto named = provider_from_name(answer)) return *named;
  return err(fmt("invalid provider '{}' (expected one of: anthropic, openai)", {answer}));
}

// With neither argument the field stays as it is. With both, the value would win because it is
// applied second; callers refuse that pair beforehand. An empty text is a value and is stored.
void set_or_clear(std::optional<std::string>& field, bool clear, const std::optional<std::string>& value) {
  if (clear) field.reset();
  if (value) field = value;
}

// Reads `path` unchecked, so call it only after the path has been found to hold a value.
Outcome wrote(const Result<Path, ConfigError>& path) {
  commands::write_out(fmt("wrote {}\n", {path->display()}));
  return Outcome::code(0);
}

// The common road of `sap` and `fiori`; `Profile` has user, password,
// client and language, and `own` names the profile's fifth field.
template <class Profile>
Outcome cmd_login_profile(const ProfileWords& words, const SharedArgs& shared,
                          const std::optional<std::string>& own_value, bool clear_own, bool clear_all,
                          std::optional<Profile> Config::*slot, std::optional<std::string> Profile::*own) {
  // Checked before any file is touched, since clearing everything and setting something contradict
  // each other.
  if (clear_all && (shared.any() || own_value || clear_own))
    return Outcome::error("--clear-all cannot be combined with any other flag");
  auto path = config_path();
  if (!path) return Outcome::error(path.error().text);
  if (clear_all) {
    // Loaded even though this profile is about to go, because the other two must be written back
    // unchanged.
    auto config = load_from(*path);
    if (!config) return Outcome::error(config.error().text);
    (*config).*slot = std::nullopt;
    if (auto saved = save_to(*path, *config); !saved) return Outcome::error(saved.error().text);
    return wrote(path);
  }
  if (auto valid = shared.validate(); !valid) return Outcome::error(valid.error());
  if (clear_own && own_value)
    return Outcome::error(fmt("{} cannot be combined with {}", {words.clear_own_flag, words.own_flag}));
  // A single flag, even a clear flag, turns off all prompts: `--user X` alone changes the user and
  // leaves the other four fields as stored.
  const bool flag_mode = shared.any() || own_value || clear_own;
  auto config = load_from(*path);
  if (!config) return Outcome::error(config.error().text);
  // Works on a copy, and a profile not stored yet starts with every field absent. Answering all
  // prompts with Enter therefore still saves a profile, an empty one.
  Profile profile = ((*config).*slot).value_or(Profile{});
  if (flag_mode) {
    shared.apply_to(profile.user, profile.password, profile.client, profile.language);
    set_or_clear(profile.*own, clear_own, own_value);
  } else {
    // Stands before the first prompt, so a script gets an error at once instead of being asked
    // questions.
    if (auto tty = require_tty(words.command, words.flags); !tty) return Outcome::error(tty.error());
    // Offers the stored value as the default and writes the answer back to the same field; on an
    // error VS_TRY returns before the assignment.
    auto ask = [](std::string_view label, std::optional<std::string>& field) -> Result<void, std::string> {
      field = VS_TRY(prompt_field(label, field));
      return {};
    };
    if (auto r = ask(words.user, profile.user); !r) return Outcome::error(r.error());
    auto password = prompt_password(words.password, profile.password.has_value());
    if (!password) return Outcome::error(password.error());
    // Assigned only when something was typed, so a blank answer keeps the stored password.
    if (*password) profile.password = std::move(*password);
    if (auto r = ask(words.client, profile.client); !r) return Outcome::error(r.error());
    if (auto r = ask(words.language, profile.language); !r) return Outcome::error(r.error());
    if (auto r = ask(words.own, profile.*own); !r) return Outcome::error(r.error());
  }
  (*config).*slot = std::move(profile);
  // A failed prompt has returned before this point, so a half-answered dialogue does not reach the
  // file.
  if (auto saved = save_to(*path, *config); !saved) return Outcome::error(saved.error().text);
  return wrote(path);
}

}  // namespace

// Tests presence, so `--user ""` counts as a given flag.
bool SharedArgs::any() const {
  return user || password || client || language || clear_user || clear_password || clear_client ||
         clear_language;
}

// Refuses setting and clearing the same field, reporting the first clash found. apply_to relies on
// this check having passed.
Result<void, std::string> SharedArgs::validate() const {
  if (clear_user && user) return err(std::string("--clear-user cannot be combined with --user"));
  if (clear_password && password) return err(std::string("--clear-password cannot be combined with --password"));
  if (clear_client && client) return err(std::string("--clear-client cannot be combined with --client"));
  if (clear_language && language) return err(std::string("--clear-language cannot be combined with --language"));
  return {};
}

// Takes bare fields rather than a profile, so it serves both profile types. The four parameters
// share one type, so a wrong order at the call would compile unnoticed.
void SharedArgs::apply_to(std::optional<std::string>& u, std::optional<std::string>& p,
                          std::optional<std::string>& c, std::optional<std::string>& l) const {
  set_or_clear(u, clear_user, user);
  set_or_clear(p, clear_password, password);
  set_or_clear(c, clear_client, client);
  set_or_clear(l, clear_language, language);
}

// Only standard input is tested, so output may be redirected while prompting. The flags are joined
// with slashes, as in "--user/--password".
Result<void, std::string> require_tty(std::string_view command, const std::vector<std::string_view>& flags) {
  if (::isatty(STDIN_FILENO)) return {};
  std::vector<std::string> names(flags.begin(), flags.end());
  return err(fmt("{} needs an interactive terminal to prompt for values; pass {} instead when scripting or "
                 "running in CI",
                 {command, join(names, "/")}));
}

// The two member pointers choose which profile and which fifth field the shared template edits.
Outcome cmd_sap(const SapArgs& a) {
  return cmd_login_profile<SapProfile>(kSapWords, a.shared, a.connection, a.clear_connection, a.clear_all,
                                       &Config::sap, &SapProfile::connection);
}

Outcome cmd_fiori(const FioriArgs& a) {
  return cmd_login_profile<FioriProfile>(kFioriWords, a.shared, a.base_url, a.clear_base_url, a.clear_all,
                                         &Config::fiori, &FioriProfile::base_url);
}

// The prompts cover the provider and the key; the model and the workspace id can be changed by
// flag only.
Outcome cmd_ai(const AiArgs& a) {
  if (a.clear_api_key && a.api_key) return Outcome::error("--clear-api-key cannot be combined with --api-key");
  if (a.clear_model && a.model) return Outcome::error("--clear-model cannot be combined with --model");
  if (a.clear_workspace_id && a.workspace_id)
    return Outcome::error("--clear-workspace-id cannot be combined with --workspace-id");
  const bool flag_mode = a.provider || a.api_key || a.model || a.workspace_id || a.clear_api_key ||
                         a.clear_model || a.clear_workspace_id;
  auto path = config_path();
  if (!path) return Outcome::error(path.error().text);
  auto config = load_from(*path);
  if (!config) return Outcome::error(config.error().text);
  AiProfile profile = config->ai.value_or(AiProfile{});
  if (flag_mode) {
    // The provider has no clear flag, so here it can be replaced but not removed.
    if (a.provider) profile.provider = a.provider;
    set_or_clear(profile.api_key, a.clear_api_key, a.api_key);
    set_or_clear(profile.model, a.clear_model, a.model);
    set_or_clear(profile.workspace_id, a.clear_workspace_id, a.workspace_id);
  } else {
    if (auto tty = require_tty("vornstead config ai", kAiFlags); !tty) return Outcome::error(tty.error());
    auto provider = prompt_ai_provider(profile.provider);
    if (!provider) return Outcome::error(provider.error());
    // Stored even after a blank answer, so pressing Enter with nothing stored writes `anthropic`
    // to the file.
    profile.provider = *provider;
    auto key = prompt_password("AI API key", profile.api_key.has_value());
    if (!key) return Outcome::error(key.error());
    if (*key) profile.api_key = std::move(*key);
  }
  config->ai = std::move(profile);
  if (auto saved = save_to(*path, *config); !saved) return Outcome::error(saved.error().text);
  return wrote(path);
}

Outcome cmd_show() {
  auto path = config_path();
  if (!path) return Outcome::error(path.error().text);
  auto config = load_from(*path);
  if (!config) return Outcome::error(config.error().text);
  // Masks before rendering, so the real secrets are not part of the printed text.
  commands::write_out(path->display() + "\n" + render(config->masked()));
  return Outcome::code(0);
}

// Works out the location without opening the file, so it succeeds even when the file is missing or
// malformed.
Outcome cmd_path() {
  auto path = config_path();
  if (!path) return Outcome::error(path.error().text);
  commands::write_out(path->display() + "\n");
  return Outcome::code(0);
}

Outcome cmd_skill(const SkillArgs& a) {
  std::vector<Path> roots;
  // With neither flag both standard roots are used, and with one flag only that one. `dir` comes
  // on top: given alone, it makes three roots. The two standard roots are relative to the current
  // directory.
  if (a.claude || !a.agents) roots.emplace_back(".claude/skills");
  if (a.agents || !a.claude) roots.emplace_back(".agents/skills");
  if (a.dir) roots.push_back(*a.dir);
  const std::string_view doc = skill_document();
  // Roots are handled one by one, and an error ends the command; what was written to earlier roots
  // stays.
  for (const Path& root : roots) {
    const Path folder = root.join(Path("vornstead-config"));
    const Path target = folder.join(Path("SKILL.md"));
    if (auto existing = read_text_file(target.str(), limits::kSettingsFile)) {
      // Identical content is skipped, so running the command again needs no --force.
      if (*existing == doc) {
        commands::write_out(fmt("up to date: {}\n", {target.display()}));
        continue;
      }
      if (!a.force)
        return Outcome::error(
            fmt("{} already exists with different content; pass --force to overwrite", {target.display()}));
    }
    if (auto made = create_dir_all(folder.str()); !made)
      return Outcome::error(fmt("could not create {}: {}", {folder.display(), made.error()}));
    // Readable by everyone, unlike the configuration file, because this document holds no secrets
    // of the user.
    if (auto written = atomic_write(target.str(), doc, 0644); !written)
      return Outcome::error(fmt("could not write {}: {}", {target.display(), written.error()}));
    commands::write_out(fmt("wrote {}\n", {target.display()}));
  }
  return Outcome::code(0);
}

}  // namespace vs::ops
