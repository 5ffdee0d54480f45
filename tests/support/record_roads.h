// Reading a record on each road for tables of cases, written back as
// compact JSON: the JSON roads (a trace line's buffered content, a generic
// JSON value, JSON text) and the two YAML roads (straight from the text of
// flow specs and suite manifests, and from the generic value of an expanded
// spec). Header-only, for test folders that do not link the test support
// library.
#pragma once

#include <string>
#include <string_view>

#include "codec/codec.h"
#include "codec/json.h"
#include "codec/yaml.h"

namespace vs::test {

// ---- JSON roads: the canonical compact text, or "error: " and the reader's
// message ("parse: " when the text is not JSON).

// From a trace line's buffered content.
template <class T>
std::string on_line(std::string_view text) {
  auto c = json::parse_content(text);
  if (!c.ok()) return "parse: " + c.error();
  auto r = codec::read<T>(*c, codec::Road::trace_line());
  if (!r.ok()) return "error: " + r.error().render(codec::Road::trace_line());
  return codec::to_json(*r);
}

// From a generic JSON value (objects sorted, repeats collapsed).
template <class T>
std::string on_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return "parse: " + v.error();
  auto r = codec::from_value<T>(*v);
  if (!r.ok()) return "error: " + r.error().render(codec::Road::json_value());
  return codec::to_json(*r);
}

// From JSON text, errors with their position.
template <class T>
std::string on_text(std::string_view text) {
  auto r = codec::from_json_text<T>(text);
  if (!r.ok()) return "error: " + r.error();
  return codec::to_json(*r);
}

// Read from a trace line and turned into a generic value, printed.
template <class T>
std::string as_value(std::string_view text) {
  auto c = json::parse_content(text);
  if (!c.ok()) return "parse: " + c.error();
  auto r = codec::read<T>(*c, codec::Road::trace_line());
  if (!r.ok()) return "error: " + r.error().msg;
  return json::write(codec::to_value(*r));
}

// ---- YAML roads

// "= <compact JSON>" or "! <error as the road renders it>": with its path
// and position straight from the text, the bare message from a value.
// Text that is not YAML gives "syntax " and the composer's message.
template <class T>
std::string from_text(std::string_view text) {
  auto c = yaml::compose(text);
  if (!c.ok()) return "syntax " + c.error();
  const auto road = codec::Road::yaml_text();
  auto r = codec::read<T>(*c, road);
  if (!r.ok()) return "! " + r.error().render(road);
  return "= " + codec::to_json(*r);
}

// The same from the generic value of the text; text that is not YAML
// gives "value " and the parser's message.
template <class T>
std::string from_value(std::string_view text) {
  auto v = yaml::parse_value(text);
  if (!v.ok()) return "value " + v.error();
  const auto road = codec::Road::yaml_value();
  auto r = codec::read<T>(yaml::to_content(*v), road);
  if (!r.ok()) return "! " + r.error().render(road);
  return "= " + codec::to_json(*r);
}

}  // namespace vs::test
