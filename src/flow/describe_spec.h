// The description of a flow spec. Heavy: include only from .cpp files that
// read or write a FlowSpec through the codec templates.
#pragma once

#include "evidence/describe_redaction.h"
#include "flow/describe_records.h"
#include "flow/describe_step.h"
#include "flow/spec.h"
#include "trace/describe_header.h"

namespace vs::codec {

// Nineteen keys; the order is that of the JSON form and of the list of
// expected keys in the undeclared-key message.
template <>
struct Record<flow::FlowSpec> {
  using T = flow::FlowSpec;
  static constexpr std::string_view name = "FlowSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("app", &T::app).def().skip_empty(),
      field("apps", &T::apps).def().skip_empty(),
      field("url", &T::url).opt(),
      field("connection", &T::connection).opt(),
      field("login", &T::login).opt(),
      field("window", &T::window).opt(),
      field("redact", &T::redact).def().skip_empty(),
      field("session", &T::session).opt(),
      field("skip_unless_env", &T::skip_unless_env).def().skip_empty(),
      field("mock", &T::mock).def().skip_empty(),
      field("browser", &T::browser).opt(),
      field("agent", &T::agent).opt(),
      field("tools", &T::tools).def().skip_empty(),
      field("mcp", &T::mcp).def().skip_empty(),
      field("strict", &T::strict).def().skip_false(),
      field("control", &T::control).opt(),
      field("steps", &T::steps),
      field("exports", &T::exports).def().skip_empty()};
};

}  // namespace vs::codec

// The records whose codecs flow/spec.cpp instantiates.
#define VS_FLOW_SPEC_RECORDS(R) \
  R(vs::flow::FlowSpec)
VS_FLOW_SPEC_RECORDS(VS_CODEC_EXTERN)
