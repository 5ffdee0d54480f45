/*
 * Applies a suite manifest to the process environment and runs shell commands around it.
 * apply_suite_context drives the sequence, and its order matters: the configuration is seeded
 * before the manifest is looked up, and env_from variables are in place before the suite's own
 * entries, which therefore overwrite them on a shared name. A failing step ends the sequence with
 * an error text, whereas a single variable that cannot be set costs only a warning.
 */
#include "commands/suite_context.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/unicode.h"
#include "base/version.h"
#include "commands/child.h"
#include "commands/console.h"
#include "flow/spec_error.h"
#include "trace/refs.h"

namespace vs::commands {

namespace {

// Atomic, so installing a seeder on one thread while another runs it is no data race.
std::atomic<EnvSeeder> installed_seeder{nullptr};

// Explicit ranges keep the answer independent of the locale, and a negative char is simply outside
// them, whereas isalpha is undefined for one.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool valid_env_name(std::string_view text) {
  if (text.empty()) return false;
  if (!ascii_letter(text[0]) && text[0] != '_') return false;
  for (char c : text.substr(1))
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

void install_env_seeder(EnvSeeder seeder) { installed_seeder.store(seeder); }

void seed_env_from_config() {
  if (EnvSeeder seeder = installed_seeder.load()) seeder();
}

Result<std::optional<SuiteContext>, std::string> apply_suite_context(const Path& spec, trace::SecretSet& secrets) {
  seed_env_from_config();
  // No governing manifest is a success with an empty optional; only a manifest that fails to load
  // becomes an error here.
  auto found = VS_TRY(flow::SuiteManifest::discover(spec).map_err(&flow::SpecError::text));
  if (!found) return std::optional<SuiteContext>();
  SuiteContext ctx{std::move(found->first), std::move(found->second)};
  write_err(fmt("using suite context from {}\n", {ctx.dir.join(Path(std::string(flow::kSuiteFileName))).display()}));
  // Checked before env_from, so a suite that needs another engine version fails without its
  // command having run.
  VS_TRY_VOID(ctx.manifest.check_min_version(kEngineVersion));
  VS_TRY_VOID(apply_env_from(ctx.manifest, ctx.dir, secrets));
  apply_suite_env(ctx.manifest, secrets);
  return std::optional<SuiteContext>(std::move(ctx));
}

Result<void, std::string> apply_env_from(const flow::SuiteManifest& manifest, const Path& dir,
                                         trace::SecretSet& secrets) {
  if (!manifest.env_from) return {};
  ShellOptions options;
  options.capture = true;
  // An empty directory is passed as "." because an empty string names no directory to change into.
  options.cwd = dir.empty() ? std::string(".") : dir.str();
  // The suite's own entries are visible to the command when they resolve;
  // the others are reported by apply_suite_env afterwards.
  for (const auto& [name, value] : manifest.env) {
    // This resolution happens before the command has printed anything, so an entry that refers to
    // a variable still unset until env_from supplies it is left out here and resolves only in
    // apply_suite_env.
    auto resolved = trace::resolve_refs(value, secrets);
    if (resolved && valid_env_name(name) && resolved->find('\0') == std::string::npos)
      options.extra_env.emplace_back(name, std::move(*resolved));
  }
  const ShellRun run =
      VS_TRY(run_shell(*manifest.env_from, options).map_err(prefixed("env_from command failed to start: ")));

  // Passed on before the exit check, so warnings of a command that succeeded are shown too.
  std::string stderr_text = lossy_utf8(run.err);
  if (!is_blank(stderr_text)) write_err(stderr_text);
  if (!run.success())
    return err(fmt("env_from command exited with {}: {}", {std::to_string(run.code), trim(stderr_text)}));

  std::string out = lossy_utf8(run.out);
  // Pairs are gathered first and set only once the whole output has parsed: a malformed fifth line
  // leaves the first four unset as well.
  std::vector<std::pair<std::string, std::string>> pending;
  size_t pos = 0;
  // Counts blank and comment lines too, so the number in an error matches the line of the
  // command's output.
  size_t number = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string_view line = end == std::string::npos ? std::string_view(out).substr(pos)
                                                     : std::string_view(out).substr(pos, end - pos);
    // Jumping to the size ends the loop after a last line without a line end; a trailing newline
    // gives the same position and adds no empty line.
    pos = end == std::string::npos ? out.size() : end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos)
      return err(fmt("env_from output line {} is not NAME=VALUE", {std::to_string(number)}));
    std::string_view name = trim(trimmed.substr(0, eq));
    if (!valid_env_name(name))
      return err(fmt("env_from output line {} has invalid name '{}' (must match [A-Za-z_][A-Za-z0-9_]*)",
                     {std::to_string(number), name}));
    // The first "=" splits the line and only the name is trimmed on both sides: `A = b=c` gives
    // the name `A` and the value ` b=c`, its leading space kept. Quotes are not removed.
    pending.emplace_back(std::string(name), std::string(trimmed.substr(eq + 1)));
  }
  // Set in output order, so the last of two lines with the same name wins.
  for (const auto& [name, value] : pending) {
    // Decoded text never holds a NUL from a valid line end; a value that
    // does is refused by the environment layer and reported.
    if (auto set = env_set(name, value); !set)
      write_err(fmt("warning: env_from variable `{}` not set — {}\n", {name, set.error()}));
  }
  return {};
}

void apply_suite_env(const flow::SuiteManifest& manifest, trace::SecretSet& secrets) {
  for (const auto& [name, value] : manifest.env) {
    // Resolved one at a time, right before being set, so an entry can refer to one that this loop
    // has already placed.
    auto resolved = trace::resolve_refs(value, secrets);
    if (!resolved) {
      write_err(fmt("warning: suite env `{}` not set — {}; flows that reference ${{{}}} will fail when they use it\n",
                    {name, resolved.error().display(), name}));
      continue;
    }
    // A name the environment cannot hold (empty, "=" or NUL) is reported,
    // never fatal.
    if (auto set = env_set(name, *resolved); !set)
      write_err(fmt("warning: suite env `{}` not set — {}; flows that reference ${{{}}} will fail when they use it\n",
                    {name, set.error(), name}));
  }
}

Result<void, std::string> run_hook(const std::string& command, const Path& spec, std::string_view label,
                                   HookOutput output) {
  ShellOptions options;
  options.extra_env.emplace_back("VORNSTEAD_SPEC", spec.str());
  options.output_to_stderr = output == HookOutput::ToStandardError;
  const ShellRun run =
      VS_TRY(run_shell(command, options).map_err(prefixed(std::string(label) + " hook failed to start: ")));
  if (!run.success())
    return err(fmt("{} hook exited with {} for {}", {label, std::to_string(run.code), spec.display()}));
  return {};
}

}  // namespace vs::commands
