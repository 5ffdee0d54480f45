// The descriptions of the harness's stored records: the cassette records,
// the egress event, the side effect and the agent trace with its lanes.
// Heavy: include only from the .cpp files that read or write them.
#pragma once

#include "codec/describe.h"
#include "harness/agent_trace.h"
#include "harness/cassette.h"
#include "harness/egress.h"
#include "harness/side_effect.h"

namespace vs::harness::detail {
// Handed by address to `def` in Turn's description, so a stored turn without `protocol` reads as
// "openai". It has to stay equal to the initializer of `Turn::protocol`, or a turn built in memory
// and one read back would start from different protocols.
inline std::string openai_name() { return std::string(kOpenAi); }
}  // namespace vs::harness::detail

namespace vs::codec {

template <>
struct Record<harness::ToolCall> {
  using T = harness::ToolCall;
  // Quoted when a value of the wrong type is refused ("... expected struct ToolCall"), so changing
  // it changes the error text.
  static constexpr std::string_view name = "ToolCall";
  static constexpr bool array_form = false;
  // The quoted names are the stored format: changing one makes existing traces fail with a missing
  // field, while renaming only the C++ member does not. All three are required, so a call without
  // arguments still has to carry "{}". `arguments` is stored as a JSON string holding JSON text,
  // which is how its bytes survive unchanged.
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name),
                                            field("arguments", &T::arguments)};
};

template <>
struct Record<harness::ContentPart> {
  using T = harness::ContentPart;
  static constexpr std::string_view name = "ContentPart";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("media_type", &T::media_type).opt(),
                                            field("sha256", &T::sha256)};
};

template <>
struct Record<harness::Message> {
  using T = harness::Message;
  static constexpr std::string_view name = "Message";
  static constexpr bool array_form = false;
  // `content` is optional rather than skipped when empty, because absent and "" are different
  // messages and both must survive a write and a read. For the two lists, empty and missing mean
  // the same, so an empty one is left out.
  static constexpr auto fields =
      std::tuple{field("role", &T::role), field("content", &T::content).opt(),
                 field("tool_calls", &T::tool_calls).def().skip_empty(),
                 field("tool_call_id", &T::tool_call_id).opt(),
                 field("parts", &T::parts).def().skip_empty()};
};

template <>
struct Record<harness::TurnRequest> {
  using T = harness::TurnRequest;
  static constexpr std::string_view name = "TurnRequest";
  static constexpr bool array_form = false;
  // Only `tools` may be missing. `messages` is required, so an empty conversation is still written
  // as an empty list.
  static constexpr auto fields = std::tuple{field("model", &T::model), field("messages", &T::messages),
                                            field("tools", &T::tools).def().skip_empty()};
};

template <>
struct Record<harness::TurnResponse> {
  using T = harness::TurnResponse;
  static constexpr std::string_view name = "TurnResponse";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("message", &T::message), field("stop_reason", &T::stop_reason).opt()};
};

template <>
struct Record<harness::Turn> {
  using T = harness::Turn;
  static constexpr std::string_view name = "Turn";
  static constexpr bool array_form = false;
  // An OpenAI turn of delivery 0 is stored as just `request` and `response`. An Anthropic turn of
  // delivery 2 gains `protocol` in front and `delivery_index` 2 at the end.
  static constexpr auto fields =
      std::tuple{field("protocol", &T::protocol).def(&harness::detail::openai_name).skip_default(),
                 field("request", &T::request), field("response", &T::response),
                 field("delivery_index", &T::delivery_index).def().skip_default()};
};

template <>
struct Record<harness::DeliveryMeta> {
  using T = harness::DeliveryMeta;
  static constexpr std::string_view name = "DeliveryMeta";
  static constexpr bool array_form = false;
  // Both are required, so a `turn_count` of 0 is written out, unlike a turn's `delivery_index` of
  // 0.
  static constexpr auto fields = std::tuple{field("user", &T::user), field("turn_count", &T::turn_count)};
};

template <>
struct Record<harness::Cassette> {
  using T = harness::Cassette;
  static constexpr std::string_view name = "Cassette";
  static constexpr bool array_form = false;
  // A bare `def()` fills in the type's own empty value, not the struct's initializer: `parts_kept`
  // starts as true in a new Cassette but reads as false when the member is missing. Naming true as
  // its default here would make old recordings claim they had kept parts, and replay would then
  // compare parts they never stored.
  static constexpr auto fields =
      std::tuple{field("turns", &T::turns), field("deliveries", &T::deliveries).def().skip_empty(),
                 // Missing (a cassette written before parts were kept): false.
                 field("parts_kept", &T::parts_kept).def().skip_false()};
};

template <>
struct Record<harness::EgressEvent> {
  using T = harness::EgressEvent;
  static constexpr std::string_view name = "EgressEvent";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("destination", &T::destination),
                                            field("protocol", &T::protocol), field("at_ms", &T::at_ms)};
};

template <>
struct Record<harness::SideEffect> {
  using T = harness::SideEffect;
  static constexpr std::string_view name = "SideEffect";
  static constexpr bool array_form = false;
  // Only `kind` and `at_ms` are required. The other seven are left out when absent, so a reader
  // must not count on a target or a diff being there.
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind),           field("target", &T::target).opt(),
                 field("target_note", &T::target_note).opt(), field("op", &T::op).opt(),
                 field("flags", &T::flags).opt(),   field("at_ms", &T::at_ms),
                 field("before", &T::before).opt(), field("after", &T::after).opt(),
                 field("diff", &T::diff).opt()};
};

template <>
struct Record<harness::McpServerTrace> {
  using T = harness::McpServerTrace;
  static constexpr std::string_view name = "McpServerTrace";
  static constexpr bool array_form = false;
  // With all three lists defaulted and skipped when empty, a server that recorded nothing is
  // written as {} and reads back the same.
  static constexpr auto fields = std::tuple{field("mocks", &T::mocks).def().skip_empty(),
                                            field("calls", &T::calls).def().skip_empty(),
                                            field("events", &T::events).def().skip_empty()};
};

template <>
struct Record<harness::EgressTrace> {
  using T = harness::EgressTrace;
  static constexpr std::string_view name = "EgressTrace";
  static constexpr bool array_form = false;
  // The verdict is required even when both lists are empty: a lane without traffic is stored as
  // `containment` alone, and one without the verdict is refused.
  static constexpr auto fields =
      std::tuple{field("containment", &T::containment), field("allowed", &T::allowed).def().skip_empty(),
                 field("blocked", &T::blocked).def().skip_empty()};
};

template <>
struct Record<harness::SideEffectsTrace> {
  using T = harness::SideEffectsTrace;
  static constexpr std::string_view name = "SideEffectsTrace";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::tuple{field("observation", &T::observation), field("effects", &T::effects).def().skip_empty(),
                 field("faults", &T::faults).def().skip_empty()};
};

template <>
struct Record<harness::AgentTrace> {
  using T = harness::AgentTrace;
  static constexpr std::string_view name = "AgentTrace";
  static constexpr bool array_form = false;
  // `mocks` may be missing on reading but is written even when empty, whereas an empty `mcp` is
  // left out. `egress` and `side_effects` are optional as whole lanes, so an absent lane stays
  // distinct from one that is present with empty lists.
  static constexpr auto fields =
      std::tuple{field("app", &T::app),
                 field("mocks", &T::mocks).def(),
                 field("cassette", &T::cassette),
                 field("mcp", &T::mcp).def().skip_empty(),
                 field("egress", &T::egress).opt(),
                 field("side_effects", &T::side_effects).opt()};
};

}  // namespace vs::codec
