/*
 * Compares the controls of two run records by first flattening each record into a map from control
 * id to verdict, then walking both maps. The result carries its own copies of ids and verdicts, so
 * it does not depend on the records afterwards.
 */
#include "report/run_diff.h"

#include <algorithm>

#include "codec/yaml.h"
#include "report/describe_run_record.h"

VS_CODEC_INSTANTIATE(vs::report::ControlRef);
VS_CODEC_INSTANTIATE(vs::report::ControlChange);
VS_CODEC_INSTANTIATE(vs::report::RunDiff);

namespace vs::report {

std::map<std::string, ControlVerdict> control_map(const RunRecord& record) {
  std::map<std::string, ControlVerdict> out;
  // A later flow overwrites an earlier one: an id with Pass in the first flow and another verdict
  // in the second ends up with the second. A plain insert would keep the first.
  for (const FlowControl& fc : record.controls()) out.insert_or_assign(fc.control->id, fc.control->verdict);
  return out;
}

RunDiff RunDiff::between(const RunRecord& base, const RunRecord& head) {
  const auto old_map = control_map(base);
  const auto new_map = control_map(head);
  RunDiff d;
  d.base = base.run_id;
  d.head = head.run_id;
  for (const auto& [id, verdict] : new_map)
    if (!old_map.contains(id)) d.added.push_back(ControlRef{id, verdict});
  // With base {a, b} and head {b, c}, the loop above put c in `added`; this one puts a in
  // `removed`, and b in `changed` only if its verdict differs.
  for (const auto& [id, verdict] : old_map) {
    auto it = new_map.find(id);
    if (it == new_map.end())
      d.removed.push_back(ControlRef{id, verdict});
    else if (it->second != verdict)
      d.changed.push_back(ControlChange{id, verdict, it->second});
  }
  // std::map orders by std::string's comparison, which is byte order, so
  // the lists are already sorted by id.
  return d;
}

bool RunDiff::regressed() const {
  // A control that is gone counts as a regression whatever its old verdict was.
  if (!removed.empty()) return true;
  // Only the new verdict matters, so a change from one non-pass verdict to another also counts.
  return std::any_of(changed.begin(), changed.end(),
                     [](const ControlChange& c) { return c.new_verdict != ControlVerdict::Pass; });
}

std::string RunDiff::to_yaml() const { return yaml::write(codec::write(*this)); }

std::string RunDiff::to_json_pretty() const { return codec::to_json(*this, json::Style::Pretty); }

}  // namespace vs::report
