/*
 * Builds the run list of a suite and decides, flow by flow, whether an earlier outcome blocks it.
 * `discover_specs` fills the list; `order_specs` sorts it, or `select_specs` replaces it by the
 * manifest's `flows` and checks the dependencies against the final order. During the run
 * `blocked_reason` matches that list, index by index, with the reports gathered so far. Manifest
 * references are matched by joining them to the suite directory or by stripping it from the spec,
 * so callers must pass the same `dir` throughout.
 */
#include "suite/discovery.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "base/os_error.h"
#include "base/unicode.h"

namespace vs::suite {

namespace {

constexpr std::string_view kFlowSuffix = ".flow.yaml";

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a shorter text and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A path as the C library takes it: the empty path is the working folder.
std::string os_path(const Path& p) { return p.empty() ? std::string(".") : p.str(); }

// The directories from the suite directory down to the one being walked.
using OnPath = std::set<std::pair<dev_t, ino_t>>;

// Reads all names and closes the directory before returning, so the recursion in `walk` holds no
// directory open, however deep the tree. The error value is the errno of opendir.
Result<std::vector<std::string>, int> list_names(const Path& dir) {
  DIR* d = ::opendir(os_path(dir).c_str());
  if (!d) return err(errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // Byte order: char_traits compares as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

Result<void, SuiteError> walk(const Path& dir, std::vector<Path>& specs, OnPath& on_path) {
  auto names = list_names(dir);
  if (!names)
    return err(SuiteError::make(SuiteError::Kind::ReadingDir, {dir.display(), os_error_text(names.error())}));
  for (const std::string& name : *names) {
    const Path entry = dir.join(Path(name));
    struct stat st {};
    if (::stat(entry.str().c_str(), &st) != 0) continue;
    // Directories are tested first, so a folder named "x.flow.yaml" is walked and not listed as a
    // spec.
    if (S_ISDIR(st.st_mode)) {
      if (name == kStateDirName) continue;
      // A link back to a directory on the current path would walk forever;
      // any other directory is walked, also when a link to it was walked
      // before, so a link to a sibling never hides the sibling.
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      // The insertion fails when this directory is already being walked, for example through a
      // link "loop" that points to its own parent.
      if (!on_path.insert(id).second) continue;
      auto walked = walk(entry, specs, on_path);
      // The result is held back so that the directory leaves the set on success and on failure. If
      // it stayed, a later link to the same directory would be mistaken for a cycle.
      on_path.erase(id);
      VS_TRY_VOID(std::move(walked));
    } else if (is_valid_utf8(name) && ends_with(name, kFlowSuffix)) {
      specs.push_back(entry);
    }
  }
  return {};
}

// Resolves links and dots to an absolute path. `error` is written only when nothing is returned.
std::optional<Path> canonical(const Path& p, int& error) {
  if (p.str().find('\0') != std::string::npos) {
    error = EINVAL;
    return std::nullopt;
  }
  char* real = ::realpath(os_path(p).c_str(), nullptr);
  if (!real) {
    error = errno;
    return std::nullopt;
  }
  Path out{std::string(real)};
  ::free(real);
  return out;
}

// The spec path less the suite directory, or the whole path when it does
// not lie under it.
Path relative_to(const Path& spec, const Path& dir) {
  if (auto rel = spec.strip_prefix(dir)) return *rel;
  return spec;
}

// The first position of a reference's spec in the list.
Result<size_t, SuiteError> position_of(const std::string& reference, const std::vector<Path>& specs,
                                       const Path& dir) {
  // The reference is checked for form first, so a malformed one gives NotRelative and not
  // DependencyNotSelected.
  const Path rel = VS_TRY(relative_path(reference));
  const Path joined = dir.join(rel);
  for (size_t i = 0; i < specs.size(); ++i)
    if (specs[i] == joined) return i;
  return err(SuiteError::make(SuiteError::Kind::DependencyNotSelected, {reference}));
}

}  // namespace

Result<void, SuiteError> discover_specs(const Path& dir, std::vector<Path>& specs) {
  OnPath on_path;
  struct stat st {};
  // The suite directory goes into the set itself, so a link back to it is not walked again. If
  // stat fails the set starts empty, and the listing in `walk` decides the outcome.
  if (::stat(os_path(dir).c_str(), &st) == 0) on_path.emplace(st.st_dev, st.st_ino);
  return walk(dir, specs, on_path);
}

void order_specs(std::vector<Path>& specs, const Path& dir, const flow::SuiteManifest& manifest) {
  const std::vector<std::string>& order = manifest.order;
  // The key is the index of the first matching `order` entry, or order.size() for an unlisted
  // spec. With order b, a the specs a, b, c get the keys 1, 0, 2 and run as b, a, c.
  auto key = [&](const Path& spec) {
    const Path rel = relative_to(spec, dir);
    for (size_t i = 0; i < order.size(); ++i)
      if (Path(order[i]) == rel) return i;
    return order.size();
  };
  std::vector<std::pair<size_t, Path>> keyed;
  keyed.reserve(specs.size());
  // std::move is only a cast here. The path is moved inside emplace_back, after `key` has read it.
  for (Path& spec : specs) keyed.emplace_back(key(spec), std::move(spec));
  // Only the keys are compared. All unlisted specs share one key, so the stable sort is what
  // preserves their order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < specs.size(); ++i) specs[i] = std::move(keyed[i].second);
}

Result<void, SuiteError> select_specs(std::vector<Path>& specs, const Path& dir,
                                      const flow::SuiteManifest& manifest) {
  using K = SuiteError::Kind;
  if (manifest.flows) {
    const std::vector<std::string>& flows = *manifest.flows;
    // An empty `flows` list is refused as well; it does not mean a suite without flows.
    if (flows.empty() || !manifest.order.empty()) return err(SuiteError::make(K::FlowsWithOrder));
    int error = 0;
    const std::optional<Path> root = canonical(dir, error);
    if (!root) return err(SuiteError::os(os_error_text(error)));
    std::vector<Path> selection;
    std::vector<Path> chosen;  // canonical paths of the selection
    for (const std::string& entry : flows) {
      const Path rel = VS_TRY(relative_path(entry));
      const Path joined = dir.join(rel);
      // The list from the walk is the reference, so it must be filled before this call. An
      // existing file that the walk passed over counts as missing.
      if (std::find(specs.begin(), specs.end(), joined) == specs.end())
        return err(SuiteError::make(K::SelectedMissing, {entry}));
      const std::optional<Path> real = canonical(joined, error);
      if (!real) return err(SuiteError::os(os_error_text(error)));
      // The walk follows links, so a listed spec may really lie outside the suite directory; such
      // a spec is refused here.
      if (!real->starts_with(*root)) return err(SuiteError::make(K::SelectedMissing, {entry}));
      // Real paths are compared, so two names that link to one file count as the same selection.
      if (std::find(chosen.begin(), chosen.end(), *real) != chosen.end())
        return err(SuiteError::make(K::SelectedTwice, {entry}));
      chosen.push_back(*real);
      // The joined form is kept, not the real path, because later lookups compare against `dir`
      // joined with a reference.
      selection.push_back(joined);
    }
    specs = std::move(selection);
  }
  for (const auto& [flow, prerequisites] : manifest.depends_on) {
    const size_t at = VS_TRY(position_of(flow, specs, dir));
    for (const std::string& prerequisite : prerequisites) {
      const size_t before = VS_TRY(position_of(prerequisite, specs, dir));
      // Equality is refused too, so a flow cannot depend on itself. For the list login, pay with
      // pay depending on login, 0 >= 1 is false and it passes; the reverse order fails. As every
      // prerequisite must come earlier, no dependency cycle gets through.
      if (before >= at) return err(SuiteError::make(K::DependencyOrder, {prerequisite, flow}));
    }
  }
  return {};
}

Result<Path, SuiteError> relative_path(std::string_view reference) {
  const Path path{std::string(reference)};
  // The suffix test also turns away an empty reference, in which the component loop would find
  // nothing to refuse.
  bool plain = ends_with(reference, kFlowSuffix) && reference.find('\\') == std::string_view::npos;
  if (plain) {
    for (const PathComponent& c : path.components())
      if (c.kind != PathComponent::Normal) plain = false;
  }
  if (!plain) return err(SuiteError::make(SuiteError::Kind::NotRelative, {reference}));
  return path;
}

std::optional<std::string> blocked_reason(const Path& spec, const Path& dir, const flow::SuiteManifest& manifest,
                                          const std::vector<Path>& specs,
                                          const std::vector<report::RunReport>& reports) {
  if (manifest.stop_on_failure &&
      std::any_of(reports.begin(), reports.end(), [](const report::RunReport& r) { return !r.passed; }))
    return std::string("suite stopped after a previous flow failed");
  const std::optional<Path> rel = spec.strip_prefix(dir);
  // A spec outside the suite directory cannot match a `depends_on` key, so it has no
  // prerequisites.
  if (!rel) return std::nullopt;
  const std::vector<std::string>* prerequisites = nullptr;
  for (const auto& [flow, list] : manifest.depends_on) {
    if (Path(flow) == *rel) {
      prerequisites = &list;
      break;
    }
  }
  if (!prerequisites) return std::nullopt;
  // Fewer reports than specs is normal in mid-run. Since reports[i] is read as the outcome of
  // specs[i], the caller must add one for every handled flow, skipped ones included.
  const size_t handled = std::min(reports.size(), specs.size());
  for (const std::string& prerequisite : *prerequisites) {
    const Path wanted = dir.join(Path(prerequisite));
    bool passed = false;
    for (size_t i = 0; i < handled && !passed; ++i)
      passed = specs[i] == wanted && reports[i].passed && reports[i].trace_id != "skipped";
    // A prerequisite with no report yet ends here as well, just like one that failed or was
    // skipped.
    if (!passed) return "prerequisite `" + prerequisite + "` did not pass; dependent flow was not executed";
  }
  return std::nullopt;
}

}  // namespace vs::suite
