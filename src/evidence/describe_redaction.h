// The descriptions of the redaction rule records. Heavy: include only from
// .cpp files that read or write rules through the codec templates (the
// flow spec's description includes it for its `redact:` list).
#pragma once

#include "codec/describe.h"
#include "evidence/redaction.h"

namespace vs::codec {

template <>
struct UnitEnum<evidence::RedactMode> {
  static constexpr std::string_view name = "RedactMode";
  static constexpr std::array<std::string_view, 1> names = {"mask"};
  static constexpr std::array<std::string_view, 1> debug_names = {"Mask"};
};

// A target is a map with exactly one key, the kind's name, whose value is
// the payload: text for `css` and `automation_id`, an array of exactly four
// integers (x, y: i32; width, height: u32) for `rect`.
template <>
struct Codec<evidence::RedactTarget> {
  using T = evidence::RedactTarget;
  using RectTuple = std::tuple<int32_t, int32_t, uint32_t, uint32_t>;
  static constexpr std::array<std::string_view, 3> names = {"css", "automation_id", "rect"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Css", "AutomationId", "Rect"};

  static Result<T, DeError> read(const Content& c, const Road& r) {
    if (c.kind == Content::Str ||
        (r.kind == Road::YamlText && c.style == Content::Plain && c.kind != Content::Seq &&
         c.kind != Content::Map && c.kind != Content::Null)) {
      // A bare name: every kind carries a payload.
      for (std::string_view n : names)
        if (n == c.s) return err(invalid_type_text("unit variant", "newtype variant", mark_after(c, r)));
      return err(unknown_variant(c.s, names, mark_after(c, r)));
    }
    if (c.kind != Content::Map) return err(invalid_type(c, r, "enum RedactTarget"));
    if (c.entries.size() != 1) return err(invalid_value("map", "map with a single key", mark_after(c, r)));
    const auto& [k, v] = c.entries.front();
    auto key = detail::key_text(k, r);
    if (!key) return err(invalid_type(k, r, "variant identifier"));
    size_t idx = names.size();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == *key) idx = i;
    if (idx == names.size()) return err(unknown_variant(*key, names, mark_after(k, r)));
    T out;
    out.kind = static_cast<T::Kind>(idx);
    std::optional<DeError> failure;
    if (out.kind == T::Kind::Rect) {
      auto t = Codec<RectTuple>::read(v, r);
      if (t.ok())
        out.rect = driver::Rect{std::get<0>(*t), std::get<1>(*t), std::get<2>(*t), std::get<3>(*t)};
      else
        failure = std::move(t).error();
    } else {
      auto s = Codec<std::string>::read(v, r);
      if (s.ok())
        out.text = std::move(s).value();
      else
        failure = std::move(s).error();
    }
    if (failure) {
      failure->prefix_key(*key);
      return err(std::move(*failure));
    }
    return out;
  }

  static Content write(const T& v) {
    Content m = Content::map();
    const std::string key(names[static_cast<size_t>(v.kind)]);
    if (v.kind == T::Kind::Rect)
      m.put(key, Codec<RectTuple>::write(RectTuple(v.rect.x, v.rect.y, v.rect.width, v.rect.height)));
    else
      m.put(key, Content::str(v.text));
    return m;
  }

  // Css("#card"), AutomationId("balance"), Rect(0, 0, 10, 10)
  static void debug(std::string& out, const T& v) {
    out += debug_names[static_cast<size_t>(v.kind)];
    if (v.kind == T::Kind::Rect) {
      Codec<RectTuple>::debug(out, RectTuple(v.rect.x, v.rect.y, v.rect.width, v.rect.height));
    } else {
      out += "(";
      out += debug_quote(v.text);
      out += ")";
    }
  }
};

template <>
struct Record<evidence::RedactionRule> {
  using T = evidence::RedactionRule;
  static constexpr std::string_view name = "RedactionRule";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("target", &T::target), field("mode", &T::mode)};
};

}  // namespace vs::codec

// The records whose codecs evidence/redaction.cpp instantiates.
#define VS_EVIDENCE_REDACTION_RECORDS(R) \
  R(vs::evidence::RedactionRule) \
  R(std::vector<vs::evidence::RedactionRule>)
VS_EVIDENCE_REDACTION_RECORDS(VS_CODEC_EXTERN)
