// The model wire protocols as the model-API proxy sees them: reading an
// OpenAI chat-completions or Anthropic messages request into a TurnRequest,
// reading an upstream's plain reply into a TurnResponse, rewriting tool
// results with tool mocks, and the four reply forms the proxy writes
// (chat completion, chunk stream, message, message event stream) with the
// HTTP framing of every answer.
//
// Every JSON object built here has its members in ascending byte order of
// the key and is written compactly; replies carry the model
// "vornstead-replay" and the id the proxy gives them (reply_id).
//
// Threads: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "harness/cassette.h"

namespace vs::harness {

// Tool name -> the value that stands in for that tool's result.
using ToolMocks = std::map<std::string, json::Value>;

// ---- requests and upstream replies

// Failures: "no model", "no messages".
Result<TurnRequest, std::string> request_from_json(const json::Value& body);
Result<TurnRequest, std::string> request_from_anthropic_json(const json::Value& body);
// One chat-completions message; never fails (irregular parts are skipped).
// Its content is the text of `content_text`, its parts `content_parts`.
Message parse_message(const json::Value& v);
// A chat-completions message's content: a string as it is; an array of
// parts as the texts of its "text" parts, in order, joined by a line break
// (none when it has no text part), so a prompt sent as parts matches,
// diverges and is scanned for secrets as one sent as a string; nothing for
// any other value.
std::optional<std::string> content_text(const json::Value& v);
// The non-text parts of a chat-completions content array, in order:
// image_url (kind "image"; a data: URL gives its media type and the digest
// of its decoded data, any other URL the digest of the URL), input_audio
// (kind "audio", media type "audio/{format}", digest of the decoded data)
// and file (kind "document"; file_data as a data: URL or base64, else the
// digest of the file_id). Anthropic requests keep their "image" and
// "document" blocks alike (source media type; digest of the decoded
// base64 data, of the text data, URL or file id), in a message's content
// and in a tool result's.
std::vector<ContentPart> content_parts(const json::Value& v);
std::optional<ToolCall> parse_tool_call(const json::Value& v);
// A string, or the concatenated "text" members of an array's objects.
std::optional<std::string> anthropic_text(const json::Value& v);
// A 2xx upstream body of `protocol`. Failures: "upstream returned non-JSON:
// {}", "upstream response has no choices[0].message", "anthropic response
// has no content array".
Result<TurnResponse, std::string> response_from_upstream(std::string_view protocol, std::string_view body);

// ---- normalisation

// Replaces the content of every tool result whose call names a mocked tool
// with the mock's compact JSON text, as a JSON string. Chat-completions form
// and messages form; nothing changes without mocks.
void apply_mocks(json::Value& body, const ToolMocks& mocks);
void apply_anthropic_mocks(json::Value& body, const ToolMocks& mocks);
// How the agent asked to be answered: "stream" the boolean true, and
// "stream_options" an object whose "include_usage" is the boolean true
// (read only for a streamed call).
struct StreamAsk {
  bool stream = false;
  bool include_usage = false;
};
// Reads the ask and removes "stream" and "stream_options" from an object,
// so neither reaches the upstream or the cassette.
StreamAsk take_stream_options(json::Value& body);
// take_stream_options(body).stream.
bool take_stream_flag(json::Value& body);

// ---- replies

// The model every reply names.
inline constexpr std::string_view kReplyModel = "vornstead-replay";
// The id of the n-th reply of one proxy run, counted from 1:
// "vornstead-replay", then "vornstead-replay-2", "vornstead-replay-3", ...
// Each reply has its own, since agents join the replies that share one.
std::string reply_id(uint64_t n);

// Every reply carries the members the protocol requires, so a client
// library reads it whole: chat completions (and each chunk) a "created" of
// 0, chat completions and messages a "usage" with zero counts (the
// recording keeps none). The stop reason is the recorded one ("length"
// stays "length", in streams too); without one it follows from the
// message: tool calls or a plain stop.
std::string completion_body(const Message& m, const std::optional<std::string>& stop_reason = std::nullopt,
                            std::string_view id = kReplyModel);
// With `usage` (an agent that asked for it with
// stream_options.include_usage), a last chunk before "[DONE]" carries it
// with an empty "choices", as the provider sends it.
std::string completion_stream_body(const Message& m, const std::optional<std::string>& stop_reason = std::nullopt,
                                   const std::optional<json::Value>& usage = std::nullopt,
                                   std::string_view id = kReplyModel);
// The usage a reply carries when the recording keeps none: zero counts.
json::Value zero_completion_usage();
std::string messages_body(const Message& m, const std::optional<std::string>& stop_reason,
                          std::string_view id = kReplyModel);
std::string messages_stream_body(const Message& m, const std::optional<std::string>& stop_reason,
                                 std::string_view id = kReplyModel);
// Whether a client library may send the call again. Never: the answer
// carries "x-should-retry: false", which the official OpenAI and Anthropic
// clients obey (they would otherwise retry a 409 twice, with back-off).
enum class Retry : uint8_t { Default, Never };
// "HTTP/1.1 {status} {phrase}" with content-type application/json, the
// body's byte length, "x-should-retry: false" for Retry::Never, and
// "connection: close".
std::string response(uint16_t status, std::string_view body, Retry retry = Retry::Default);
// The same for a complete event stream (text/event-stream, status 200).
std::string stream_response(std::string_view body);
// The standard reason phrase of a status ("" for one the standard lacks).
std::string_view reason_phrase(uint16_t status);
// {"error":{"message":text,"type":type}}.
inline constexpr std::string_view kDivergenceType = "vornstead_divergence";
std::string error_body(std::string_view text, std::string_view type = kDivergenceType);

}  // namespace vs::harness
