// The suite manifest `suite.yaml`: what a directory of flow specs shares
// (minimum engine version, environment, hooks, selection and order,
// dependencies, browser settings, named sessions), reading it, finding the
// manifest that governs one spec, and the suite-wide checks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "trace/setup.h"

namespace vs::flow {

struct FlowSpec;
struct SpecError;

// The file a suite directory holds its manifest in.
inline constexpr std::string_view kSuiteFileName = "suite.yaml";

// Every key is optional. Refuses undeclared keys.
struct SuiteManifest {
  // The lowest engine version the suite accepts, "X.Y.Z".
  std::optional<std::string> min_version;
  // Set before the governed flows run; values may hold `${NAME}` references.
  std::map<std::string, std::string> env;
  // A shell command whose output lines give further NAME=VALUE variables.
  std::optional<std::string> env_from;
  // Shell commands run before and after each flow.
  std::optional<std::string> before_each;
  std::optional<std::string> after_each;
  // Flow paths (relative to the suite directory) that run first, in order.
  std::vector<std::string> order;
  // The explicit selection of flows in run order; present-and-empty differs
  // from absent.
  std::optional<std::vector<std::string>> flows;
  // For a flow, the flows that must pass before it runs.
  std::map<std::string, std::vector<std::string>> depends_on;
  bool stop_on_failure = false;
  // Browser settings for the flows that declare none of their own.
  std::optional<trace::BrowserSetup> browser;
  // Named sessions a flow selects with `session: <name>`.
  trace::Identities identities;

  bool operator==(const SuiteManifest&) const = default;

  // Reads manifest text ("invalid spec: {}" on any refusal; an empty
  // document is a manifest with every key absent).
  static Result<SuiteManifest, SpecError> parse(std::string_view text);

  // The manifest in `dir` ("suite.yaml" joined to it; an empty dir is the
  // working directory): none when there is no such file (or its metadata
  // cannot be read), the manifest, or "cannot read spec {}: {}" /
  // "invalid spec: {}".
  static Result<std::optional<SuiteManifest>, SpecError> load_from_dir(const Path& dir);

  // Refuses the manifest in `dir` (when there is one) if someone other than
  // its owner could have written it or swapped it out: the file or its
  // directory not owned by the current user (or root), or writable by group
  // or others. The refusal is a "cannot read spec {file}: {why}; ..." error
  // naming the file. No manifest, or one whose metadata cannot be read,
  // passes (loading reports it).
  static Result<void, SpecError> check_trusted(const Path& dir);

  // The manifest that governs the spec at `spec_path`: the nearest
  // "suite.yaml" found by walking up from the spec's directory, with the
  // directory that holds it. A nearer broken manifest is an error even when
  // a valid one lies further up. A manifest met on the walk that is not
  // owned by the current user (or root), or that is writable by group or
  // others, or whose directory is, is refused by name.
  static Result<std::optional<std::pair<SuiteManifest, Path>>, SpecError> discover(const Path& spec_path);

  // Succeeds when `min_version` is absent or not above `engine_version`;
  // otherwise the invalid-version or the upgrade message.
  Result<void, std::string> check_min_version(std::string_view engine_version) const;

  // The compact JSON form (keys in declaration order; see the record's
  // description for what is left out). Stable for equal manifests.
  std::string to_json() const;
};

// "X.Y.Z" as three unsigned 64-bit numbers, or
// "invalid version `{}` (expected X.Y.Z)".
Result<std::array<uint64_t, 3>, std::string> parse_version_triple(std::string_view text);

// Control ids must be unique across a suite: the first id declared by two
// of the (label, spec) pairs, in order, fails with a message naming both
// labels.
Result<void, std::string> check_control_ids(
    const std::vector<std::pair<std::string, const FlowSpec*>>& pairs);

}  // namespace vs::flow
