// The bounds on what the engine reads from outside, all in one place: how
// large each kind of file it reads whole may be, how long one line of a
// trace may be, and how many nodes the expansions of one YAML document
// (alias copies, then `foreach` copies) may create.
//
// Every bound is absolute: it does not grow with the input, so a file is
// refused within a fixed memory budget whatever its size, and a file that
// keeps growing while it is read is refused once the bound is passed. (What
// is not a regular file, such as /dev/zero or a FIFO, is refused before it
// is read: base/fs.h.) The bounds are far above anything a real file
// holds; docs/authoring.md lists them for users.
//
// Constants only: no state, usable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vs::limits {

inline constexpr size_t kMiB = size_t{1} << 20;

// The most a file of one kind may hold, and how the refusal names the kind
// ("larger than 4 MiB, the most a flow spec may hold").
struct FileBound {
  size_t bytes;
  std::string_view what;
};

// Files a person writes: flow specs (the conversation spec of an agent flow
// too), values files, suite manifests, settings files.
inline constexpr FileBound kFlowSpec{4 * kMiB, "a flow spec"};
inline constexpr FileBound kValuesFile{4 * kMiB, "a values file"};
inline constexpr FileBound kSuiteManifest{4 * kMiB, "a suite manifest"};
inline constexpr FileBound kSettingsFile{4 * kMiB, "a settings file"};
// A trace read whole (hashed for a suite's pins, healed, an agent's
// recording), and one line of a trace read line by line.
inline constexpr FileBound kTraceFile{256 * kMiB, "a trace"};
inline constexpr FileBound kTraceLine{16 * kMiB, "one line of a trace"};
// What the engine stored itself and reads back: run results, suite
// checkpoints, heal reports and proposals, the update-check cache, the
// result file of a harness tool.
inline constexpr FileBound kStoredRecord{256 * kMiB, "a stored record"};
// Files the checks and the authoring commands open: baseline images,
// workbooks, source documents, a repository's ignore file.
inline constexpr FileBound kImage{64 * kMiB, "an image"};
inline constexpr FileBound kWorkbook{256 * kMiB, "a workbook"};
inline constexpr FileBound kSourceDocument{256 * kMiB, "a source document"};
inline constexpr FileBound kIgnoreFile{4 * kMiB, "an ignore file"};
// Small files of the system: the browser's port file, a /proc entry, the
// browser's standard error kept for a failed start.
inline constexpr FileBound kSystemFile{4 * kMiB, "a system file"};
// Any other whole-file read (the default of read_file).
inline constexpr FileBound kAnyFile{256 * kMiB, "a file"};

// How many nodes the expansions of one YAML document may create in all:
// the nodes alias expansion copies while the document is composed, and the
// `foreach` copies made from it afterwards. A node counts one, a text one
// more for every kTextBytesPerNode bytes. A node of composed content takes
// some 160 bytes, so the budget holds the copies to some tens of
// megabytes and a tenth of a second.
inline constexpr size_t kExpansionNodes = 100'000;
inline constexpr size_t kTextBytesPerNode = 64;

}  // namespace vs::limits
