// The inputs a checkpoint is pinned to: one SHA-256 fingerprint over
// everything that can change what a suite's flows do (the suite directory
// and manifest, the engine file, every selected spec, trace and values
// file, the environment the flows refer to, the `--var` arguments), with
// the per-file digests and per-flow environment checksums kept in memory to
// verify the inputs again before each flow starts.
//
// Computing the fingerprint also refuses every flow that recovery cannot
// replay safely (agent and multi-surface flows, missing or mismatched
// traces, gated flows, exports that something else could overwrite or that
// come from a flow that is not a declared earlier prerequisite).
//
// Runs on the suite runner's thread. `fingerprint` applies each flow's
// business data to the process environment while it reads that flow and
// restores it before it returns, also on failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "commands/values.h"
#include "flow/suite.h"
#include "suite/errors.h"

namespace vs::suite {

// The spec path less the suite directory (component by component), or the
// whole path when the spec lies elsewhere; as text, invalid UTF-8 replaced.
// The name of a flow in the journal, in `--stop-after` and in `depends_on`.
std::string relative_spec_path(const Path& spec, const Path& dir);

struct StageInputs {
  // The checksum of the flow's effective environment map.
  std::string environment_checksum;
  // The environment names the flow refers to.
  std::set<std::string> referenced;
  // Every export name declared by any selected flow.
  std::set<std::string> excluded;
};

// What the file system says of a file: which file it is, its size and
// when its content and its metadata last changed, to the nanosecond.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct PinnedInputs {
  std::string fingerprint;
  // Canonical input path → digest (none: the file did not exist), ordered
  // component by component.
  std::map<Path, std::optional<std::string>> files;
  // A selected spec's path, as the runner passed it → its stage inputs.
  std::map<Path, StageInputs> stages;
  // Canonical input path → its stamp when it was last hashed with its pinned
  // digest, for files whose last change lay well before that hashing (a
  // file changed since then has another stamp: a write moves its change
  // time, which nothing can set back). A file whose stamp is unchanged
  // keeps its content and is not read again, so verifying a suite's inputs
  // before each flow costs a look at each file rather than a read of all of
  // them. Files that changed just before they were hashed are read each
  // time (a change within the same clock tick would keep the stamp).
  std::map<Path, FileStamp> stamps;

  // Checks every pinned file again (hashing those without an unchanged
  // stamp): InputFileChanged naming the first one that appeared, vanished
  // or changed, or a read refusal.
  Result<void, SuiteError> verify_files();
  // verify_files, then the flow's environment again: StageNotPinned,
  // InputMissing, EffectiveInputsChanged.
  Result<void, SuiteError> verify_stage(const Path& spec);
};

// Computes the pinned inputs (the suite environment already applied).
// `engine` is the engine file to hash; none hashes the running executable.
Result<PinnedInputs, SuiteError> fingerprint(const Path& dir, const std::vector<Path>& specs,
                                             const flow::SuiteManifest& manifest,
                                             const commands::ValuesArgs& values,
                                             const std::optional<std::string>& engine);

// The file's SHA-256 as 64 hex digits, read in blocks of 64 KiB; none when
// it does not exist. ReadingInput for another open failure, Os for a read
// failure.
Result<std::optional<std::string>, SuiteError> file_digest(const Path& path);

// The flow's effective environment: every referenced name that is not
// excluded (InputMissing when unset or not UTF-8), and every set ambient
// engine variable that is not excluded (VORNSTEAD_*, FIORI_*, SAP_*,
// CHROME, the proxy variables and SSL_CERT_FILE; values that are not UTF-8
// are passed over).
Result<std::map<std::string, std::string>, SuiteError> environment(const std::set<std::string>& referenced,
                                                                   const std::set<std::string>& excluded);

// Whether `flow` lists `prerequisite` in the manifest's `depends_on`,
// directly or through the flows it lists (exact text comparison).
bool depends_on(const flow::SuiteManifest& manifest, std::string_view flow, std::string_view prerequisite);

// The environment names a text refers to as ${NAME} (valid names only, so
// ${captured.x} and ${ 1X} name nothing), added to `names`.
void scan_references(std::string_view text, std::set<std::string>& names);

}  // namespace vs::suite
