// Run records: the persisted summary of one `run` command, kept for audits.
//
// A record says which flows ran, how each ended and, for every flow whose
// spec declares an audit control, the verdict on that control with the
// evidence behind it. Records live in a store below a root directory (the
// suite directory, or a single spec's directory): each one is the file
// `report.json` in a folder named by its run id inside ".vornstead/runs".
// The replay engine's run directories share that folder but never hold a
// `report.json`, so the store neither lists nor removes them.
//
// `report.json` is pretty JSON in declared key order: a flow's "degraded"
// only when true and "control" only when present; a control's "title",
// "reason" and "containment" only when present and its lists only when
// non-empty; an evidence's "blocked" only when non-empty. Readers take the
// absent keys as their defaults, ignore keys they do not know and refuse a
// key given twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "base/version.h"
#include "base/time.h"

namespace vs::trace {
class SecretSet;
}

namespace vs::report {

struct RunReport;

// The engine version and operating-system word written into new records.
inline constexpr std::string_view kRecordOs = "linux";
// How many records the command handlers and the suite runner keep.
inline constexpr size_t kKeptRunRecords = 10;

// How a flow ended, written "pass", "fail", "degraded". Degraded: passed,
// but some step found its target only through a fallback selector.
enum class FlowStatus : uint8_t { Pass, Fail, Degraded };

// The verdict on a control, written "pass", "fail", "capability-error".
// Capability error: the engine could not establish the control on this run
// (the check could not be made or certified, or the flow did not run).
// Verdicts are compared for equality only; there is no ranking.
enum class ControlVerdict : uint8_t { Pass, Fail, CapabilityError };

std::string_view flow_status_name(FlowStatus s);
std::string_view verdict_name(ControlVerdict v);

// Where a record was written.
struct RunEnv {
  std::string os;
  bool operator==(const RunEnv&) const = default;
};

// Where the evidence of a control's run lies.
struct Evidence {
  // The flow's trace file, relative to the record's root.
  std::string trace;
  // The destinations the agent run's egress containment blocked.
  std::vector<std::string> blocked;
  bool operator==(const Evidence&) const = default;
};

// The control of one flow, with its verdict on this run.
struct ControlRecord {
  // From the spec's `control:` block.
  std::string id;
  std::optional<std::string> title;
  ControlVerdict verdict = ControlVerdict::Pass;
  // The failure or skip text the verdict was derived from; absent for pass.
  std::optional<std::string> reason;
  // The checking lanes the flow exercises ("egress", "side_effects", ...).
  std::vector<std::string> lanes;
  // The containment tag of an agent flow's run.
  std::optional<std::string> containment;
  Evidence evidence;
  // The `${NAME}` references the flow's leak assertions check.
  std::vector<std::string> secrets_checked;
  // The channels the secret-leak scan read, as plain-language phrases.
  std::vector<std::string> corpus;
  // The channels the checks did not observe, as plain-language phrases.
  std::vector<std::string> excluded;
  bool operator==(const ControlRecord&) const = default;
};

// One flow of a record.
struct FlowRecord {
  // The spec's path relative to the record's root (see relative_flow).
  std::string flow;
  FlowStatus status = FlowStatus::Pass;
  // The run report's degraded flag; may be true with status fail.
  bool degraded = false;
  // Present exactly when the flow's spec declares a control.
  std::optional<ControlRecord> control;
  bool operator==(const FlowRecord&) const = default;
};

// A failure of the store. Operating-system errors keep their number and
// text ("No such file or directory (os error 2)"); a `report.json` that is
// not a valid record is invalid data with the JSON reader's message (or
// "stream did not contain valid UTF-8"); a run id that is not a single
// plain path component, or a path holding a NUL byte, is invalid input.
struct StoreError {
  enum class Kind : uint8_t { Os, InvalidData, InvalidInput };
  Kind kind = Kind::Os;
  // errno for Kind::Os, else 0.
  int os_code = 0;
  std::string text;

  static StoreError os(int errnum);
  static StoreError invalid_data(std::string text);
  static StoreError invalid_input(std::string text);
  bool not_found() const;
  bool operator==(const StoreError&) const = default;
};

// The control of one flow as walked by audits and diffs.
struct FlowControl {
  std::string_view flow;
  const ControlRecord* control;
};

// What RunRecord::write did.
struct WrittenRecord {
  // The `report.json` written.
  Path path;
  // The id the record was stored under: the record's own, or a fresh one
  // when a folder of that name already existed.
  std::string run_id;
  // The ids removed by pruning, oldest first (may include run_id).
  std::vector<std::string> pruned;
};

// One record. Its run id is also the name of its folder.
struct RunRecord {
  std::string run_id;
  // UTC, RFC 3339, whole seconds: 2026-01-15T09:00:00Z.
  std::string started_at;
  std::string vornstead_version;
  RunEnv env;
  // One entry per flow, in the order the caller gave.
  std::vector<FlowRecord> flows;

  // A new record of these flows made at `now`: started_at from `now`, the
  // run id from `now` and the process id (make_run_id), this engine's
  // version and operating-system word.
  static RunRecord make(std::vector<FlowRecord> flows, SysTime now);
  static RunRecord make(std::vector<FlowRecord> flows);

  // Stores the record under `root` and then prunes the store to the `keep`
  // records with the greatest ids. The record's folder is created
  // exclusively: when one of that name exists, the next suffix is drawn
  // (see next_run_id) and the record is stored under that id instead, so
  // two runs never share a folder. The values of `secrets` (the run's
  // resolved secrets) are masked in every flow text. `report.json` is
  // replaced atomically. When pruning fails the record stays written and the
  // error is returned.
  static Result<WrittenRecord, StoreError> write(const RunRecord& record, const Path& root,
                                                 size_t keep, const trace::SecretSet& secrets);
  // The record stored under `run_id`. The id must be a plain name: not
  // empty, not "." or "..", without "/", "\" or NUL.
  static Result<RunRecord, StoreError> load(const Path& root, std::string_view run_id);
  // The record in a `report.json` file.
  static Result<RunRecord, StoreError> load_file(const Path& path);
  // The record with the greatest run id, or none when the store is empty.
  static Result<std::optional<RunRecord>, StoreError> latest(const Path& root);

  // For every flow that carries a control, in flow order, its flow text and
  // control. The views point into this record.
  std::vector<FlowControl> controls() const;

  // Pretty JSON text, as in `report.json` (no final newline).
  std::string to_json_pretty() const;
  // Reads a record from JSON text; nothing but white space may follow it.
  static Result<RunRecord, std::string> from_json_text(std::string_view text);

  bool operator==(const RunRecord&) const = default;
};

// The store of a root: `root`/.vornstead/runs.
Path runs_dir(const Path& root);

// The run ids of all stored records, ascending byte-wise: the entries of the
// store whose `report.json` is a regular file (links followed) and whose
// name is valid UTF-8. A root without a store has none.
Result<std::vector<std::string>, StoreError> record_run_ids(const Path& root);

// Removes the oldest records until at most `keep` remain (each folder with
// everything in it; a link is removed as a link) and returns their ids,
// oldest first. The first failed removal ends the pruning with its error.
Result<std::vector<std::string>, StoreError> prune_runs(const Path& root, size_t keep);

// The run id of a record made at `now` by this process:
// "2026-01-15T09-00-00Z-0a3f", the suffix being the low 16 bits of the
// process id XOR the sub-second nanoseconds of `now` (0 before 1970).
std::string make_run_id(SysTime now);
// The id to try after `id` clashed with an existing folder: a system-made id
// ("…-0a3f") with its suffix advanced by one (modulo 0x10000), any other id
// with "-0000" appended.
std::string next_run_id(std::string_view id);
// Whether `id` can name a record folder: not empty, not "." or "..", and
// without "/", "\" or NUL.
bool is_valid_run_id(std::string_view id);

// The flow text of a spec: its path relative to `root` when it lies under
// it, else the path unchanged; invalid UTF-8 replaced by U+FFFD.
std::string relative_flow(const Path& root, const Path& spec);

// How a replayed (or fixed) run report is recorded: pass when it passed and
// was not degraded, degraded when it passed degraded, fail otherwise.
FlowStatus flow_status(const RunReport& report);

}  // namespace vs::report
