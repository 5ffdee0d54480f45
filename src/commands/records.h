// Run records and control records: what a `run` leaves under
// ".vornstead/runs" for the audit, filled from the flow's spec and report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "report/control.h"
#include "report/report.h"
#include "report/run_record.h"
#include "flow/spec.h"

namespace vs::commands {

// The corpus a secret-leak check reads and what it does not, by app kind.
struct LeakCorpus {
  std::vector<std::string> corpus;
  std::vector<std::string> excluded;
};
LeakCorpus leak_corpus(const flow::FlowSpec& flow);

// The flow engages egress: an `agent:` block with a non-empty
// `allow_egress`, or a top-level `assert_no_egress` step (steps inside
// blocks are not looked at).
bool engages_egress(const flow::FlowSpec& flow);

// The containment tag ("enforced (linux seccomp)" or "not contained
// ({reason})") of the containment the flow can expect, for a caller that
// has no run's own.
std::string default_containment_tag(const flow::FlowSpec& flow);

// The control record of a flow that declares `control:` (none otherwise):
// verdict and reason as given, the evidence lanes, the containment tag of
// an agent flow that engages egress (the given one, else the default), the
// spec's default trace relative to `root`, and the secret-leak corpus.
std::optional<report::ControlRecord> build_control_record(const Path& spec_path, const Path& root,
                                                          const flow::FlowSpec& flow,
                                                          report::ControlVerdict verdict,
                                                          std::optional<std::string> reason,
                                                          std::optional<std::string> containment_tag);

// One flow's record: the flow as its path relative to `root`, its status
// and degraded flag from the report, and its control when the spec
// declares one (verdict from the report).
report::FlowRecord flow_record_from_report(const Path& spec_path, const Path& root, const flow::FlowSpec* flow,
                                           const report::RunReport& report);

// Stamps a new run id and writes the record under `root`, keeping the ten
// most recent, the values of `secrets` (the run's set) masked. Prints
// "wrote run record -> {}" (and the pruning line) on standard error, or
// "warning: could not write run record under {}: {}"; never fails the
// command.
void write_run_record(const Path& root, std::vector<report::FlowRecord> flows, const trace::SecretSet& secrets);

}  // namespace vs::commands
