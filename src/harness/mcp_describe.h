// The descriptions of the MCP stand-ins' records: the call, the server
// event, the divergence, the plan file and the output file.
// Heavy: include only from the .cpp files that read or write them.
#pragma once

#include "codec/describe.h"
#include "harness/mcp_core.h"
#include "harness/mcp_stdio.h"

namespace vs::codec {

// `params` and `overlaps` may be missing from a text, as `overlaps` is in lanes recorded before it
// was kept; an empty `overlaps` is also left out when writing.
template <>
struct Record<harness::mcp::McpCall> {
  using T = harness::mcp::McpCall;
  static constexpr std::string_view name = "McpCall";
  static constexpr bool array_form = false;
  // The order of this tuple is the order of the members in the written JSON, so moving a field
  // changes the text of the records.
  static constexpr auto fields =
      std::tuple{field("method", &T::method), field("params", &T::params).def(), field("result", &T::result),
                 field("error", &T::error).opt(), field("overlaps", &T::overlaps).def().skip_empty()};
};

template <>
struct Record<harness::mcp::McpServerEvent> {
  using T = harness::mcp::McpServerEvent;
  static constexpr std::string_view name = "McpServerEvent";
  static constexpr bool array_form = false;
  // `during` is optional because 0 is a real call index: a lane recorded without it must read as
  // unset, not as during call 0.
  static constexpr auto fields =
      std::tuple{field("after", &T::after), field("method", &T::method), field("params", &T::params).def(),
                 field("id", &T::id).opt(), field("answer", &T::answer).opt(), field("during", &T::during).opt()};
};

template <>
struct Record<harness::mcp::McpDivergence> {
  using T = harness::mcp::McpDivergence;
  static constexpr std::string_view name = "McpDivergence";
  static constexpr bool array_form = false;
  // Neither field has a default, so an index of 0, which names the first recorded call, cannot
  // come from a missing member.
  static constexpr auto fields = std::tuple{field("index", &T::index), field("detail", &T::detail)};
};

template <>
struct Record<harness::mcp::McpPlan> {
  using T = harness::mcp::McpPlan;
  static constexpr std::string_view name = "McpPlan";
  static constexpr bool array_form = false;
  // `mode` is the one field here without a default.
  static constexpr auto fields =
      std::tuple{field("mode", &T::mode), field("command", &T::command).def(), field("mocks", &T::mocks).def(),
                 field("calls", &T::calls).def(), field("events", &T::events).def().skip_empty(),
                 field("secrets", &T::secrets).def().skip_empty()};
};

template <>
struct Record<harness::mcp::McpOut> {
  using T = harness::mcp::McpOut;
  static constexpr std::string_view name = "McpOut";
  static constexpr bool array_form = false;
  // Each field is defaulted or optional, so an output can carry only what there is to report, such
  // as an `error` alone.
  static constexpr auto fields =
      std::tuple{field("calls", &T::calls).def().skip_empty(), field("events", &T::events).def().skip_empty(),
                 field("error", &T::error).opt(), field("served", &T::served).opt(),
                 field("divergence", &T::divergence).opt()};
};

}  // namespace vs::codec
