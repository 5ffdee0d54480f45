// The comparison of the controls of two run records, printed by `audit
// --since` as YAML or pretty JSON.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "report/run_record.h"

namespace vs::report {

// A control found in only one of the two records, with its verdict there.
struct ControlRef {
  std::string id;
  ControlVerdict verdict = ControlVerdict::Pass;
  bool operator==(const ControlRef&) const = default;
};

// A control in both records whose verdict differs. Written with the keys
// "id", "old", "new".
struct ControlChange {
  std::string id;
  // The verdict in the base record.
  ControlVerdict old_verdict = ControlVerdict::Pass;
  // The verdict in the head record.
  ControlVerdict new_verdict = ControlVerdict::Pass;
  bool operator==(const ControlChange&) const = default;
};

// The controls of a record by id (ascending byte order), each with the
// verdict of the last flow in the record that carries it.
std::map<std::string, ControlVerdict> control_map(const RunRecord& record);

// The comparison of a base record with a head record. Each list is in
// ascending byte order of the control id; a control with the same verdict
// in both records is in none of them.
struct RunDiff {
  // The run ids of the two records.
  std::string base;
  std::string head;
  // In the head only, with the head's verdict.
  std::vector<ControlRef> added;
  // In the base only, with the base's verdict.
  std::vector<ControlRef> removed;
  // In both, with different verdicts.
  std::vector<ControlChange> changed;

  static RunDiff between(const RunRecord& base, const RunRecord& head);

  // True when a control went missing or changed to a verdict other than
  // pass (the audit then exits with 1). Added controls never count.
  bool regressed() const;

  // Block YAML ending in a newline, keys base, head, added, removed, changed,
  // empty lists as []; no document marker.
  std::string to_yaml() const;
  // Pretty JSON with the same keys, no final newline.
  std::string to_json_pretty() const;

  bool operator==(const RunDiff&) const = default;
};

}  // namespace vs::report
