// Reading trace records on each road and writing them back, for tables of
// "input → canonical compact text, or the reader's error".
#pragma once

#include <string>
#include <string_view>

#include "codec/codec.h"
#include "codec/json.h"

namespace vs::trace_test {

// The record read from a trace line's buffered content and written back as
// compact text, or "error: " and the reader's message.
template <class T>
std::string on_line(std::string_view text) {
  auto c = json::parse_content(text);
  if (!c.ok()) return "parse: " + c.error();
  auto r = codec::read<T>(*c, codec::Road::trace_line());
  if (!r.ok()) return "error: " + r.error().render(codec::Road::trace_line());
  return codec::to_json(*r);
}

// The same from a generic JSON value (objects sorted, repeats collapsed).
template <class T>
std::string on_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return "parse: " + v.error();
  auto r = codec::from_value<T>(*v);
  if (!r.ok()) return "error: " + r.error().render(codec::Road::json_value());
  return codec::to_json(*r);
}

// The same from JSON text, errors with their position.
template <class T>
std::string on_text(std::string_view text) {
  auto r = codec::from_json_text<T>(text);
  if (!r.ok()) return "error: " + r.error();
  return codec::to_json(*r);
}

// The record read from a trace line and turned into a generic value, printed.
template <class T>
std::string as_value(std::string_view text) {
  auto c = json::parse_content(text);
  if (!c.ok()) return "parse: " + c.error();
  auto r = codec::read<T>(*c, codec::Road::trace_line());
  if (!r.ok()) return "error: " + r.error().msg;
  return json::write(codec::to_value(*r));
}

struct Case {
  std::string input;
  std::string expected;
};

// "{...}" with `inner` in place of the placeholder `@`.
inline std::string fill(std::string_view pattern, std::string_view inner) {
  std::string out(pattern);
  auto at = out.find('@');
  if (at != std::string::npos) out.replace(at, 1, inner);
  return out;
}

}  // namespace vs::trace_test
