/*
 * Builds decoding errors and their wording. The small builders compose a message from a
 * description of the value met and a list of the names expected, and custom() pairs it with an
 * optional mark. As an error travels outward, the prefix functions put each enclosing key or index
 * in front of its path, so they must be called from the innermost step to the outermost. render()
 * joins path, message and position last, because the road decides which of them are shown.
 */
#include "codec/errors.h"

#include <cmath>

#include "base/number.h"
#include "base/unicode.h"
#include "codec/json.h"

namespace vs::codec {

// Scans to the end without stopping at a hit, so a repeated key yields its last value. Keys that
// are not strings are passed over, and null means no match. The pointer aims into `entries` and is
// good only while that list stays unchanged.
const Content* Content::find(std::string_view key) const {
  const Content* hit = nullptr;
  for (const auto& [k, v] : entries)
    if (k.kind == Str && k.s == key) hit = &v;
  return hit;
}

// A dot goes only between two keys: "id" under "user" gives "user.id", while "[2]" under "steps"
// gives "steps[2]".
void DeError::prefix_key(std::string_view key) {
  if (path.empty())
    path = std::string(key);
  else if (path.front() == '[')
    path = std::string(key) + path;
  else
    path = std::string(key) + "." + path;
}

void DeError::prefix_index(size_t i) {
  // "[2]" before "[0]" or nothing; "[2]." before a key ("steps[2].target").
  std::string index = "[" + std::to_string(i) + "]";
  if (!path.empty() && path.front() != '[') index += ".";
  path = index + path;
}

std::string DeError::render(const Road& road) const {
  std::string out;
  // Only this road shows the path; on the others it is dropped from the text.
  if (road.kind == Road::YamlText && !path.empty()) {
    out += path;
    out += ": ";
  }
  out += msg;
  if (road.positions() && mark)
    out += " at line " + std::to_string(mark->line) + " column " + std::to_string(mark->col);
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  // Three names give "one of `a`, `b`, `c`". An empty list would leave the phrase hanging, so
  // unknown_field and unknown_variant test for that before calling.
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

namespace {

std::string yaml_float_text(const Content& c) {
  // The value in plain decimal (never an exponent), with ".0" when it has no
  // point: `1e3` shows as 1000.0, `2.50` as 2.5, `.inf` as inf. The same on
  // both YAML roads, since the generic value no longer has the raw text.
  std::string t = format_f64_display(c.f);
  // Without the finite test, an infinity would come out as "inf.0".
  if (std::isfinite(c.f) && t.find('.') == std::string::npos) t += ".0";
  return t;
}

}  // namespace

std::string unexpected(const Content& c, const Road& road) {
  switch (c.kind) {
    case Content::Null: return road.is_yaml() ? "unit value" : "null";
    case Content::Bool: return std::string("boolean `") + (c.b ? "true" : "false") + "`";
    case Content::U64: return "integer `" + std::to_string(c.u) + "`";
    case Content::I64: return "integer `" + std::to_string(c.i) + "`";
    case Content::F64:
      return "floating point `" + (road.is_yaml() ? yaml_float_text(c) : format_f64_json(c.f)) +
             "`";
    case Content::Str: {
      std::string out = "string ";
      out += debug_quote(c.s);
      return out;
    }
    case Content::Seq: return "sequence";
    case Content::Map: return "map";
  }
  return "value";
}

std::optional<Mark> mark_after(const Content& c, const Road& road) {
  // Content read on a kept road gets no mark here; at_end_of can supply one later.
  if (!road.positions() || road.kept || !c.has_marks) return std::nullopt;
  return c.end;
}

std::optional<Mark> mark_before(const Content& c, const Road& road) {
  if (!road.positions() || road.kept || !c.has_marks) return std::nullopt;
  return c.start;
}

DeError custom(std::string msg, std::optional<Mark> mark) { return DeError{std::move(msg), mark, {}}; }

DeError missing_field(std::string_view key, std::optional<Mark> mark) {
  return custom("missing field `" + std::string(key) + "`", mark);
}

DeError duplicate_field(std::string_view key, std::optional<Mark> mark) {
  return custom("duplicate field `" + std::string(key) + "`", mark);
}

DeError unknown_field(std::string_view key, std::span<const std::string_view> expected,
                      std::optional<Mark> mark) {
  std::string msg = "unknown field `" + std::string(key) + "`, ";
  msg += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return custom(std::move(msg), mark);
}

DeError unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                        std::optional<Mark> mark) {
  std::string msg = "unknown variant `" + std::string(name) + "`, ";
  msg += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return custom(std::move(msg), mark);
}

DeError invalid_type(const Content& c, const Road& road, std::string_view expected) {
  // On JSON roads a wrong sequence or map is reported at its start, but a wrong scalar at its end.
  // Other roads use the end for both.
  bool container = c.kind == Content::Seq || c.kind == Content::Map;
  return invalid_type_text(unexpected(c, road), expected,
                           container && road.is_json() ? mark_before(c, road) : mark_after(c, road));
}

DeError invalid_type_text(std::string_view unexp, std::string_view expected,
                          std::optional<Mark> mark) {
  return custom("invalid type: " + std::string(unexp) + ", expected " + std::string(expected), mark);
}

DeError invalid_value(std::string_view unexp, std::string_view expected, std::optional<Mark> mark) {
  return custom("invalid value: " + std::string(unexp) + ", expected " + std::string(expected), mark);
}

DeError invalid_length(size_t len, std::string_view expected, std::optional<Mark> mark) {
  return custom("invalid length " + std::to_string(len) + ", expected " + std::string(expected), mark);
}

std::string struct_with(std::string_view name, size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

DeError no_variant_matched(std::string_view enum_name) {
  DeError e = custom("data did not match any variant of untagged enum " + std::string(enum_name));
  // Tells at_end_of to leave this error without a position.
  e.unpositioned = true;
  return e;
}

DeError at_end_of(DeError e, const Content& kept, const Road& outer) {
  // Only fills a gap: a mark already set stays. When `outer` is itself kept the error passes
  // through unmarked, so a call further out can still place it.
  if (!e.mark && !e.unpositioned && outer.positions() && !outer.kept && kept.has_marks) e.mark = kept.end;
  return e;
}

}  // namespace vs::codec
