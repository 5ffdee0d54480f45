// The `heal` command's forms: installing a proposal an earlier heal wrote
// (`--apply-proposal`), promoting the fallback rungs a recorded replay
// needed (`--from-run`), and re-authoring the flow against the live app;
// the last two end in `finish_heal`, which applies the proposal when asked
// and prints the heal report.
//
// Contract: each handler runs on the caller's thread and returns an exit
// code (0 healthy, applied or installed; 1 a proposal awaits review; 2 a
// `--json` re-recording stopped at a clarification) or an error text.
// Output goes to the process's standard streams. The trace is only ever
// replaced through `install_proposal` (temporary file and rename, with the
// proposal's minted baselines carried over).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "commands/outcome.h"
#include "commands/values.h"
#include "recorder/heal.h"
#include "trace/leak_scan.h"

namespace vs::commands {

struct HealOptions {
  std::optional<Path> trace;  // --trace
  ValuesArgs values;          // --vars, --var (re-record form only)
  bool apply = false;         // --apply
  bool json = false;          // --json
  uint8_t author = 0;         // --author: auto 0, rules 1, llm 2
  std::optional<Path> from_run;  // --from-run
  std::vector<std::string> steps;  // --step ids
};

// The fallbacks to repair: all of them without ids; else each id must name
// one ("step {} did not pass through a fallback on that run; nothing to
// repair there" for the first that does not), and those named remain, in
// their own order.
Result<std::vector<recorder::Fallback>, std::string> only_steps(const std::vector<recorder::Fallback>& fallbacks,
                                                                const std::vector<std::string>& ids);

// Applies the proposal when `apply` is set and the report changed and names
// one, then prints the report (JSON: {"applied", "report"}; else the
// [AUTHOR], [CHANGED], REVIEW, APPLIED/PROPOSED or HEALTHY lines).
Outcome finish_heal(const std::string& spec_name, const Path& trace, recorder::HealReport report, bool apply, bool json);

// `heal --from-run`: the spec is loaded only for its name and its default
// trace path; the run report is the run directory's result.json or the
// given file; it must be a replay of this very trace.
Outcome cmd_heal_fallbacks(const Path& spec, const HealOptions& options);

// `heal` by re-recording: seeds the environment from the configuration,
// prepares the spec with its suite context and business data (restored
// when the command ends), warns when plain steps would need a model that is
// not configured, builds the driver as `record` does (a surface registry
// for a multi-surface flow) and heals through `record`. With
// `--json` a recording stopped at a clarification prints the
// "needs_clarification" document (exit code 2) and another recording error
// is its own text.
// The recorder's entry a heal records through, made for the heal's set of
// resolved secrets: the recording keeps every value it resolves there, and
// the heal masks its output with the same set.
using HealRecordEntry = std::function<recorder::RecordEntry(std::shared_ptr<trace::SecretSet>)>;

Outcome cmd_heal(const Path& spec, const HealOptions& options, const HealRecordEntry& record);

// The recorder's entry the re-record heal records through (the command
// line's and the Python module's alike).
HealRecordEntry heal_record_entry();

// The heal road of the Python module: the spec loaded (no suite context,
// no values), its default trace unless `trace` is given, the driver of its
// app kind, the heal, the proposal applied when asked and the report
// changed; one compact JSON text {"applied", "report"}, or
// {"needs_clarification"} when a step needs clarification, or the heal
// error's text.
Result<std::string, std::string> heal_as_json(const Path& spec, const std::optional<Path>& trace, bool apply,
                                              recorder::Author author, const HealRecordEntry& record);

// `heal --apply-proposal`: installs "{stem}.proposed.jsonl" over the trace.
Outcome cmd_heal_apply_proposal(const Path& spec, const std::optional<Path>& trace, bool json);

}  // namespace vs::commands
