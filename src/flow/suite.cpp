/*
 * Reads the YAML manifest that a directory of flows shares and works out which one governs a given
 * flow. load_from_dir reads the manifest of a known directory, while discover climbs from the
 * flow's own directory and stops at the first one it meets; both go through read_manifest to
 * parse. discover tests ownership and write permissions itself, whereas load_from_dir leaves them
 * to a separate call of check_trusted.
 */
#include "flow/suite.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/fs.h"
#include "base/number.h"
#include "base/os_error.h"
#include "codec/yaml.h"
#include "flow/describe_records.h"
#include "flow/spec.h"
#include "flow/spec_error.h"

VS_FLOW_SUITE_RECORDS(VS_CODEC_DEFINE)

namespace vs::flow {

namespace {

Path manifest_path(const Path& dir) {
  if (dir.empty()) return Path(std::string(kSuiteFileName));
  return dir.join(Path(std::string(kSuiteFileName)));
}

// A manifest governs every flow below it, and its hooks and `env_from` run
// shell commands: one found by walking up is trusted only when nobody but
// its owner (the current user, or root) can have written it or swapped it
// out through its directory.
std::optional<std::string> untrusted_reason(const struct stat& file, const struct stat& dir) {
  // File access is decided by the effective user, so that is the id compared with the owner. The
  // file is tested before its directory, and the first failure gives the reason: mode 0664 fails
  // on the group bit, and a root-owned directory with mode 1777 fails too, as the sticky bit is
  // not considered.
  const uid_t me = ::geteuid();
  auto owned = [&](const struct stat& st) { return st.st_uid == me || st.st_uid == 0; };
  if (!owned(file)) return "it is owned by another user";
  if (file.st_mode & (S_IWGRP | S_IWOTH)) return "it is writable by group or others";
  if (!owned(dir)) return "its directory is owned by another user";
  if (dir.st_mode & (S_IWGRP | S_IWOTH)) return "its directory is writable by group or others";
  return std::nullopt;
}

SpecError untrusted(const Path& file, const std::string& why) {
  return SpecError::read(file.display(), why + "; a suite.yaml governs every flow below it and runs its hooks, "
                                               "so vornstead uses it only when it and its directory belong to "
                                               "you (or root) and are not writable by group or others");
}

// On success the optional is filled; discover relies on this when it dereferences the result
// without a test.
Result<std::optional<SuiteManifest>, SpecError> read_manifest(const Path& file) {
  const std::string text = VS_TRY(read_text_file(file.str(), limits::kSuiteManifest).map_err(
      [&](std::string os_error) { return SpecError::read(file.display(), std::move(os_error)); }));
  return std::optional<SuiteManifest>(VS_TRY(SuiteManifest::parse(text)));
}

}  // namespace

Result<SuiteManifest, SpecError> SuiteManifest::parse(std::string_view text) {
  const codec::Content content = VS_TRY(yaml::compose(text).map_err(SpecError::yaml));
  const codec::Road road = codec::Road::yaml_text();
  return codec::read<SuiteManifest>(content, road).map_err(codec::DeError::rendered(road)).map_err(SpecError::yaml);
}

Result<std::optional<SuiteManifest>, SpecError> SuiteManifest::load_from_dir(const Path& dir) {
  const Path file = manifest_path(dir);
  struct stat st;
  // c_str() would end at an embedded NUL and stat would look at a shorter, different path, so such
  // a path counts as having no manifest.
  if (file.str().find('\0') != std::string::npos || ::stat(file.str().c_str(), &st) != 0)
    return std::optional<SuiteManifest>{};
  return read_manifest(file);
}

Result<void, SpecError> SuiteManifest::check_trusted(const Path& dir) {
  const Path file = manifest_path(dir);
  if (file.str().find('\0') != std::string::npos) return {};
  struct stat fst;
  struct stat dst;
  // stat fails on an empty path, and a failed stat passes the check below, so the working
  // directory has to be spelled ".".
  const std::string dir_text = dir.empty() ? std::string(".") : dir.str();
  if (::stat(file.str().c_str(), &fst) != 0 || ::stat(dir_text.c_str(), &dst) != 0) return {};
  if (auto why = untrusted_reason(fst, dst)) return err(untrusted(file, *why));
  return {};
}

Result<std::optional<std::pair<SuiteManifest, Path>>, SpecError> SuiteManifest::discover(
    const Path& spec_path) {
  using Found = std::optional<std::pair<SuiteManifest, Path>>;
  Path start = spec_path;
  if (spec_path.str().find('\0') == std::string::npos) {
    // The absolute path lets a relative spec path climb beyond the working directory, and makes
    // the walk follow the real location of a symlinked spec. If the path cannot be resolved, the
    // walk uses it as given. realpath allocates the buffer here, so it must be freed.
    if (char* real = ::realpath(spec_path.str().c_str(), nullptr)) {
      start = Path(std::string(real));
      ::free(real);
    }
  }
  std::optional<Path> dir = start.parent();
  while (dir) {
    const Path file = manifest_path(*dir);
    struct stat fst;
    if (::stat(file.str().c_str(), &fst) == 0) {
      struct stat dst;
      const std::string dir_text = dir->empty() ? std::string(".") : dir->str();
      if (::stat(dir_text.c_str(), &dst) != 0)
        return err(SpecError::read(file.display(), os_error_text(errno)));
      // This comes before read_manifest, so a refused file is never parsed.
      if (auto why = untrusted_reason(fst, dst)) return err(untrusted(file, *why));
      std::optional<SuiteManifest> m = VS_TRY(read_manifest(file));
      return Found(std::pair(std::move(*m), *dir));
    }
    dir = dir->parent();
  }
  return Found{};
}

Result<std::array<uint64_t, 3>, std::string> parse_version_triple(std::string_view text) {
  const std::string invalid = "invalid version `" + std::string(text) + "` (expected X.Y.Z)";
  std::array<uint64_t, 3> out{};
  size_t part = 0;
  size_t begin = 0;
  for (;;) {
    const size_t dot = text.find('.', begin);
    const std::string_view piece =
        text.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    if (part >= 3 || piece.empty()) return err(invalid);
    for (char ch : piece)
      if (ch < '0' || ch > '9') return err(invalid);
    auto n = parse_u64(piece);
    if (!n) return err(invalid);
    out[part++] = *n;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (part != 3) return err(invalid);
  return out;
}

Result<void, std::string> SuiteManifest::check_min_version(std::string_view engine_version) const {
  if (!min_version) return {};
  const auto want = VS_TRY(parse_version_triple(*min_version));
  const auto have = VS_TRY(parse_version_triple(engine_version));
  // Arrays compare number by number from the left, so 1.10.0 satisfies a minimum of 1.9.5, which a
  // comparison of the texts would get wrong.
  if (have >= want) return {};
  return err("this suite needs vornstead >= " + *min_version + ", but this is vornstead " +
             std::string(engine_version) + " — upgrade vornstead (or lower the suite's min_version)");
}

std::string SuiteManifest::to_json() const { return codec::to_json(*this); }

Result<void, std::string> check_control_ids(
    const std::vector<std::pair<std::string, const FlowSpec*>>& pairs) {
  // Maps an id to the label that declared it first. The pointers refer to strings inside pairs, so
  // the loop must bind its elements by reference; a copy would leave them dangling. emplace keeps
  // the existing entry, which is how the message can name the earlier flow.
  std::map<std::string, const std::string*> first;
  for (const auto& [label, flow] : pairs) {
    if (!flow || !flow->control) continue;
    const auto [it, fresh] = first.emplace(flow->control->id, &label);
    if (!fresh)
      return err("control id `" + flow->control->id + "` is declared by two flows in this suite: `" +
                 *it->second + "` and `" + label +
                 "`; a control id is the join key across a suite's coverage map and must be unique");
  }
  return {};
}

}  // namespace vs::flow
