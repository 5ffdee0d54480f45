// The control-coverage report of one run record, printed by `vornstead
// audit` as YAML or pretty JSON.
//
// Contract: plain values and pure functions, any thread. The report is
// built from a record already read; nothing here touches the file system.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/run_record.h"

namespace vs::report {

// One audited control: the flow's control record with the flow's name
// placed after the title. Every field but `flow` is a copy of the control
// record's.
struct AuditControl {
  std::string id;
  std::optional<std::string> title;
  // The flow's name as the run record holds it.
  std::string flow;
  ControlVerdict verdict = ControlVerdict::Pass;
  std::optional<std::string> reason;
  std::vector<std::string> lanes;
  std::optional<std::string> containment;
  Evidence evidence;
  std::vector<std::string> secrets_checked;
  std::vector<std::string> corpus;
  std::vector<std::string> excluded;

  static AuditControl of(std::string_view flow, const ControlRecord& control);
  bool operator==(const AuditControl&) const = default;
};

// Written with the keys suite, run, controls (always, [] when empty), each
// control with the keys of its control record and `flow` after `title`;
// absent and empty fields are left out as in the run record.
struct AuditReport {
  // The suite directory's name.
  std::string suite;
  // The run id of the audited record.
  std::string run;
  // One entry per flow of the record with a control, in flow order.
  std::vector<AuditControl> controls;

  static AuditReport of(std::string suite, const RunRecord& record);

  // Whether some control failed (a capability error does not count).
  bool failed() const;

  // Block YAML ending in a newline, no document marker.
  std::string to_yaml() const;
  // Pretty JSON with two-space indentation, no final newline.
  std::string to_json_pretty() const;

  bool operator==(const AuditReport&) const = default;
};

}  // namespace vs::report
