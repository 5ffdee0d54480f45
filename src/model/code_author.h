// Drafting a flow spec from an application's source code: the model picks
// the files that show how a user reaches a stated outcome, reads them with
// line numbers and writes the steps, each citing the file and line it
// rests on.
//
// Contract:
// - Runs on the caller's thread: two model calls (the pick, the draft),
//   each bounded by the client's time-out, no retry. The event callback is
//   called synchronously.
// - The model backend is read through the given lookup; nothing here reads
//   the process environment.
// - The checkout is only read, and never beyond its root: a symbolic link
//   whose target lies outside the root (or nowhere) is skipped by the walk
//   and refused by the reader; links to folders inside the root are walked
//   once each (a visited set of device and inode ends loops). At most 3000
//   paths are shown to the model, at most 12 files read, each to 60000
//   bytes, 200000 bytes of numbered source in all.
// - The model's replies are only read, never executed; a citation counts
//   only when it names one of the picked files.
// - A draft that cannot be written at `out` (no such folder, `out` a
//   folder, ...) is refused before the first model call. The draft is
//   written only when everything before succeeded, through a temporary
//   file and a rename; a failed run leaves the file at `out` as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "flow/spec_error.h"
#include "model/backend.h"
#include "model/client.h"
#include "model/draft.h"
#include "model/draft_files.h"

namespace vs::model {

inline constexpr size_t kMaxListedFiles = 3000;
inline constexpr size_t kMaxPickedFiles = 12;
inline constexpr size_t kMaxFileBytes = 60000;
inline constexpr size_t kMaxSourceBytes = 200000;

struct CodeAuthorOptions {
  // The application's source checkout (or the folder it lives in).
  Path repo;
  // The outcome the flow must prove.
  std::string goal;
  // The app kind and the name written into the draft.
  std::string app;
  std::string name;
  // Where the draft is written.
  Path out;
  // The starting address, written into the draft's `url:`.
  std::optional<std::string> url;
};

struct CodeAuthorEvent {
  enum class Kind : uint8_t { Reading, Drafting };
  Kind kind = Kind::Reading;
  // Reading: the picked file, relative to the checkout.
  std::string path;
};

using CodeProgress = std::function<void(const CodeAuthorEvent&)>;

// A cited source location: the picked file and the 1-based line.
using SourceRef = std::pair<std::string, uint32_t>;

struct CodeDraftLine {
  DraftLine draft;
  // Present only when the citation names one of the picked files.
  std::optional<SourceRef> source;
  bool operator==(const CodeDraftLine&) const = default;
};

struct CodeAuthorResult {
  Path path;
  std::vector<CodeDraftLine> lines;
};

struct CodeAuthorError {
  // In this order; callers branch on the kind.
  enum class Kind : uint8_t {
    NothingToRead,  // path: the checkout
    NoSteps,
    Spec,           // spec
    Agent,          // agent
    Io,             // path, detail: the operating system's error text
  };
  Kind kind = Kind::NoSteps;
  std::string path;
  std::string detail;
  std::optional<flow::SpecError> spec;
  std::optional<AgentError> agent;

  static CodeAuthorError io(const Path& path, std::string detail);
  // The one display text of each kind.
  std::string display() const;
};

Result<CodeAuthorResult, CodeAuthorError> author_from_code_with_progress(const CodeAuthorOptions& options,
                                                                        const DraftingBackend& backend,
                                                                        const CodeProgress& progress);

// The source files under `repo`, relative to it with "/" separators, in
// byte order: hidden entries, ignored paths (the top `.gitignore` only),
// dependency and build folders and links out of the root left out, only
// the source extensions listed.
Result<std::vector<std::string>, CodeAuthorError> source_files(const Path& repo);

// The patterns of a `.gitignore` text: each line trimmed and stripped of
// leading and trailing "/"; empty lines, comments and negations dropped.
std::vector<std::string> ignore_patterns(std::string_view text);
// Whether a relative path matches one of the patterns: "*rest" when the
// path ends with rest (a further "*" never matches), any other when the
// path equals it, lies below it or has a segment equal to it.
bool ignored(std::string_view rel, const std::vector<std::string>& patterns);

// The system text of the pick call, and the pick itself: at most 12
// distinct listed paths, in the model's order.
const std::string& pick_system_prompt();
std::string pick_user_prompt(std::string_view goal, const std::optional<std::string>& url,
                             const std::vector<std::string>& files);
std::vector<std::string> read_pick(std::string_view reply, const std::vector<std::string>& files);
Result<std::vector<std::string>, AgentError> pick_files(std::string_view goal, const std::optional<std::string>& url,
                                                        const std::vector<std::string>& files, ModelClient& client);

// The picked files as "=== path" headers followed by "N: line" lines, each
// file cut at 60000 bytes, the whole at 200000 bytes (on a character
// boundary; no file is read after the cut).
Result<std::string, CodeAuthorError> numbered_sources(const Path& repo, const std::vector<std::string>& picked);

// The system text of the drafting call.
const std::string& draft_system_prompt();
// The STEP/ASSERT/UNEXPLAINED lines of a reply with their citations.
std::vector<CodeDraftLine> parse_draft(std::string_view reply, const std::vector<std::string>& picked);

// The draft text with the line "url: {quoted}" placed just before
// "steps:" (appended at the end when there is no such line).
std::string insert_url(std::string_view draft, std::string_view url);

}  // namespace vs::model
