/*
 * Keeps a suite run in step with a journal on disk, so that flows are begun, confirmed and later
 * skipped exactly as saved. `open` pins the inputs, gathers each spec's declared export names, and
 * takes the lock before it looks at the journal file. From then on the number of confirmed entries
 * is also the index of the next flow: `matches_selection` establishes this on resume and `begin`
 * relies on it. `begin` and `complete` alternate for the flows that run, while `completed` and
 * `restore_exports` only read the confirmed list. Flows are matched by their path text relative to
 * the suite directory.
 */
#include "suite/checkpoint.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits.h>
#include <stdlib.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "flow/spec.h"
#include "flow/spec_error.h"

namespace vs::suite {

namespace {

using K = SuiteError::Kind;

// Only the parent folder is resolved, because the file itself need not exist yet. Different
// spellings of one folder thus give one journal path, while a link in the last component stays
// visible to the lstat calls in `open`.
Result<Path, SuiteError> journal_path(const Path& checkpoint) {
  const auto name = checkpoint.file_name();
  if (!name) return err(SuiteError::make(K::CheckpointNeedsFileName));
  std::optional<Path> parent = checkpoint.parent();
  // A bare name such as "ck.json" has no folder part, and realpath fails on an empty string, so
  // the working folder is named explicitly.
  if (!parent || parent->empty()) parent = Path(".");
  // c_str() would end at the NUL, and realpath would then resolve a shorter path than the one
  // given.
  if (parent->str().find('\0') != std::string::npos) return err(SuiteError::os(os_error_text(EINVAL)));
  // The folder is named: a bare "No such file or directory" would not say
  // which part of the path is missing.
  char* real = ::realpath(parent->str().c_str(), nullptr);
  if (!real) {
    // Saved first, since building the message may itself change errno.
    const int error = errno;
    return err(SuiteError::make(K::CheckpointFolder, {parent->display(), os_error_text(error)}));
  }
  Path dir{std::string(real)};
  ::free(real);
  return dir.join(Path(std::string(*name)));
}

// The names of (name, value) pairs, when they are all distinct.
template <class Pairs>
std::optional<std::set<std::string>> distinct_names(const Pairs& pairs) {
  // A repeated name yields no set at all. Otherwise the exports A, A would collapse to {A} and
  // pass as the single declared export A.
  std::set<std::string> names;
  for (const auto& pair : pairs)
    if (!names.insert(std::get<0>(pair)).second) return std::nullopt;
  return names;
}

// A confirmed list read back must be a prefix of the selection, every entry
// a passed replay with exactly its spec's declared exports.
bool matches_selection(const std::vector<Confirmed>& confirmed, const std::vector<std::string>& flows,
                       const std::map<std::string, std::set<std::string>>& expected) {
  // With flows a, b, c the list a, b is accepted and leaves c as next; b alone, or a list longer
  // than the selection, is refused. An empty list matches, as when a run ended before its first
  // confirmation.
  for (size_t i = 0; i < confirmed.size(); ++i) {
    const Confirmed& c = confirmed[i];
    if (i >= flows.size() || flows[i] != c.spec) return false;
    if (!c.report.passed || c.report.trace_id == "skipped" || c.report.errored()) return false;
    const auto names = distinct_names(c.exports);
    auto want = expected.find(c.spec);
    // Both lookups are tested before they are dereferenced. Set equality refuses missing exports
    // as well as extra ones.
    if (!names || want == expected.end() || *names != want->second) return false;
  }
  return true;
}

}  // namespace

Result<void, SuiteError> validate_mode(const commands::RecoveryArgs& recovery, const flow::SuiteManifest& manifest,
                                       uint8_t retries, bool record_missing, const std::optional<Path>& trace) {
  if (!recovery.checkpoint) return {};
  // This check also guarantees that `*manifest.flows` below has a value.
  if (!manifest.flows || !manifest.stop_on_failure) return err(SuiteError::make(K::CheckpointNeedsFlows));
  if (retries != 0 || record_missing || trace) return err(SuiteError::make(K::CheckpointRefusesRetries));
  if (manifest.env_from || manifest.before_each || manifest.after_each)
    return err(SuiteError::make(K::CheckpointRefusesHooks));
  if (recovery.stop_after) {
    const auto& flows = *manifest.flows;
    if (std::find(flows.begin(), flows.end(), *recovery.stop_after) == flows.end())
      return err(SuiteError::make(K::StopAfterNotSelected, {*recovery.stop_after}));
  }
  return {};
}

Result<std::optional<Checkpoint>, SuiteError> Checkpoint::open(const Path& dir, const std::vector<Path>& specs,
                                                               const flow::SuiteManifest& manifest,
                                                               const commands::ValuesArgs& values,
                                                               const commands::RecoveryArgs& recovery) {
  if (!recovery.checkpoint) return std::optional<Checkpoint>();
  // Taken before the lock, so a failure here or while loading the specs leaves no lock to release.
  PinnedInputs pinned = VS_TRY(fingerprint(dir, specs, manifest, values, recovery.engine));
  std::vector<std::string> flows;
  std::map<std::string, std::set<std::string>> expected;
  for (const Path& spec : specs) {
    flows.push_back(relative_spec_path(spec, dir));
    const flow::FlowSpec flow =
        VS_TRY(flow::FlowSpec::load(spec).map_err(&flow::SpecError::text).map_err(SuiteError::passed));
    // Indexing creates the entry even when the spec exports nothing. The later lookups then find
    // an empty set, not a missing key, which they would treat as a mismatch.
    std::set<std::string>& names = expected[flows.back()];
    for (const auto& [name, tmpl] : flow.exports) names.insert(name);
  }
  const Path path = VS_TRY(journal_path(*recovery.checkpoint));
  // From here on every refusal drops the lock, which removes its file.
  Lock lock = VS_TRY(Lock::acquire(path));

  struct stat st {};
  State state;
  if (recovery.resume) {
    // lstat does not follow a link at the journal path, so such a link fails the regular-file test
    // below.
    if (::lstat(path.str().c_str(), &st) != 0) return err(SuiteError::os(os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return err(SuiteError::make(K::CheckpointNotRegular));
    // The mask covers all group and other permission bits: 0600 leaves 0 and passes, 0644 leaves
    // 044 and is refused.
    if (st.st_mode & 077) return err(SuiteError::make(K::CheckpointNotPrivate));
    const std::string text = VS_TRY(read_file(path.str(), limits::kStoredRecord).map_err(SuiteError::os));
    state = VS_TRY(read_journal(text));
    if (state.fingerprint != pinned.fingerprint) return err(SuiteError::make(K::CheckpointChanged));
    // Past this point a resumed state has no started flow, which `begin` requires.
    if (state.started) return err(SuiteError::make(K::CheckpointUncertain, {*state.started}));
    if (!matches_selection(state.confirmed, flows, expected)) return err(SuiteError::make(K::CheckpointMismatch));
  } else {
    // The lock is already held, so two new runs cannot both find the path free. A dangling link
    // also counts as existing here.
    if (::lstat(path.str().c_str(), &st) == 0) return err(SuiteError::make(K::CheckpointExists));
    state.fingerprint = pinned.fingerprint;
  }
  // The journal takes over the lock, so an error return below still releases it. `flows` and
  // `state` are moved from and must not be read afterwards.
  Journal journal(path, std::move(lock), std::move(flows), std::move(state));
  // A new journal is saved before any flow starts, so a run that ends early still leaves a file to
  // resume from.
  if (!recovery.resume) VS_TRY_VOID(journal.save());
  // Confirmed flows are skipped on resume, so a pause after one of them would never be reached.
  if (recovery.resume && recovery.stop_after) {
    for (const Confirmed& c : journal.state().confirmed)
      if (c.spec == *recovery.stop_after) return err(SuiteError::make(K::StopAfterConfirmed));
  }
  return std::optional<Checkpoint>(Checkpoint(dir, std::move(journal), std::move(expected), std::move(pinned)));
}

// The result points into the journal's own list, so it must not be kept across a call that changes
// that list.
const Confirmed* Checkpoint::confirmed(const Path& spec) const {
  const std::string rel = relative_spec_path(spec, dir_);
  for (const Confirmed& c : journal_.state().confirmed)
    if (c.spec == rel) return &c;
  return nullptr;
}

const report::RunReport* Checkpoint::completed(const Path& spec) const {
  const Confirmed* c = confirmed(spec);
  return c ? &c->report : nullptr;
}

void Checkpoint::restore_exports(const Path& spec) const {
  const Confirmed* c = confirmed(spec);
  if (!c) return;
  // The names were checked when the journal was read; a value the
  // environment refuses (a NUL character) cannot have been exported.
  for (const auto& [name, value] : c->exports) (void)env_set(name, value);
}

Result<void, SuiteError> Checkpoint::begin(const Path& spec) {
  // Comes before the journal is touched, so a changed input leaves the flow unstarted.
  VS_TRY_VOID(pinned_.verify_stage(spec));
  const State& state = journal_.state();
  const std::vector<std::string>& flows = journal_.flows();
  const std::string rel = relative_spec_path(spec, dir_);
  // With two of three flows confirmed only flows[2] may start. With all three confirmed the size
  // test refuses first, which keeps the index in range.
  if (state.started || state.confirmed.size() >= flows.size() || flows[state.confirmed.size()] != rel)
    return err(SuiteError::make(K::NotNextStage));
  return journal_.start(rel);
}

Result<void, SuiteError> Checkpoint::complete(const Path& spec, const report::RunReport& report,
                                              const std::vector<std::pair<std::string, std::string>>& exports,
                                              const trace::SecretSet& secrets) {
  const State& state = journal_.state();
  const std::string rel = relative_spec_path(spec, dir_);
  const auto names = distinct_names(exports);
  auto want = expected_.find(rel);
  // An empty `started` differs from every string, so completing a flow without a prior `begin` is
  // refused too.
  if (state.started != rel || !report.passed || !names || want == expected_.end() || *names != want->second)
    return err(SuiteError::make(K::CannotConfirm));
  // The report is masked, but the exports go in with their real values, because `restore_exports`
  // has to set them again.
  Confirmed c{rel, report.scrubbed(secrets), {}};
  for (const auto& [name, value] : exports) c.exports.emplace_back(name, value);
  return journal_.confirm(std::move(c));
}

}  // namespace vs::suite
