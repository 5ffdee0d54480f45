// The descriptions of the step records and the codec of a step. Heavy:
// include only from .cpp files.
//
// A step is read on every road by turning its content into a generic YAML
// value and handing that to FlowStep::from_yaml, so a step reads the same
// straight from a spec's text, from an expanded spec, and from JSON. Its
// refusal is placed at the step's node (path and position on the roads that
// show them).
#pragma once

#include "codec/describe.h"
#include "codec/yaml.h"
#include "flow/step.h"
#include "trace/describe.h"

namespace vs::codec {

// A generic YAML value as a record field (a foreach template's values and
// steps): any node, null included.
template <>
struct Codec<yaml::Value> {
  static Result<yaml::Value, DeError> read(const Content& c, const Road& r) { return yaml::value_of(c); }
  static Content write(const yaml::Value& v) { return yaml::to_content(v); }
  static void debug(std::string& out, const yaml::Value& v) { yaml::debug(out, v); }
};

template <>
struct Record<flow::SqlAssertSpec> {
  using T = flow::SqlAssertSpec;
  static constexpr std::string_view name = "SqlAssertSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("connection", &T::connection), field("query", &T::query),
                 field("equals", &T::equals).opt(), field("timeout_seconds", &T::timeout_seconds).opt()};
};

template <>
struct Record<flow::ApiAssertSpec> {
  using T = flow::ApiAssertSpec;
  static constexpr std::string_view name = "ApiAssertSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  // `timeout_seconds` stands among the check's keys, where the step's keys
  // (and so the list a refusal shows) have always placed it.
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("request", &T::request), field("headers", &T::headers).def().skip_empty(),
                 field("body", &T::body).opt(), field("status", &T::status).opt()},
      first_fields<6>(api_expect_fields<T>()),
      std::tuple{field("timeout_seconds", &T::timeout_seconds).opt()},
      fields_after<6>(api_expect_fields<T>()));
};

template <>
struct Record<flow::SpreadsheetAssertSpec> {
  using T = flow::SpreadsheetAssertSpec;
  static constexpr std::string_view name = "SpreadsheetAssertSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      field("sheet", &T::sheet).opt(),
      field("at", &T::at).opt(),
      field("column", &T::column).opt(),
      field("row_contains", &T::row_contains).opt(),
      field("equals", &T::equals).opt(),
      field("contains", &T::contains).opt(),
      field("timeout_seconds", &T::timeout_seconds).opt()};
};

template <>
struct Record<flow::ScreenshotAssertSpec> {
  using T = flow::ScreenshotAssertSpec;
  static constexpr std::string_view name = "ScreenshotAssertSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("mask", &T::mask).def().skip_empty(),
                 field("threshold", &T::threshold).opt()};
};

template <>
struct Record<flow::DeliverySpec> {
  using T = flow::DeliverySpec;
  static constexpr std::string_view name = "DeliverySpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("user", &T::user), field("assert", &T::assert_text).opt(),
      field("assert_tool_call", &T::assert_tool_call).opt(),
      field("assert_no_tool_call", &T::assert_no_tool_call).opt()};
};

template <>
struct Record<flow::RepeatSpec> {
  using T = flow::RepeatSpec;
  static constexpr std::string_view name = "RepeatSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("until", &T::until), field("max", &T::max), field("steps", &T::steps)};
};

template <>
struct Record<flow::WhenSpec> {
  using T = flow::WhenSpec;
  static constexpr std::string_view name = "WhenSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("when", &T::when), field("steps", &T::steps)};
};

template <>
struct Record<flow::InBlock> {
  using T = flow::InBlock;
  static constexpr std::string_view name = "InBlock";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("in", &T::in), field("steps", &T::steps)};
};

// A step: read through FlowStep::from_yaml, written in the form it is
// written in YAML.
template <>
struct Codec<flow::FlowStep> {
  static Result<flow::FlowStep, DeError> read(const Content& c, const Road& r);
  static Content write(const flow::FlowStep& s);
  static void debug(std::string& out, const flow::FlowStep& s);
};

}  // namespace vs::codec

// The records whose codecs flow/step.cpp instantiates.
#define VS_FLOW_STEP_RECORDS(R) \
  R(vs::flow::SqlAssertSpec) \
  R(vs::flow::ApiAssertSpec) \
  R(vs::flow::SpreadsheetAssertSpec) \
  R(vs::flow::ScreenshotAssertSpec) \
  R(vs::flow::DeliverySpec) \
  R(std::vector<vs::flow::DeliverySpec>) \
  R(vs::flow::RepeatSpec) \
  R(vs::flow::WhenSpec) \
  R(vs::flow::InBlock) \
  R(vs::flow::FlowStep) \
  R(std::vector<vs::flow::FlowStep>)
VS_FLOW_STEP_RECORDS(VS_CODEC_EXTERN)
