// The descriptions of the run-report records. Heavy: include only from .cpp
// files that read or write these records through the codec templates.
#pragma once

#include "codec/describe.h"
#include "evidence/describe_recording.h"
#include "report/report.h"

namespace vs::codec {

// The two arrays name the same statuses in the same order: the stored word at a position and the
// debug word there belong to one status. A new status needs an entry in both.
template <>
struct UnitEnum<report::StepStatus> {
  static constexpr std::string_view name = "StepStatus";
  static constexpr std::array<std::string_view, 4> names = {"passed", "failed", "skipped",
                                                            "errored"};
  static constexpr std::array<std::string_view, 4> debug_names = {"Passed", "Failed", "Skipped",
                                                                  "Errored"};
  static constexpr bool one_key = true;
};

// The step's cause is not described here, so it is lost when a result is written and read back,
// and StepResult::operator==, which compares the written text, does not see it.
template <>
struct Record<report::StepResult> {
  using T = report::StepResult;
  static constexpr std::string_view name = "StepResult";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("intent", &T::intent),
      field("status", &T::status),
      field("detail", &T::detail).opt(),
      field("started_ms", &T::started_ms).def(),
      field("duration_ms", &T::duration_ms),
      field("selector_tier", &T::selector_tier).opt(),
      field("degraded", &T::degraded).def().skip_false()};
};

template <>
struct Record<report::RunReport> {
  using T = report::RunReport;
  static constexpr std::string_view name = "RunReport";
  // RunReport::to_json_pretty_by_step finds the key steps by its literal text and writes that
  // array itself. Renamed only here, the report would print the list it has emptied for the
  // purpose.
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("trace_id", &T::trace_id),
      field("passed", &T::passed),
      field("degraded", &T::degraded).def().skip_false(),
      field("steps", &T::steps),
      field("duration_ms", &T::duration_ms),
      field("recording", &T::recording).opt()};
};

}  // namespace vs::codec
