// The descriptions of the recorder's result records: the authoring route,
// one step's authoring diagnostic and the recording summary. Heavy: include
// only from .cpp files that read or write these records.
#pragma once

#include <array>

#include "codec/describe.h"
#include "recorder/results.h"

namespace vs::codec {

template <>
struct UnitEnum<recorder::StepAuthoringRoute> {
  static constexpr std::string_view name = "StepAuthoringRoute";
  static constexpr std::array<std::string_view, 4> names = {"reused", "rules", "llm", "fallback"};
  static constexpr std::array<std::string_view, 4> debug_names = {"Reused", "Rules", "Llm",
                                                                  "Fallback"};
};

template <>
struct Record<recorder::StepAuthoringDiagnostic> {
  using T = recorder::StepAuthoringDiagnostic;
  static constexpr std::string_view name = "StepAuthoringDiagnostic";
  static constexpr auto fields =
      std::tuple{field("step", &T::step), field("intent", &T::intent),
                 field("route", &T::route), field("warning", &T::warning).opt()};
};

template <>
struct Record<recorder::RecordSummary> {
  using T = recorder::RecordSummary;
  static constexpr std::string_view name = "RecordSummary";
  static constexpr auto fields =
      std::tuple{field("trace_path", &T::trace_path), field("steps", &T::steps),
                 field("reused_steps", &T::reused_steps), field("routing", &T::routing)};
};

}  // namespace vs::codec
