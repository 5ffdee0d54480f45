// The checkpoint's file on disk: the journal record, its checksum, the
// crash-safe save that replaces the file in one step, the creation of
// private files, and the lock that keeps two runs off one checkpoint.
//
// The journal is one JSON document, pretty-printed with two-space indents
// and no line feed after the closing brace:
//
//   {"state": {"schema": 1, "fingerprint": "<64 hex>", "started": null,
//              "confirmed": [{"spec": "a.flow.yaml", "report": {...},
//                             "exports": [["ORDER_ID", "17"]]}]},
//    "checksum": "<64 hex>"}
//
// The checksum is the SHA-256 of the state's compact JSON, so whitespace
// and key order in the file do not matter while any changed value does.
// Every key is required but `started` (missing reads as null); undeclared
// and repeated keys are refused.
//
// Every save writes the whole document again, through a temporary file
// renamed over the journal. So that a save does not cost more with every
// flow confirmed before it, a confirmed flow's compact and pretty texts are
// made once, when it is confirmed or read back, and kept: a save joins the
// kept texts, digests the compact ones and writes the pretty ones, and
// serialises nothing but the state's few other fields.
//
// The previous version wrote the journal as JSON lines, one event a line:
//
//   {"event":{"schema":2,"fingerprint":"<64 hex>"},"checksum":"<64 hex>"}
//   {"event":{"started":"a.flow.yaml"},"checksum":"<64 hex>"}
//   {"event":{"confirmed":{"spec":"a.flow.yaml","report":{...},
//             "exports":[["ORDER_ID","17"]]}},"checksum":"<64 hex>"}
//
// where a line's checksum is the SHA-256 of the previous line's checksum
// (nothing for the first) followed by the compact JSON of its event, and a
// last line without its line feed was torn by a crash and is left out.
// Such journals are still read; their first save writes the document.
//
// Files are created exclusively with mode 0600. One process writes a
// journal, on the suite runner's thread; the lock guarantees it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "report/report.h"
#include "suite/errors.h"

namespace vs::suite {

// The journal format version this build writes.
inline constexpr uint8_t kJournalSchema = 1;
// The version of the line form of the previous version.
inline constexpr uint8_t kJournalLinesSchema = 2;

// One confirmed flow.
struct Confirmed {
  // The flow's spec path relative to the suite directory.
  std::string spec;
  report::RunReport report;
  // (name, value) in the order the flow produced them.
  std::vector<std::tuple<std::string, std::string>> exports;
  bool operator==(const Confirmed&) const = default;
};

// The recovery state. Fields in file order.
struct State {
  uint8_t schema = kJournalSchema;
  // The input fingerprint of the run that created the journal.
  std::string fingerprint;
  // The flow that began and is not confirmed yet.
  std::optional<std::string> started;
  // In confirmation order, which is run order.
  std::vector<Confirmed> confirmed;
  bool operator==(const State&) const = default;
};

// The whole file.
struct Saved {
  State state;
  std::string checksum;
  bool operator==(const Saved&) const = default;
};

// The event of one line of a line-form journal: the first line holds
// `schema` and `fingerprint` alone, every later line either `started` or
// `confirmed`.
struct JournalEvent {
  std::optional<uint8_t> schema;
  std::optional<std::string> fingerprint;
  std::optional<std::string> started;
  std::optional<Confirmed> confirmed;
  bool operator==(const JournalEvent&) const = default;
};

// One line of a line-form journal.
struct JournalLine {
  JournalEvent event;
  std::string checksum;
  bool operator==(const JournalLine&) const = default;
};

// The SHA-256 (64 lower-case hex digits) of the value's compact JSON: the
// state in its field order, a map in key order.
std::string checksum(const State& state);
std::string checksum(const std::map<std::string, std::string>& map);
// The compact JSON of a text map, keys in byte order: what its checksum
// digests.
std::string compact_json(const std::map<std::string, std::string>& map);

// The document as a whole serialisation writes it (pretty JSON, no final
// line feed; a save writes the same bytes from its kept texts), and read
// back; refusals carry the reader's position ("missing field
// `checksum` at line 5 column 1").
std::string saved_json(const Saved& saved);
Result<Saved, std::string> read_saved(std::string_view text);

// The compact JSON of a line-form event: what its line's checksum
// digests after the previous line's checksum.
std::string event_json(const JournalEvent& event);
// The checksum of a line-form line whose event's compact JSON is `event`,
// chained to the previous line's checksum (empty for the first line).
std::string line_checksum(std::string_view previous, std::string_view event);

// Reads a journal file's text, the document or the line form. A document
// or line the JSON reader refuses is CheckpointInvalid with its text
// ("missing field `checksum` at line 5 column 1"; for lines, the line of
// the file); a checksum that does not match, a schema that is not the
// form's, or line events out of order (a first line that does not create
// the journal, a second start, a confirmation of another flow than the
// started one) are CheckpointChanged.
Result<State, SuiteError> read_journal(std::string_view text);

// The texts of one confirmed flow as a save joins them: its compact JSON,
// and its pretty JSON indented for its place in the document's `confirmed`
// list (the first line without indent, as the writer continues it). Made
// once per flow; they never change.
struct ConfirmedText {
  std::string compact;
  std::string pretty;
};
ConfirmedText confirmed_text(const Confirmed& confirmed);

// The journal file of `state` (saved_json of it with its checksum), built
// from `kept`, the texts of its confirmed flows in their order; `sum`
// receives the state's checksum.
std::string journal_document(const State& state, const std::vector<ConfirmedText>& kept, std::string& sum);

// A file descriptor closed when dropped.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's error number, or 0.
  int close();

 private:
  int fd_;
};

// Creates `path` for writing only when nothing exists there, with mode
// 0600. Creating ("creating {path}: {os error}").
Result<OwnedFd, SuiteError> private_file(const Path& path);

// Writes all of `data` and flushes the file to stable storage; the
// operating system's error number on failure.
Result<void, int> write_synced(int fd, std::string_view data);

// The lock file of a checkpoint: the journal path with ".lock" appended.
// Owns the file: dropping the lock removes it (a failure to remove is
// ignored). While a lock is held its path is also known to
// remove_checkpoint_locks_now, so that a signal ending the program does not
// leave it behind.
class Lock {
 public:
  // Creates the lock file with private_file and writes the process id
  // followed by a line feed into it, flushed to stable storage. A failed
  // create is CheckpointLocked ("checkpoint is locked or unavailable
  // (creating {}: {}); verify no run is active before removing a stale
  // lock"); a failed write is Os and removes the file again.
  static Result<Lock, SuiteError> acquire(const Path& journal);

  Lock(Lock&& o) noexcept : path_(std::move(o.path_)) { o.path_.reset(); }
  Lock& operator=(Lock&&) = delete;
  Lock(const Lock&) = delete;
  ~Lock();

  const Path& path() const { return *path_; }

 private:
  explicit Lock(Path path);
  std::optional<Path> path_;
};

// The lock path of a journal: its file name with ".lock" appended.
Path lock_path(const Path& journal);

// Removes every lock file this process holds, now. For the thread that
// ends the program on a signal; safe to call from any thread.
void remove_checkpoint_locks_now();

// The temporary file a save of `journal` goes through: the extension
// replaced by "{pid}.tmp", or that suffix added to a name without one
// (run.ckpt → run.42.tmp, ckpt → ckpt.42.tmp).
Path temporary_path(const Path& journal, long pid);

// An open journal: its path (a canonical folder joined with the file name),
// the held lock, the selected flows' relative spec paths in run order, the
// current state and the kept texts of its confirmed flows.
class Journal {
 public:
  // A journal for `state` (new, or read back); makes the texts of its
  // confirmed flows.
  Journal(Path path, Lock lock, std::vector<std::string> flows, State state);

  const Path& path() const { return path_; }
  const std::vector<std::string>& flows() const { return flows_; }
  const State& state() const { return state_; }
  // The checksum computed by the last save (empty before the first).
  const std::string& checksum() const { return checksum_; }

  // Marks the flow started and saves. On a failed save the state is as
  // before.
  Result<void, SuiteError> start(const std::string& spec);
  // Confirms a flow (its start ends) and saves. On a failed save the state
  // is as before.
  Result<void, SuiteError> confirm(Confirmed confirmed);

  // Writes the whole journal: the document into the temporary path
  // (created exclusively, 0600), flushed to stable storage, renamed over the
  // journal, the folder flushed. A failure before the rename leaves the old
  // journal as it was and removes the temporary file (a file already at the
  // temporary path, which this save did not create, stays). Errors:
  // Creating, or Os with the operating system's text.
  Result<void, SuiteError> save();

 private:
  Path path_;
  Lock lock_;
  std::vector<std::string> flows_;
  State state_;
  // One per confirmed flow, in the same order.
  std::vector<ConfirmedText> kept_;
  std::string checksum_;
};

}  // namespace vs::suite
