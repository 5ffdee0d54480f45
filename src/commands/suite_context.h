// The suite context of one spec: the `suite.yaml` that governs it (found by
// walking up from the spec), turned into effects on the process: the
// minimum engine version, the `env_from` command's variables, the suite's
// `env`, and the `before_each` / `after_each` hooks around a flow.
//
// Everything set here stays set for the rest of the process (the business
// data of values.h, applied afterwards, is what gets restored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"
#include "flow/suite.h"
#include "trace/leak_scan.h"

namespace vs::commands {

// One ASCII letter or "_", then ASCII letters, digits or "_".
bool valid_env_name(std::string_view text);

// The function that fills unset variables from the per-user configuration
// file. The configuration layer installs it at start-up; until one is
// installed, seeding does nothing. Installing replaces the earlier one.
using EnvSeeder = void (*)();
void install_env_seeder(EnvSeeder seeder);
// Runs the installed seeder, if any.
void seed_env_from_config();

// The governing manifest with its directory.
struct SuiteContext {
  flow::SuiteManifest manifest;
  Path dir;
};

// Seeds the environment from the configuration, finds the governing
// manifest (none: nothing else happens), prints "using suite context from
// {dir}/suite.yaml" on standard error, checks `min_version`, then applies
// `env_from` and the suite `env`. The `${NAME}` values the suite `env`
// resolves join `secrets`, the command's run set. Errors: the manifest's
// load error, the version check's text, or `apply_env_from`'s.
Result<std::optional<SuiteContext>, std::string> apply_suite_context(const Path& spec, trace::SecretSet& secrets);

// Runs `env_from` in the suite directory (nothing when absent) and sets the
// NAME=VALUE lines it prints, all of them or none. Errors: "env_from command
// failed to start: {}", "env_from command exited with {}: {}", "env_from
// output line {} is not NAME=VALUE", "env_from output line {} has invalid
// name '{}' (must match [A-Za-z_][A-Za-z0-9_]*)".
// The suite's `env` entries handed to the command have their references
// resolved; those values join `secrets`.
Result<void, std::string> apply_env_from(const flow::SuiteManifest& manifest, const Path& dir,
                                         trace::SecretSet& secrets);

// Sets each `env` entry, references resolved (the values join `secrets`);
// an entry that does not resolve is left alone with a warning line on
// standard error.
void apply_suite_env(const flow::SuiteManifest& manifest, trace::SecretSet& secrets);

// Where a hook's standard output goes: to ours, or to our standard error
// while our standard output carries a document of its own (`--json`).
enum class HookOutput : uint8_t { Shared, ToStandardError };

// Runs a hook with VORNSTEAD_SPEC set to the spec path, its standard input
// and error shared with this process, its standard output as `output`
// says. Errors: "{label} hook failed to start: {}", "{label} hook exited
// with {code} for {spec}".
Result<void, std::string> run_hook(const std::string& command, const Path& spec, std::string_view label,
                                   HookOutput output = HookOutput::Shared);

}  // namespace vs::commands
