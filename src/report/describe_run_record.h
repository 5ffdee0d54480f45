// The descriptions of the run-record and run-diff records. Heavy: include
// only from .cpp files that read or write these records.
#pragma once

#include "codec/describe.h"
#include "report/run_diff.h"
#include "report/run_record.h"

namespace vs::codec {

// Both arrays keep one order, so each stored word stands at the position of its debug word.
template <>
struct UnitEnum<report::FlowStatus> {
  static constexpr std::string_view name = "FlowStatus";
  static constexpr std::array<std::string_view, 3> names = {"pass", "fail", "degraded"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Pass", "Fail", "Degraded"};
};

// The stored word for a capability error is hyphenated while its debug name is not, so neither can
// be derived from the other by changing case.
template <>
struct UnitEnum<report::ControlVerdict> {
  static constexpr std::string_view name = "ControlVerdict";
  static constexpr std::array<std::string_view, 3> names = {"pass", "fail", "capability-error"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Pass", "Fail",
                                                                  "CapabilityError"};
};

template <>
struct Record<report::RunEnv> {
  using T = report::RunEnv;
  static constexpr std::string_view name = "RunEnv";
  static constexpr auto fields = std::tuple{field("os", &T::os)};
};

template <>
struct Record<report::Evidence> {
  using T = report::Evidence;
  static constexpr std::string_view name = "Evidence";
  // The trace has no optional or default mark, whereas blocked is left out when it is empty and so
  // needs its default for reading.
  static constexpr auto fields =
      std::tuple{field("trace", &T::trace), field("blocked", &T::blocked).def().skip_empty()};
};

template <>
struct Record<report::ControlRecord> {
  using T = report::ControlRecord;
  static constexpr std::string_view name = "ControlRecord";
  // Each def stands with a skip_empty: a list left out when empty must also be readable when its
  // key is absent. AuditControl copies these fields into the audit report, so a field added here
  // has to be added there as well.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title).opt(),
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
struct Record<report::FlowRecord> {
  using T = report::FlowRecord;
  static constexpr std::string_view name = "FlowRecord";
  // The degraded flag is separate from the status, which has a degraded value of its own. A flow
  // without a control leaves its key out and gets no entry in the audit report.
  static constexpr auto fields =
      std::tuple{field("flow", &T::flow), field("status", &T::status),
                 field("degraded", &T::degraded).def().skip_false(),
                 field("control", &T::control).opt()};
};

template <>
struct Record<report::RunRecord> {
  using T = report::RunRecord;
  static constexpr std::string_view name = "RunRecord";
  // No field is marked optional or defaulted, so a record with no flows still carries its flows
  // key with an empty list.
  static constexpr auto fields =
      std::tuple{field("run_id", &T::run_id), field("started_at", &T::started_at),
                 field("vornstead_version", &T::vornstead_version), field("env", &T::env),
                 field("flows", &T::flows)};
};

template <>
struct Record<report::ControlRef> {
  using T = report::ControlRef;
  static constexpr std::string_view name = "ControlRef";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("verdict", &T::verdict)};
};

template <>
struct Record<report::ControlChange> {
  using T = report::ControlChange;
  static constexpr std::string_view name = "ControlChange";
  // The members cannot be called by their keys, since new is a reserved word in C++. The keys and
  // the debug names both drop the suffix, which keeps the two forms alike.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("old", &T::old_verdict).debug("old"),
                 field("new", &T::new_verdict).debug("new")};
};

template <>
struct Record<report::RunDiff> {
  using T = report::RunDiff;
  static constexpr std::string_view name = "RunDiff";
  // Unlike the lists of a control record, these three carry no skip mark: a diff that found
  // nothing still shows added, removed and changed as empty lists.
  static constexpr auto fields =
      std::tuple{field("base", &T::base), field("head", &T::head), field("added", &T::added),
                 field("removed", &T::removed), field("changed", &T::changed)};
};

}  // namespace vs::codec
