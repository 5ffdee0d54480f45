/*
 * Converts between the JSON of two chat protocols, chat completions and Anthropic messages, and
 * one common form of messages, tool calls and content parts. Requests and upstream responses are
 * read into that form, with images, audio and documents reduced to digests. Replies are written
 * from it as a whole body or as an event stream, which response and stream_response then wrap in
 * HTTP headers. The mock and stream-option functions work earlier, editing a request's JSON in
 * place. No state is kept between calls, so output depends on the arguments alone.
 */
#include "harness/wire.h"

#include <initializer_list>

#include "base/base64.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/unicode.h"

namespace vs::harness {

namespace {


const json::Value* member(const json::Value& v, std::string_view key) { return v.get(key); }

// A missing member and one of another type both give nullopt: {"id": 7} reads the same as no id at
// all.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// Writes content, role and tool calls; the message's parts and tool_call_id do not go out.
json::Value message_object(const Message& m) {
  json::Value out = json::Value::object();
  // Absent content is written as null rather than left out, so a message of tool calls alone still
  // has the member.
  out["content"] = m.content ? json::Value(*m.content) : json::Value(nullptr);
  out["role"] = m.role;
  if (!m.tool_calls.empty()) {
    json::Array calls;
    for (const auto& c : m.tool_calls) {
      json::Value call = json::Value::object();
      // The arguments stay JSON text inside a string here, whereas messages_body writes them as a
      // JSON value.
      call["function"]["arguments"] = c.arguments;
      call["function"]["name"] = c.name;
      call["id"] = c.id;
      call["type"] = "function";
      calls.push_back(std::move(call));
    }
    out["tool_calls"] = json::Value(std::move(calls));
  }
  return out;
}

// The envelope shared by the chunks of completion_stream_body. Its creation time is fixed at 0, so
// equal arguments give equal bytes. finish_reason is null in all but the closing chunk.
json::Value chunk(json::Value delta, json::Value finish_reason, std::string_view id) {
  json::Value choice = json::Value::object();
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish_reason);
  choice["index"] = 0;
  json::Value out = json::Value::object();
  out["choices"] = json::Value(json::Array{std::move(choice)});
  out["created"] = 0;
  out["id"] = std::string(id);
  out["model"] = std::string(kReplyModel);
  out["object"] = "chat.completion.chunk";
  return out;
}

// A given stop reason goes out word for word, with no translation between the protocols'
// vocabularies. Without one it follows from the tool calls.
std::string stop_reason_of(const Message& m, const std::optional<std::string>& stop) {
  if (stop) return *stop;
  return m.tool_calls.empty() ? "end_turn" : "tool_use";
}

// Same rule as stop_reason_of, with the chat-completions words as fallback.
std::string finish_reason_of(const Message& m, const std::optional<std::string>& stop) {
  if (stop) return *stop;
  return m.tool_calls.empty() ? "stop" : "tool_calls";
}

// The token counts a reply carries: the recording keeps none, so zeros in
// every member the protocol requires.
json::Value zero_usage(std::initializer_list<std::string_view> members) {
  json::Value out = json::Value::object();
  for (std::string_view m : members) out[std::string(m)] = 0;
  return out;
}

// One server-sent event. The blank line ends it, so the data must stay on a single line, which
// compact JSON does because line breaks inside strings are escaped.
void frame(std::string& out, std::string_view event, const json::Value& data) {
  out += "event: ";
  out += event;
  out += "\ndata: ";
  out += json::write(data);
  out += "\n\n";
}

// The digest of data sent as base64: of its bytes, or of the text itself
// when it is not base64.
std::string base64_digest(std::string_view text) {
  auto bytes = base64_decode(text);
  return sha256_hex(bytes ? std::string_view(*bytes) : text);
}

// The digest of a part whose data is no text of its own (a content
// source, a missing member): of its compact JSON.
std::string value_digest(const json::Value* v) { return sha256_hex(v ? json::write(*v) : "null"); }

// A data: URL as a part: its media type (when it names one) and the digest
// of its data (base64 decoded); any other URL: no media type and the digest
// of the URL itself.
ContentPart url_part(std::string kind, std::string_view url) {
  ContentPart p{std::move(kind), std::nullopt, ""};
  const size_t comma = url.find(',');
  // substr clamps to the length, so a URL shorter than five characters just fails the comparison.
  // A data: URL without a comma has no data section and is digested whole.
  if (!ascii_iequal(url.substr(0, 5), "data:") || comma == std::string_view::npos) {
    p.sha256 = sha256_hex(url);
    return p;
  }
  // For "data:image/png;base64,AAAA" the comma is at 21, so meta is the 16 characters
  // "image/png;base64", media is "image/png" and the digest covers the three bytes decoded from
  // "AAAA".
  std::string_view meta = url.substr(5, comma - 5);
  const std::string_view data = url.substr(comma + 1);
  // The size test must come first: on a shorter meta the unsigned subtraction would wrap round and
  // substr would throw.
  const bool base64 = meta.size() >= 7 && ascii_iequal(meta.substr(meta.size() - 7), ";base64");
  // Without a semicolon find gives npos and the whole meta is the media type. For "data:,x" meta
  // is empty and the media type stays unset.
  const std::string_view media = meta.substr(0, meta.find(';'));
  if (!media.empty()) p.media_type = std::string(media);
  p.sha256 = base64 ? base64_digest(data) : sha256_hex(data);
  return p;
}

// A chat-completions content part that is not text: image_url, input_audio
// or file. None for text and for parts of other types.
std::optional<ContentPart> openai_part(const json::Value& part) {
  if (!part.is_object()) return std::nullopt;
  const auto type = string_member(part, "type");
  if (!type) return std::nullopt;
  if (*type == "image_url") {
    const json::Value* image = member(part, "image_url");
    // The image may be a bare URL string or an object with a "url" string. Anything else is still
    // reported as an image, with the digest of its JSON.
    if (image && image->is_string()) return url_part("image", image->as_string());
    if (auto url = image && image->is_object() ? string_member(*image, "url") : std::nullopt)
      return url_part("image", *url);
    return ContentPart{"image", std::nullopt, value_digest(image)};
  }
  if (*type == "input_audio") {
    const json::Value* audio = member(part, "input_audio");
    // Starts with the digest of the whole member, which stands unless a "data" string replaces it
    // below. A format of "wav" gives the media type "audio/wav".
    ContentPart p{"audio", std::nullopt, value_digest(audio)};
    if (!audio || !audio->is_object()) return p;
    if (auto format = string_member(*audio, "format")) p.media_type = "audio/" + *format;
    if (auto data = string_member(*audio, "data")) p.sha256 = base64_digest(*data);
    return p;
  }
  if (*type == "file") {
    const json::Value* file = member(part, "file");
    if (file && file->is_object()) {
      // Inline data wins over a file id when both are present. It may be a data: URL, which can
      // name a media type, or bare base64, which cannot.
      if (auto data = string_member(*file, "file_data")) {
        if (ascii_iequal(std::string_view(*data).substr(0, 5), "data:")) return url_part("document", *data);
        return ContentPart{"document", std::nullopt, base64_digest(*data)};
      }
      if (auto id = string_member(*file, "file_id")) return ContentPart{"document", std::nullopt, sha256_hex(*id)};
    }
    return ContentPart{"document", std::nullopt, value_digest(file)};
  }
  return std::nullopt;
}

// An Anthropic "image" or "document" block: the media type its source
// names and the digest of the source's data (base64 decoded), URL or file
// id, or of the whole source when it has none of them.
std::optional<ContentPart> anthropic_part(const json::Value& block, std::string_view type) {
  if (type != "image" && type != "document") return std::nullopt;
  ContentPart p{std::string(type), std::nullopt, ""};
  const json::Value* source = member(block, "source");
  if (!source || !source->is_object()) {
    p.sha256 = value_digest(source);
    return p;
  }
  p.media_type = string_member(*source, "media_type");
  // The first of data, url and file_id that is a string decides the digest. Data is decoded only
  // when the source's type is "base64"; a plain text source is hashed as it stands.
  if (auto data = string_member(*source, "data"))
    p.sha256 = string_member(*source, "type") == std::optional<std::string>("base64") ? base64_digest(*data)
                                                                                      : sha256_hex(*data);
  else if (auto url = string_member(*source, "url"))
    p.sha256 = sha256_hex(*url);
  else if (auto id = string_member(*source, "file_id"))
    p.sha256 = sha256_hex(*id);
  else
    p.sha256 = value_digest(source);
  return p;
}

// The non-text parts of an Anthropic block list (a tool result's content).
std::vector<ContentPart> anthropic_parts(const json::Array& blocks) {
  std::vector<ContentPart> out;
  for (const auto& b : blocks)
    if (auto type = b.is_object() ? string_member(b, "type") : std::nullopt)
      if (auto p = anthropic_part(b, *type)) out.push_back(std::move(*p));
  return out;
}

// The tool-call id -> tool-name map of a conversation and the rewrite of
// each result, in either form.
template <class CollectFn, class RewriteFn>
void rewrite_results(json::Value& body, const ToolMocks& mocks, CollectFn collect, RewriteFn rewrite) {
  // With no mocks the body is left untouched and the conversation is not walked at all.
  if (mocks.empty() || !body.is_object()) return;
  json::Value* messages = nullptr;
  // Looked up through the object itself because the rewrite needs a mutable pointer; member()
  // gives a const one.
  if (auto it = body.as_object().find("messages"); it != body.as_object().end()) messages = &it->second;
  if (!messages || !messages->is_array()) return;
  std::map<std::string, std::string> names;
  // Names are collected from the whole conversation before the first rewrite, so a result finds
  // its call wherever the call stands in the list.
  for (const auto& m : messages->as_array()) collect(m, names);
  // Goes from call id to tool name to mock. A miss at either step, or an id that is not a string,
  // gives nullopt and the callers leave that result as recorded.
  auto mock_text = [&](const json::Value& id) -> std::optional<std::string> {
    if (!id.is_string()) return std::nullopt;
    auto n = names.find(id.as_string());
    if (n == names.end()) return std::nullopt;
    auto mock = mocks.find(n->second);
    if (mock == mocks.end()) return std::nullopt;
    // The mock goes in as JSON text, so a mock that is a string keeps its quotes.
    return json::write(mock->second);
  };
  for (auto& m : messages->as_array()) rewrite(m, mock_text);
}

}  // namespace

// ------------------------------------------------------------------ reading

std::optional<ToolCall> parse_tool_call(const json::Value& v) {
  // A call without a function name is rejected, since nothing could be matched to it. A missing id
  // becomes "", and arguments that are missing or not a string become "{}".
  if (!v.is_object()) return std::nullopt;
  const json::Value* fn = member(v, "function");
  if (!fn) return std::nullopt;
  ToolCall c;
  c.id = string_member(v, "id").value_or("");
  if (!fn->is_object()) return std::nullopt;
  auto name = string_member(*fn, "name");
  if (!name) return std::nullopt;
  c.name = *name;
  c.arguments = string_member(*fn, "arguments").value_or("{}");
  return c;
}

// Joins the text parts with line breaks: parts "a" and "b" give "a\nb". A list without a text part
// gives nullopt, while one with a single empty text gives "".
std::optional<std::string> content_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (!v.is_array()) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& part : v.as_array()) {
    if (!part.is_object() || string_member(part, "type") != std::optional<std::string>("text")) continue;
    auto text = string_member(part, "text");
    if (!text) continue;
    // Whether out is set, not whether it is empty, marks the first part; so "" followed by "b"
    // gives "\nb".
    if (out)
      *out += '\n';
    else
      out.emplace();
    *out += *text;
  }
  return out;
}

// String content yields no parts; its text comes from content_text alone. Text parts in a list are
// skipped here, because openai_part returns none for them.
std::vector<ContentPart> content_parts(const json::Value& v) {
  std::vector<ContentPart> out;
  if (!v.is_array()) return out;
  for (const auto& part : v.as_array())
    if (auto p = openai_part(part)) out.push_back(std::move(*p));
  return out;
}

// Cannot fail: a value that is not an object gives a default message, and missing members give
// empty or absent fields.
Message parse_message(const json::Value& v) {
  Message m;
  if (!v.is_object()) return m;
  m.role = string_member(v, "role").value_or("");
  if (const json::Value* content = member(v, "content")) {
    m.content = content_text(*content);
    m.parts = content_parts(*content);
  }
  // A malformed call is dropped on its own; the valid ones around it keep their order.
  if (const json::Value* calls = member(v, "tool_calls"); calls && calls->is_array())
    for (const auto& c : calls->as_array())
      if (auto call = parse_tool_call(c)) m.tool_calls.push_back(std::move(*call));
  m.tool_call_id = string_member(v, "tool_call_id");
  return m;
}

// Differs from content_text in three ways: texts are joined with no separator, an element counts
// by having a "text" string whatever its type, and a list without text gives "" rather than
// nullopt.
std::optional<std::string> anthropic_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (!v.is_array()) return std::nullopt;
  std::string out;
  for (const auto& e : v.as_array())
    if (auto t = e.is_object() ? string_member(e, "text") : std::nullopt) out += *t;
  return out;
}

// Model and messages are required and checked in that order, so a body lacking both reports "no
// model". Tools are optional.
Result<TurnRequest, std::string> request_from_json(const json::Value& body) {
  TurnRequest r;
  auto model = string_member(body, "model");
  if (!model) return err(std::string("no model"));
  r.model = *model;
  const json::Value* messages = member(body, "messages");
  if (!messages || !messages->is_array()) return err(std::string("no messages"));
  // Each element gives exactly one message, even a malformed one, so positions match the request's
  // array.
  for (const auto& m : messages->as_array()) r.messages.push_back(parse_message(m));
  if (const json::Value* tools = member(body, "tools"); tools && tools->is_array())
    for (const auto& t : tools->as_array()) {
      // Tool names sit under "function" in this protocol. An entry without one is skipped and does
      // not fail the request.
      const json::Value* fn = t.is_object() ? member(t, "function") : nullptr;
      if (fn && fn->is_object())
        if (auto name = string_member(*fn, "name")) r.tools.push_back(*name);
    }
  return r;
}

namespace {

// The text and tool calls of an Anthropic block list; tool results and
// non-text parts too when `results` and `parts` are given.
void read_blocks(const json::Array& blocks, std::string& text, std::vector<ToolCall>& calls,
                 std::vector<Message>* results, std::vector<ContentPart>* parts) {
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    auto type = string_member(b, "type");
    if (!type) continue;
    // Images and documents are taken first. When parts is null they match none of the branches
    // below and are dropped, as is a block of an unlisted type.
    if (auto part = parts ? anthropic_part(b, *type) : std::nullopt) {
      parts->push_back(std::move(*part));
    } else if (*type == "text") {
      if (auto t = string_member(b, "text")) text += *t;
    } else if (*type == "tool_use") {
      ToolCall c;
      c.id = string_member(b, "id").value_or("");
      // A missing name becomes "" and the call is kept, whereas parse_tool_call drops such a call.
      c.name = string_member(b, "name").value_or("");
      const json::Value* input = member(b, "input");
      // The input arrives as a JSON value but ToolCall holds text, so it is serialised: an input
      // object with a = 1 becomes the string {"a":1}. A missing input becomes "{}".
      c.arguments = input ? json::write(*input) : "{}";
      calls.push_back(std::move(c));
    } else if (*type == "tool_result" && results) {
      Message m;
      m.role = "tool";
      const json::Value* content = member(b, "content");
      // The content always ends up set: "" when missing, a string as it stands, a list as its
      // joined text plus its image and document parts, and any other value as its JSON text.
      if (!content)
        m.content = "";
      else if (content->is_string())
        m.content = content->as_string();
      else if (content->is_array()) {
        m.content = anthropic_text(*content);
        m.parts = anthropic_parts(content->as_array());
      } else
        m.content = json::write(*content);
      m.tool_call_id = string_member(b, "tool_use_id");
      results->push_back(std::move(m));
    }
  }
}

}  // namespace

// Brings an Anthropic request into the shape request_from_json gives. The system prompt becomes a
// leading "system" message and each tool result a "tool" message of its own.
Result<TurnRequest, std::string> request_from_anthropic_json(const json::Value& body) {
  TurnRequest r;
  auto model = string_member(body, "model");
  if (!model) return err(std::string("no model"));
  r.model = *model;
  // A system list without text still adds a message, an empty one, because anthropic_text gives ""
  // for any list.
  if (const json::Value* system = member(body, "system"))
    if (auto text = anthropic_text(*system)) r.messages.push_back(Message{"system", *text, {}, {}});
  const json::Value* messages = member(body, "messages");
  if (!messages || !messages->is_array()) return err(std::string("no messages"));
  for (const auto& e : messages->as_array()) {
    const std::string role = e.is_object() ? string_member(e, "role").value_or("") : "";
    const json::Value* content = e.is_object() ? member(e, "content") : nullptr;
    // Entries whose content is missing, or neither string nor list, are skipped without an error,
    // so the message count can differ from the request's.
    if (!content) continue;
    if (content->is_string()) {
      r.messages.push_back(Message{role, content->as_string(), {}, {}});
      continue;
    }
    if (!content->is_array()) continue;
    std::string text;
    std::vector<ToolCall> calls;
    std::vector<Message> results;
    std::vector<ContentPart> parts;
    read_blocks(content->as_array(), text, calls, &results, &parts);
    // Results go ahead of the entry's own text, wherever they stood among its blocks. A user entry
    // with two results and the text "go" gives three messages: tool, tool, user.
    for (auto& m : results) r.messages.push_back(std::move(m));
    // An entry that held only tool results adds no further message. With calls or parts but no
    // text, the content is absent rather than empty.
    if (!text.empty() || !calls.empty() || !parts.empty())
      r.messages.push_back(Message{role, text.empty() ? std::nullopt : std::optional<std::string>(text),
                                   std::move(calls), {}, std::move(parts)});
  }
  if (const json::Value* tools = member(body, "tools"); tools && tools->is_array())
    for (const auto& t : tools->as_array())
      if (auto name = t.is_object() ? string_member(t, "name") : std::nullopt) r.tools.push_back(*name);
  return r;
}

// Any protocol other than kAnthropic is read as chat completions. Failures come back as error
// text, not as exceptions from this function's own checks.
Result<TurnResponse, std::string> response_from_upstream(std::string_view protocol, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return err(fmt("upstream returned non-JSON: {}", {parsed.error()}));
  const json::Value& v = *parsed;
  TurnResponse out;
  if (protocol == kAnthropic) {
    const json::Value* content = member(v, "content");
    if (!content || !content->is_array()) return err(std::string("anthropic response has no content array"));
    std::string text;
    // The null arguments turn off the collection of tool results and non-text parts; only text and
    // tool calls are taken from a response.
    read_blocks(content->as_array(), text, out.message.tool_calls, nullptr, nullptr);
    out.message.role = "assistant";
    // No text leaves the content absent, so a reply of tool calls alone differs from one with
    // empty text.
    if (!text.empty()) out.message.content = text;
    out.stop_reason = string_member(v, "stop_reason");
    return out;
  }
  const json::Value* choices = member(v, "choices");
  const json::Value* message = nullptr;
  // The list must be known to be non-empty before element 0 is touched. Further choices are
  // ignored.
  if (choices && choices->is_array() && !choices->as_array().empty())
    message = member(choices->as_array()[0], "message");
  if (!message) return err(std::string("upstream response has no choices[0].message"));
  out.message = parse_message(*message);
  // choices needs no new check: message is non-null only if the tests above passed.
  out.stop_reason = string_member(choices->as_array()[0], "finish_reason");
  return out;
}

// ------------------------------------------------------------ normalisation

void apply_mocks(json::Value& body, const ToolMocks& mocks) {
  // In this protocol calls sit in a message's "tool_calls" and results are separate messages of
  // role "tool". If call "c1" names "search" and "search" is mocked, the tool message whose
  // tool_call_id is "c1" gets the mock's text as content.
  rewrite_results(
      body, mocks,
      [](const json::Value& m, std::map<std::string, std::string>& names) {
        const json::Value* calls = m.is_object() ? member(m, "tool_calls") : nullptr;
        if (!calls || !calls->is_array()) return;
        for (const auto& c : calls->as_array()) {
          if (!c.is_object()) continue;
          auto id = string_member(c, "id");
          const json::Value* fn = member(c, "function");
          auto name = fn && fn->is_object() ? string_member(*fn, "name") : std::nullopt;
          // When an id occurs twice, the later name replaces the earlier one for all results
          // carrying that id.
          if (id && name) names[*id] = *name;
        }
      },
      [](json::Value& m, const auto& mock_text) {
        if (!m.is_object() || string_member(m, "role") != std::optional<std::string>("tool")) return;
        const json::Value* id = member(m, "tool_call_id");
        if (!id) return;
        // The whole content is replaced, including a list of parts; role and tool_call_id stay, so
        // the result still pairs with its call.
        if (auto text = mock_text(*id)) m["content"] = *text;
      });
}

void apply_anthropic_mocks(json::Value& body, const ToolMocks& mocks) {
  // Here calls and results are both blocks inside content lists, so the two passes look into each
  // message's list instead of at the message itself.
  rewrite_results(
      body, mocks,
      [](const json::Value& m, std::map<std::string, std::string>& names) {
        const json::Value* content = m.is_object() ? member(m, "content") : nullptr;
        if (!content || !content->is_array()) return;
        for (const auto& b : content->as_array()) {
          if (!b.is_object() || string_member(b, "type") != std::optional<std::string>("tool_use")) continue;
          auto id = string_member(b, "id");
          auto name = string_member(b, "name");
          if (id && name) names[*id] = *name;
        }
      },
      [](json::Value& m, const auto& mock_text) {
        if (!m.is_object()) return;
        // A mutable lookup, since the blocks are changed in place. Messages with string content
        // hold no result blocks and are left alone.
        auto it = m.as_object().find("content");
        if (it == m.as_object().end() || !it->second.is_array()) return;
        // One message can carry several results, and each is looked up by its own id. Only the
        // block's "content" changes.
        for (auto& b : it->second.as_array()) {
          if (!b.is_object() || string_member(b, "type") != std::optional<std::string>("tool_result")) continue;
          const json::Value* id = member(b, "tool_use_id");
          if (!id) continue;
          if (auto text = mock_text(*id)) b["content"] = *text;
        }
      });
}

// Reads the streaming wishes and removes them from the body, so a second call on the same body
// reports no streaming. Values that are not booleans count as false.
StreamAsk take_stream_options(json::Value& body) {
  StreamAsk ask;
  const json::Value* s = body.get("stream");
  ask.stream = s && s->is_bool() && s->as_bool();
  // include_usage is honoured only together with stream; on its own it reads as false.
  if (const json::Value* options = body.get("stream_options"); ask.stream && options && options->is_object()) {
    const json::Value* usage = options->get("include_usage");
    ask.include_usage = usage && usage->is_bool() && usage->as_bool();
  }
  // The erasing comes last because s and options point into the body; by now the flags are copied
  // into ask. Both members go whatever their values, so a streamed and a plain request leave the
  // same body.
  if (body.is_object()) {
    body.as_object().erase("stream");
    body.as_object().erase("stream_options");
  }
  return ask;
}

// Also removes "stream_options", although the usage wish is not returned.
bool take_stream_flag(json::Value& body) { return take_stream_options(body).stream; }

json::Value zero_completion_usage() { return zero_usage({"completion_tokens", "prompt_tokens", "total_tokens"}); }

// ------------------------------------------------------------------ replies

std::string reply_id(uint64_t n) {
  // Both 0 and 1 give the bare name; 2 is the first number to get a suffix, "-2".
  if (n <= 1) return std::string(kReplyModel);
  return fmt("{}-{}", {kReplyModel, std::to_string(n)});
}

// The message's own role is written, unlike messages_body, which sets "assistant" itself.
std::string completion_body(const Message& m, const std::optional<std::string>& stop_reason, std::string_view id) {
  json::Value choice = json::Value::object();
  choice["finish_reason"] = finish_reason_of(m, stop_reason);
  choice["index"] = 0;
  choice["message"] = message_object(m);
  json::Value out = json::Value::object();
  out["choices"] = json::Value(json::Array{std::move(choice)});
  out["created"] = 0;
  out["id"] = std::string(id);
  out["model"] = std::string(kReplyModel);
  out["object"] = "chat.completion";
  out["usage"] = zero_completion_usage();
  return json::write(out);
}

// Sends the role, then the content in one chunk, one chunk per tool call, an empty delta with the
// finish reason, the usage if given, and the end marker. Content "hi" with one call and usage
// makes five chunks before [DONE].
std::string completion_stream_body(const Message& m, const std::optional<std::string>& stop_reason,
                                   const std::optional<json::Value>& usage, std::string_view id) {
  std::string out;
  // Unlike frame, this writes no event line: chat-completions streams carry data lines alone.
  auto data = [&](const json::Value& v) {
    out += "data: ";
    out += json::write(v);
    out += "\n\n";
  };
  json::Value role = json::Value::object();
  role["role"] = m.role;
  data(chunk(std::move(role), nullptr, id));
  if (m.content && !m.content->empty()) {
    json::Value content = json::Value::object();
    content["content"] = *m.content;
    data(chunk(std::move(content), nullptr, id));
  }
  for (size_t i = 0; i < m.tool_calls.size(); ++i) {
    const ToolCall& c = m.tool_calls[i];
    json::Value call = json::Value::object();
    call["function"]["arguments"] = c.arguments;
    call["function"]["name"] = c.name;
    call["id"] = c.id;
    // The index tells the client which call a delta belongs to. The arguments are not split, so
    // each call is complete in one chunk.
    call["index"] = static_cast<uint64_t>(i);
    call["type"] = "function";
    json::Value delta = json::Value::object();
    delta["tool_calls"] = json::Value(json::Array{std::move(call)});
    data(chunk(std::move(delta), nullptr, id));
  }
  data(chunk(json::Value::object(), finish_reason_of(m, stop_reason), id));
  if (usage) {
    // The usage chunk reuses the common envelope, then replaces its one choice with an empty list,
    // since it belongs to no choice. It has to come before the end marker.
    json::Value last = chunk(json::Value::object(), nullptr, id);
    last["choices"] = json::Value(json::Array{});
    last["usage"] = *usage;
    data(last);
  }
  // The marker is not JSON, so it is appended directly; the lambda above would write it as a
  // quoted string.
  out += "data: [DONE]\n\n";
  return out;
}

std::string messages_body(const Message& m, const std::optional<std::string>& stop_reason, std::string_view id) {
  json::Array blocks;
  // Empty text makes no block, so a message with neither text nor calls gives an empty content
  // list.
  if (m.content && !m.content->empty()) {
    json::Value text = json::Value::object();
    text["text"] = *m.content;
    text["type"] = "text";
    blocks.push_back(std::move(text));
  }
  for (const auto& c : m.tool_calls) {
    json::Value use = json::Value::object();
    use["id"] = c.id;
    // The argument text is turned back into a JSON value. If that yields none, an empty object
    // stands in and the call still goes out.
    use["input"] = c.arguments_json().value_or(json::Value::object());
    use["name"] = c.name;
    use["type"] = "tool_use";
    blocks.push_back(std::move(use));
  }
  json::Value out = json::Value::object();
  out["content"] = json::Value(std::move(blocks));
  out["id"] = std::string(id);
  out["model"] = std::string(kReplyModel);
  out["role"] = "assistant";
  out["stop_reason"] = stop_reason_of(m, stop_reason);
  out["stop_sequence"] = nullptr;
  out["type"] = "message";
  out["usage"] = zero_usage({"input_tokens", "output_tokens"});
  return json::write(out);
}

// Emits message_start, then start, delta and stop for each block, then message_delta and
// message_stop. Text "hi" with one call makes nine events: one, twice three, and two.
std::string messages_stream_body(const Message& m, const std::optional<std::string>& stop_reason,
                                 std::string_view id) {
  std::string out;
  json::Value start = json::Value::object();
  // msg refers into start, so it is filled completely before start gains its next member; an
  // insertion in between might leave the reference dangling.
  json::Value& msg = start["message"];
  msg["content"] = json::Value::array();
  msg["id"] = std::string(id);
  msg["model"] = std::string(kReplyModel);
  msg["role"] = "assistant";
  // Null at this point; the actual reason follows in message_delta, after the blocks.
  msg["stop_reason"] = nullptr;
  msg["stop_sequence"] = nullptr;
  msg["type"] = "message";
  msg["usage"]["input_tokens"] = 0;
  msg["usage"]["output_tokens"] = 0;
  start["type"] = "message_start";
  frame(out, "message_start", start);

  // Numbers the blocks across text and calls alike: with text the first call is block 1, without
  // text it is block 0. It moves on only after the stop event, so a block's three events share one
  // index.
  uint64_t index = 0;
  auto block = [&](json::Value start_obj, json::Value delta) {
    json::Value s = json::Value::object();
    s["content_block"] = std::move(start_obj);
    s["index"] = index;
    s["type"] = "content_block_start";
    frame(out, "content_block_start", s);
    json::Value d = json::Value::object();
    d["delta"] = std::move(delta);
    d["index"] = index;
    d["type"] = "content_block_delta";
    frame(out, "content_block_delta", d);
    json::Value e = json::Value::object();
    e["index"] = index;
    e["type"] = "content_block_stop";
    frame(out, "content_block_stop", e);
    ++index;
  };
  if (m.content && !m.content->empty()) {
    json::Value s = json::Value::object();
    // The start event opens the block empty and the delta brings the whole text; a client that
    // joins the two gets the text once.
    s["text"] = "";
    s["type"] = "text";
    json::Value d = json::Value::object();
    d["text"] = *m.content;
    d["type"] = "text_delta";
    block(std::move(s), std::move(d));
  }
  for (const auto& c : m.tool_calls) {
    json::Value s = json::Value::object();
    s["id"] = c.id;
    s["input"] = json::Value::object();
    s["name"] = c.name;
    s["type"] = "tool_use";
    json::Value d = json::Value::object();
    // The argument text goes out unparsed, unlike in messages_body, because this delta carries
    // JSON as a string. The start event's input is just an empty object.
    d["partial_json"] = c.arguments;
    d["type"] = "input_json_delta";
    block(std::move(s), std::move(d));
  }
  json::Value delta = json::Value::object();
  delta["delta"]["stop_reason"] = stop_reason_of(m, stop_reason);
  delta["delta"]["stop_sequence"] = nullptr;
  delta["type"] = "message_delta";
  delta["usage"]["output_tokens"] = 0;
  frame(out, "message_delta", delta);
  json::Value stop = json::Value::object();
  stop["type"] = "message_stop";
  frame(out, "message_stop", stop);
  return out;
}

// An unlisted status gives an empty phrase, which is still a valid status line: response then
// writes "HTTP/1.1 299 " with its trailing space. The views point to string literals and do not
// expire.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// The last placeholder takes the whole retry header with its line end, or nothing. A line end kept
// in the format itself would leave a blank line there and end the headers early. The length counts
// bytes, not characters.
std::string response(uint16_t status, std::string_view body, Retry retry) {
  return fmt("HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n{}connection: close\r\n\r\n",
             {std::to_string(status), reason_phrase(status), std::to_string(body.size()),
              retry == Retry::Never ? "x-should-retry: false\r\n" : ""}) +
         std::string(body);
}

// The whole stream is built beforehand, so its length can be declared and no chunked encoding is
// needed. The status is fixed at 200.
std::string stream_response(std::string_view body) {
  return fmt("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: {}\r\nconnection: close\r\n\r\n",
             {std::to_string(body.size())}) +
         std::string(body);
}

// Only the frame is literal; write_string adds the quotes and escapes. Text "no model" with type
// "x" gives {"error":{"message":"no model","type":"x"}}.
std::string error_body(std::string_view text, std::string_view type) {
  std::string out = R"({"error":{"message":)";
  json::write_string(out, text);
  out += R"(,"type":)";
  json::write_string(out, type);
  out += "}}";
  return out;
}

}  // namespace vs::harness
