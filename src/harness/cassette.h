// The cassette: the recorded model conversation of an agent flow, one Turn
// per model call the agent made through the model-API proxy, kept
// protocol-neutrally in the shape of a chat-completions conversation.
//
// Records are described once (cassette.cpp) and that description drives the
// JSON reader and both writers: members in declared order, optional members
// left out when absent, undeclared members ignored on reading, a repeated
// declared key refused ("duplicate field `x`"), a missing required one
// refused ("missing field `x`"), a wrong type refused with the record's name
// ("... expected struct Turn").
//
// Also here: matching a live call against the recorded turns (replay), the
// divergence texts, the argument diff of two tool calls, and the read-only
// views `tool_calls` and `reply`.
//
// Threads: plain values; every function is pure or changes only what it is
// handed (the consumed marks). The replay proxy owns its marks on its one
// serving thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "codec/json.h"

namespace vs::harness {

// The two wire protocols, by the names turns store.
inline constexpr std::string_view kOpenAi = "openai";
inline constexpr std::string_view kAnthropic = "anthropic";

struct ToolCall {
  std::string id;
  std::string name;
  // JSON text as recorded, byte for byte; "{}" for a call without arguments.
  std::string arguments;

  // The arguments parsed (nesting limit 128), or none when not valid JSON.
  std::optional<json::Value> arguments_json() const;
  bool operator==(const ToolCall&) const = default;
};

// A part of a message that is not text (a picture, a document, audio):
// what the model saw of it, never its data.
struct ContentPart {
  // "image", "document" or "audio".
  std::string kind;
  // The media type the agent named ("image/png"), when it named one.
  std::optional<std::string> media_type;
  // SHA-256 of the part's data (its bytes when sent as base64, else the
  // reference the agent sent: a URL or a file id), 64 lower-case hex digits.
  std::string sha256;
  bool operator==(const ContentPart&) const = default;
};

struct Message {
  std::string role;
  // Absent and empty differ: absent is left out, empty is written as "".
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  // The non-text parts of the message (a tool result's too), in order; left
  // out when there are none, so traces written before they were kept read
  // as messages without them.
  std::vector<ContentPart> parts = {};
  bool operator==(const Message&) const = default;
};

struct TurnRequest {
  std::string model;
  std::vector<Message> messages;
  // Names of the offered tools, in offered order.
  std::vector<std::string> tools;
  bool operator==(const TurnRequest&) const = default;
};

struct TurnResponse {
  Message message;
  std::optional<std::string> stop_reason;
  bool operator==(const TurnResponse&) const = default;
};

struct Turn {
  // "openai" (left out when written) or "anthropic".
  std::string protocol = std::string(kOpenAi);
  TurnRequest request;
  TurnResponse response;
  // The delivery during which the call was made (left out when 0).
  uint64_t delivery_index = 0;
  bool operator==(const Turn&) const = default;
};

struct DeliveryMeta {
  std::string user;
  uint64_t turn_count = 0;
  bool operator==(const DeliveryMeta&) const = default;
};

// Why a live call matches no recorded turn. Shown as "turn {index+1}: {detail}".
struct Divergence {
  uint64_t turn_index = 0;
  std::string detail;
  std::string text() const;
  bool operator==(const Divergence&) const = default;
};

// A recorded tool call with the index of the turn whose reply made it.
struct IndexedCall {
  uint64_t turn_index = 0;
  const ToolCall* call = nullptr;
};

// The turn that answers a live call.
struct Matched {
  uint64_t turn_index = 0;
  const TurnResponse* response = nullptr;  // owned by the cassette
};

struct Cassette {
  std::vector<Turn> turns;
  std::vector<DeliveryMeta> deliveries;
  // Whether the recording kept every non-text part of its requests, so
  // that a message without parts had none. Every cassette this program
  // makes does (written as "parts_kept": true); one read without the
  // member was written before parts were kept (read as false, and written
  // back without it).
  bool parts_kept = true;
  bool operator==(const Cassette&) const = default;

  // Finds the first unconsumed turn, from the first unconsumed one on, that
  // the live call matches, and marks it consumed. `marks` grows to the
  // number of turns and is never shrunk or cleared. A call that matches
  // nothing is reported against the first unconsumed turn. Non-text parts
  // are compared when the cassette kept them (`parts_kept`, or any of its
  // messages holds one); otherwise it was recorded before they were kept
  // and the live call's parts take no part, as before.
  Result<Matched, Divergence> match_turn(std::vector<bool>& marks, const TurnRequest& live,
                                         std::string_view protocol) const;
  // Every tool call of every reply, in cassette order.
  std::vector<IndexedCall> tool_calls() const;
  // The agent's final reply: the last assistant content of the primary
  // thread (turns grouped by system prompt; the biggest group, then the
  // heaviest, then the latest).
  std::optional<std::string> reply() const;
  // Indices of the turns `reply` reads.
  std::vector<size_t> primary_thread() const;
};

// The detail of why `live` does not match `recorded`, or none. The tool
// results that answer one assistant message (a run of "tool" messages) are
// paired by their tool-call id, not by their order.
std::optional<std::string> turn_divergence(const Turn& recorded, const TurnRequest& live,
                                           std::string_view protocol);
std::optional<std::string> message_divergence(const std::vector<Message>& recorded,
                                              const std::vector<Message>& live);
// Line feeds as spaces; more than 160 characters cut to 160 plus "...".
std::string abbreviate(std::string_view text);
// The recorded and the replayed text as a divergence shows them: each
// abbreviated; when the two share their first 160 characters, each from
// the first character that differs, after "...".
std::pair<std::string, std::string> excerpts(std::string_view recorded, std::string_view live);
// `request` as a cassette without non-text parts recorded it: no parts,
// and no Anthropic message that only they made.
TurnRequest without_parts(TurnRequest request, std::string_view protocol);

// One differing leaf of two tool calls' arguments.
struct ArgumentChange {
  std::string path;
  std::string recorded;
  std::string live;
  bool operator==(const ArgumentChange&) const = default;
};
// The changes from the recorded call's arguments to the live call's, sorted
// by path text (then recorded, then live). Text that is not JSON on either
// side gives the single change "arguments" unless both texts are equal.
std::vector<ArgumentChange> argument_changes(const ToolCall& recorded, const ToolCall& live);

// A JSON value as shown in messages: a string as its bare text, anything
// else as compact JSON (keys sorted).
std::string render(const json::Value& v);

// Compact and pretty JSON of a cassette; reading happens as part of the
// agent trace (agent_trace.h), or directly for tests and tools.
std::string to_json(const Cassette& c, json::Style style = json::Style::Compact);
Result<Cassette, std::string> cassette_from_json(std::string_view text);

}  // namespace vs::harness
