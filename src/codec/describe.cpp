/*
 * Holds the non-template half of the codecs: the debug text of generic JSON values, the reading
 * and writing of open JSON objects, and the lookup of enum variant names. The debug functions call
 * each other to walk nested values, appending to one string. The variant lookup yields an index,
 * which the enum codecs in the header turn into an enum value or use to pick a payload type.
 */
#include "codec/describe.h"

namespace vs::codec {

void debug_value(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Null: out += "Null"; return;
    case json::Value::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case json::Value::U64: out += "Number(" + std::to_string(v.as_u64()) + ")"; return;
    case json::Value::I64: out += "Number(" + std::to_string(v.as_i64()) + ")"; return;
    case json::Value::F64: out += "Number(" + format_f64_json(v.as_f64()) + ")"; return;
    case json::Value::String:
      out += "String(";
      out += debug_quote(v.as_string());
      out += ")";
      return;
    case json::Value::Array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_value(out, e);
      }
      out += "]";
      return;
    }
    case json::Value::Object:
      out += "Object ";
      debug_object(out, v.as_object());
      return;
  }
}

// Adds no `Object ` prefix, since open-object fields and collected extras print through here
// directly: {"a":[1,null]} gives `{"a": Array [Number(1), Null]}`.
void debug_object(std::string& out, const json::Object& o) {
  out += "{";
  bool first = true;
  for (const auto& [k, e] : o) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(k);
    out += ": ";
    debug_value(out, e);
  }
  out += "}";
}

Result<json::Value, DeError> Codec<json::Value>::read(const Content& c, const Road&) {
  return json::from_content(c);
}

Result<json::Object, DeError> Codec<json::Object>::read(const Content& c, const Road& r) {
  // Null is refused on every road, even an empty YAML value that a std::map field would read as
  // empty.
  if (c.kind != Content::Map) return err(invalid_type(c, r, "a map"));
  json::Object o;
  for (const auto& [k, v] : c.entries) o.insert_or_assign(k.s, json::from_content(v));
  return o;
}

Content Codec<json::Object>::write(const json::Object& o) {
  Content m = Content::map();
  m.entries.reserve(o.size());
  for (const auto& [k, v] : o) m.put(k, json::to_content(v));
  return m;
}

// The result is a position in `names`, so that array must keep the enum's declaration order.
Result<size_t, DeError> read_variant_name(const Content& c, const Road& r,
                                          std::span<const std::string_view> names, bool one_key,
                                          std::string_view expected) {
  auto lookup = [&](std::string_view s, const Content& at) -> Result<size_t, DeError> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return err(unknown_variant(s, names, mark_after(at, r)));
  };
  if (c.kind == Content::Str) return lookup(c.s, c);
  // On the direct YAML road a plain scalar names a variant by its text.
  if (r.kind == Road::YamlText && c.style == Content::Plain && c.kind != Content::Seq &&
      c.kind != Content::Map && c.kind != Content::Null)
    return lookup(c.s, c);
  // Without `one_key` a map falls through to the type error at the end, which names `expected`.
  if (c.kind == Content::Map && one_key) {
    if (c.entries.size() != 1)
      return err(invalid_value("map", "map with a single key", mark_after(c, r)));
    const auto& [k, v] = c.entries.front();
    auto key = detail::key_text(k, r);
    if (!key) return err(invalid_type(k, r, "variant identifier"));
    // The name is checked before the value, so {"bad": 5} reports an unknown variant, positioned
    // at the key, rather than a wrong value type.
    auto idx = lookup(*key, k);
    if (!idx.ok()) return idx;
    // Kept content also takes an empty map as the unit value.
    if (v.kind == Content::Null || (r.buffered && v.kind == Content::Map && v.entries.empty()))
      return idx;
    return err(invalid_type(v, r, "unit"));
  }
  return err(invalid_type(c, r, expected));
}

}  // namespace vs::codec
