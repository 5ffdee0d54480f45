// Reading and writing records through their one description.
//
// Every record type has a description (codec/describe.h) that drives its
// readers on every road, its writers and its debug form. This header is the
// light interface; each record's .cpp includes codec/describe.h, describes
// the record and instantiates these functions with VS_CODEC_INSTANTIATE.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "codec/content.h"
#include "codec/json.h"

namespace vs::codec {

// Reads a record from content by the rules of `road`.
template <class T>
Result<T, DeError> read(const Content& c, const Road& road);
// The record as an ordered tree: declared field order, left-out fields
// omitted. The JSON writers, the generic value and the YAML writer take it.
template <class T>
Content write(const T& v);
// The one-line debug form used inside messages: `Name { field: value }`.
template <class T>
std::string debug(const T& v);

// Compact (or pretty) JSON text in declared order.
template <class T>
std::string to_json(const T& v, json::Style style = json::Style::Compact) {
  return json::write(write(v), style);
}
// The generic value: every object's keys in ascending byte order.
template <class T>
json::Value to_value(const T& v) {
  return json::from_content(write(v));
}
// Reads a record from a generic value (no positions).
template <class T>
Result<T, DeError> from_value(const json::Value& v) {
  return read<T>(json::to_content(v), Road::json_value());
}
// Parses JSON text and reads a record from it; errors are complete texts
// with positions ("missing field `a` at line 1 column 7").
template <class T>
Result<T, std::string> from_json_text(std::string_view text) {
  const Content c = VS_TRY(json::parse_content(text));
  const Road road = Road::json_text();
  return read<T>(c, road).map_err(DeError::rendered(road));
}

}  // namespace vs::codec

#define VS_CODEC_INSTANTIATE(T)                                                               \
  template struct ::vs::codec::Codec<T>;                                                      \
  template ::vs::Result<T, ::vs::codec::DeError> vs::codec::read<T>(const ::vs::codec::Content&, \
                                                                    const ::vs::codec::Road&);   \
  template ::vs::codec::Content vs::codec::write<T>(const T&);                                 \
  template std::string vs::codec::debug<T>(const T&)
