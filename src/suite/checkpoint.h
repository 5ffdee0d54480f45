// Checkpoint and resume of a suite run. With `--checkpoint FILE` every flow
// that passes is confirmed in a private journal (suite/journal.h) with its
// report and exports; `--resume` with the same file skips the confirmed
// flows, puts their exports back and continues with the first flow that
// never started; `--stop-after FLOW` pauses after that flow is confirmed.
//
// Recovery is narrow on purpose: it refuses suite features whose effects
// cannot be replayed safely (validate_mode), pins a fingerprint of every
// input and refuses to resume when anything changed (suite/inputs.h), and
// never repeats a flow whose outcome is uncertain (begun, never confirmed).
//
// Per selected flow the journal knows three states: unstarted, started
// (`begin` saved it) and confirmed (`complete` saved it). Only the next flow
// in run order may start, only while none is started; only the started flow
// may be confirmed, and only after it passed with exactly its declared
// exports. A flow that stays started makes every later `--resume` refuse
// the checkpoint.
//
// One Checkpoint per suite run, used on the runner's thread only. It holds
// the lock file from `open` until it is dropped; two runs on one checkpoint
// path exclude each other through it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "commands/run.h"
#include "commands/values.h"
#include "flow/suite.h"
#include "report/report.h"
#include "suite/errors.h"
#include "suite/inputs.h"
#include "suite/journal.h"

namespace vs::suite {

// The checks, in order, before anything of a checkpoint run happens; none
// apply without `--checkpoint`: CheckpointNeedsFlows (no `flows`, or
// `stop_on_failure` not true), CheckpointRefusesRetries (retries,
// `--record-missing` or `--trace`), CheckpointRefusesHooks (`env_from`,
// `before_each` or `after_each`), StopAfterNotSelected (`--stop-after` not
// byte for byte a `flows` entry).
Result<void, SuiteError> validate_mode(const commands::RecoveryArgs& recovery, const flow::SuiteManifest& manifest,
                                       uint8_t retries, bool record_missing, const std::optional<Path>& trace);

class Checkpoint {
 public:
  // None without `--checkpoint`. Otherwise pins the inputs, takes the lock,
  // and either reads and checks the journal (`--resume`) or creates a new
  // one (which must not exist yet). Every refusal after the lock was taken
  // removes the lock again.
  static Result<std::optional<Checkpoint>, SuiteError> open(const Path& dir, const std::vector<Path>& specs,
                                                            const flow::SuiteManifest& manifest,
                                                            const commands::ValuesArgs& values,
                                                            const commands::RecoveryArgs& recovery);

  // The confirmed report of the flow, or null.
  const report::RunReport* completed(const Path& spec) const;
  // Sets a confirmed flow's exports in the process environment again, in
  // their recorded order.
  void restore_exports(const Path& spec) const;
  // Verifies the pinned inputs for the flow, then marks it started and
  // saves: NotNextStage when it is not the next unstarted flow.
  Result<void, SuiteError> begin(const Path& spec);
  // Confirms the started flow with its passed report (stored with `secrets`
  // masked) and its exports, and saves: CannotConfirm when the flow is not
  // the started one, did not pass, or its export names differ from the
  // names its spec declares.
  Result<void, SuiteError> complete(const Path& spec, const report::RunReport& report,
                                    const std::vector<std::pair<std::string, std::string>>& exports,
                                    const trace::SecretSet& secrets);

  const Journal& journal() const { return journal_; }

 private:
  Checkpoint(Path dir, Journal journal, std::map<std::string, std::set<std::string>> expected, PinnedInputs pinned)
      : dir_(std::move(dir)),
        journal_(std::move(journal)),
        expected_(std::move(expected)),
        pinned_(std::move(pinned)) {}

  const Confirmed* confirmed(const Path& spec) const;

  Path dir_;
  Journal journal_;
  // Relative spec path → the export names its spec declares.
  std::map<std::string, std::set<std::string>> expected_;
  PinnedInputs pinned_;
};

}  // namespace vs::suite
