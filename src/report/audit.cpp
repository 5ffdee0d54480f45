/*
 * Turns the record of one run into an audit report of its controls and writes that as YAML or
 * JSON. The report is a flat list: each control the record yields becomes one entry that also
 * carries its flow. Verdicts and evidence are copied as recorded, not judged again. Both output
 * forms go through the field tables below, so a key changed there changes in both.
 */
#include "report/audit.h"

#include <algorithm>

#include "codec/yaml.h"
#include "report/describe_run_record.h"

namespace vs::codec {

template <>
struct Record<report::AuditControl> {
  using T = report::AuditControl;
  static constexpr std::string_view name = "AuditControl";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title).opt(),
      field("flow", &T::flow),
      field("verdict", &T::verdict),
      field("reason", &T::reason).opt(),
      field("lanes", &T::lanes).def().skip_empty(),
      field("containment", &T::containment).opt(),
      field("evidence", &T::evidence),
      field("secrets_checked", &T::secrets_checked).def().skip_empty(),
      field("corpus", &T::corpus).def().skip_empty(),
      field("excluded", &T::excluded).def().skip_empty()};
};

template <>
struct Record<report::AuditReport> {
  using T = report::AuditReport;
  static constexpr std::string_view name = "AuditReport";
  static constexpr auto fields =
      std::tuple{field("suite", &T::suite), field("run", &T::run), field("controls", &T::controls)};
};

}  // namespace vs::codec

// The instantiations must stay below the Record specializations, which have to be declared before
// their first use.
VS_CODEC_INSTANTIATE(vs::report::AuditControl);
VS_CODEC_INSTANTIATE(vs::report::AuditReport);

namespace vs::report {

// The values are given by position, so their order must match the members of AuditControl.
AuditControl AuditControl::of(std::string_view flow, const ControlRecord& c) {
  return AuditControl{c.id,       c.title,    std::string(flow), c.verdict,        c.reason, c.lanes,
                      c.containment, c.evidence, c.secrets_checked, c.corpus, c.excluded};
}

AuditReport AuditReport::of(std::string suite, const RunRecord& record) {
  AuditReport r;
  r.suite = std::move(suite);
  r.run = record.run_id;
  // Entries keep the order of the record's controls; each control pointer is dereferenced
  // unchecked and must not be null.
  for (const FlowControl& fc : record.controls()) r.controls.push_back(AuditControl::of(fc.flow, *fc.control));
  return r;
}

// Only a Fail verdict counts, so a report without controls has not failed.
bool AuditReport::failed() const {
  return std::any_of(controls.begin(), controls.end(),
                     [](const AuditControl& c) { return c.verdict == ControlVerdict::Fail; });
}

std::string AuditReport::to_yaml() const { return yaml::write(codec::write(*this)); }

std::string AuditReport::to_json_pretty() const { return codec::to_json(*this, json::Style::Pretty); }

}  // namespace vs::report
