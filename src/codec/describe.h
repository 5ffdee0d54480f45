// Record descriptions and the generic readers, writers and debug forms they
// drive. Include only from .cpp files that describe records: the templates
// here are heavy.
//
// A record is described once:
//
//   template <> struct Record<Guard> {
//     static constexpr std::string_view name = "Guard";
//     static constexpr Unknown unknown = Unknown::Ignore;
//     static constexpr bool array_form = true;
//     static constexpr auto fields = std::tuple{
//         field("id", &Guard::id), field("condition", &Guard::condition),
//         field("expect", &Guard::expect),
//         field("selectors", &Guard::selectors).def().skip_empty()};
//   };
//
// Field presence decides what a missing key means (Req: refused, Opt: absent,
// Def: the default, also for an element left off the array form); what null
// means is decided by the field's type (optional: absent, generic value: a
// value, lists, maps and texts: refused).
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/number.h"
#include "base/optional_box.h"
#include "base/unicode.h"
#include "codec/codec.h"
#include "codec/errors.h"
#include "codec/json.h"

namespace vs::codec {

template <class T, class = void>
struct Codec;

template <class T>
struct Record;
template <class E>
struct UnitEnum;
template <class V>
struct TaggedEnum;
template <class T>
struct AdjacentEnum;

template <class T>
concept Described = requires { Record<T>::fields; };
template <class T>
concept UnitEnumType = requires { UnitEnum<T>::names; };
template <class T>
concept TaggedEnumType = requires { TaggedEnum<T>::tags; };
template <class T>
concept AdjacentEnumType = requires { AdjacentEnum<T>::names; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<OptionalBox<T>> : std::true_type {};

// ------------------------------------------------------------------ leaves

template <>
struct Codec<bool> {
  static Result<bool, DeError> read(const Content& c, const Road& r) {
    if (c.kind == Content::Bool) return c.b;
    return err(invalid_type(c, r, "a boolean"));
  }
  static Content write(bool v) { return Content::boolean(v); }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class I>
struct IntName;
template <>
struct IntName<uint8_t> {
  static constexpr std::string_view name = "u8";
};
template <>
struct IntName<uint16_t> {
  static constexpr std::string_view name = "u16";
};
template <>
struct IntName<uint32_t> {
  static constexpr std::string_view name = "u32";
};
template <>
struct IntName<uint64_t> {
  static constexpr std::string_view name = "u64";
};
template <>
struct IntName<int32_t> {
  static constexpr std::string_view name = "i32";
};
template <>
struct IntName<int64_t> {
  static constexpr std::string_view name = "i64";
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view name = IntName<I>::name;
  static Result<I, DeError> read(const Content& c, const Road& r) {
    if (c.kind == Content::U64) {
      if (c.u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return err(invalid_value("integer `" + std::to_string(c.u) + "`", name, mark_after(c, r)));
      return static_cast<I>(c.u);
    }
    if (c.kind == Content::I64) {
      if constexpr (std::is_signed_v<I>) {
        if (c.i >= static_cast<int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(c.i);
      }
      return err(invalid_value("integer `" + std::to_string(c.i) + "`", name, mark_after(c, r)));
    }
    return err(invalid_type(c, r, name));
  }
  static Content write(I v) {
    if constexpr (std::is_signed_v<I>)
      return Content::i64(v);
    else
      return Content::u64(v);
  }
  static void debug(std::string& out, I v) { out += std::to_string(v); }
};

template <>
struct Codec<double> {
  static Result<double, DeError> read(const Content& c, const Road& r) {
    switch (c.kind) {
      case Content::U64: return static_cast<double>(c.u);
      case Content::I64: return static_cast<double>(c.i);
      case Content::F64: return c.f;
      default: return err(invalid_type(c, r, "f64"));
    }
  }
  // A number that is not finite is written as null.
  static Content write(double v) { return std::isfinite(v) ? Content::f64(v) : Content::null(); }
  static void debug(std::string& out, double v) { out += format_f64_debug(v); }
};

template <>
struct Codec<std::string> {
  static Result<std::string, DeError> read(const Content& c, const Road& r) {
    if (c.kind == Content::Str) return c.s;
    // On the direct YAML road a plain scalar is text as written, whatever it
    // would resolve to.
    if (r.kind == Road::YamlText && c.style == Content::Plain && c.kind != Content::Seq &&
        c.kind != Content::Map)
      return c.s;
    return err(invalid_type(c, r, "a string"));
  }
  static Content write(const std::string& v) { return Content::str(v); }
  static void debug(std::string& out, const std::string& v) { out += debug_quote(v); }
};

void debug_value(std::string& out, const json::Value& v);
void debug_object(std::string& out, const json::Object& o);

// Any JSON value; null is a value.
template <>
struct Codec<json::Value> {
  static Result<json::Value, DeError> read(const Content& c, const Road& r);
  static Content write(const json::Value& v) { return json::to_content(v); }
  static void debug(std::string& out, const json::Value& v) { debug_value(out, v); }
};

// An open JSON object: any members, keys sorted, the last repeat kept.
template <>
struct Codec<json::Object> {
  static Result<json::Object, DeError> read(const Content& c, const Road& r);
  static Content write(const json::Object& o);
  static void debug(std::string& out, const json::Object& o) { debug_object(out, o); }
};

// YAML reads an empty value as an empty list, map or record: on the direct
// road only an empty plain scalar (`key:` with nothing after it; `~` and the
// null words are refused there), on the generic road any null.
inline bool yaml_empty(const Content& c, const Road& r) {
  if (c.kind != Content::Null) return false;
  if (r.kind == Road::YamlValue) return true;
  return r.kind == Road::YamlText && c.style == Content::Plain && c.s.empty();
}

// std::optional and OptionalBox alike: null is empty.
template <class O>
struct OptionalCodec {
  using T = typename O::value_type;
  static Result<O, DeError> read(const Content& c, const Road& r) {
    if (c.kind == Content::Null) return O{};
    return O(VS_TRY(Codec<T>::read(c, r)));
  }
  static Content write(const O& v) { return v ? Codec<T>::write(*v) : Content::null(); }
  static void debug(std::string& out, const O& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *v);
    out += ")";
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<std::optional<T>> {};
template <class T>
struct Codec<OptionalBox<T>> : OptionalCodec<OptionalBox<T>> {};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>, DeError> read(const Content& c, const Road& r) {
    if (yaml_empty(c, r)) return std::vector<T>{};
    if (c.kind != Content::Seq) return err(invalid_type(c, r, "a sequence"));
    std::vector<T> out;
    out.reserve(c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      auto v = Codec<T>::read(c.items[i], r);
      if (!v.ok()) {
        DeError e = std::move(v).error();
        e.prefix_index(i);
        return err(std::move(e));
      }
      out.push_back(std::move(v).value());
    }
    return out;
  }
  static Content write(const std::vector<T>& v) {
    Content c = Content::seq();
    c.items.reserve(v.size());
    for (const auto& e : v) c.items.push_back(Codec<T>::write(e));
    return c;
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += "]";
  }
};

// A fixed-size tuple, read from an array of exactly its size.
template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  using Tup = std::tuple<Ts...>;
  static constexpr size_t N = sizeof...(Ts);
  static std::string expected() { return "a tuple of size " + std::to_string(N); }
  static Result<Tup, DeError> read(const Content& c, const Road& r) {
    if (c.kind != Content::Seq) return err(invalid_type(c, r, expected()));
    if (c.items.size() < N) return err(invalid_length(c.items.size(), expected(), mark_after(c, r)));
    Tup out;
    std::optional<DeError> failure;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (([&] {
         if (failure) return;
         auto v = Codec<std::tuple_element_t<I, Tup>>::read(c.items[I], r);
         if (!v.ok()) {
           failure = std::move(v).error();
           failure->prefix_index(I);
         } else {
           std::get<I>(out) = std::move(v).value();
         }
       }()),
       ...);
    }(std::index_sequence_for<Ts...>{});
    if (failure) return err(std::move(*failure));
    if (c.items.size() > N)
      return err(invalid_length(c.items.size(), "fewer elements in array", mark_after(c, r)));
    return out;
  }
  static Content write(const Tup& t) {
    Content c = Content::seq();
    std::apply([&](const auto&... e) { (c.items.push_back(Codec<std::decay_t<decltype(e)>>::write(e)), ...); }, t);
    return c;
  }
  static void debug(std::string& out, const Tup& t) {
    out += "(";
    bool first = true;
    std::apply(
        [&](const auto&... e) {
          ((out += first ? "" : ", ", first = false, Codec<std::decay_t<decltype(e)>>::debug(out, e)), ...);
        },
        t);
    out += ")";
  }
};

// A map keyed by text (headers, capture pairs, local storage, named
// surfaces): keys in ascending byte order, a repeated key keeps its last
// value. Written as an object in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static Result<M, DeError> read(const Content& c, const Road& r) {
    if (yaml_empty(c, r)) return M{};
    if (c.kind != Content::Map) return err(invalid_type(c, r, "a map"));
    M out;
    for (const auto& [k, v] : c.entries) {
      std::optional<std::string_view> key;
      if (k.kind == Content::Str)
        key = std::string_view(k.s);
      else if (r.kind == Road::YamlText && k.style == Content::Plain && k.kind != Content::Seq &&
               k.kind != Content::Map)
        key = std::string_view(k.s);
      if (!key) return err(invalid_type(k, r, "a string"));
      auto e = Codec<T>::read(v, r);
      if (!e.ok()) {
        DeError de = std::move(e).error();
        de.prefix_key(*key);
        return err(std::move(de));
      }
      out.insert_or_assign(std::string(*key), std::move(e).value());
    }
    return out;
  }
  static Content write(const M& m) {
    Content c = Content::map();
    c.entries.reserve(m.size());
    for (const auto& [k, v] : m) c.put(k, Codec<T>::write(v));
    return c;
  }
  static void debug(std::string& out, const M& m) {
    out += "{";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      out += debug_quote(k);
      out += ": ";
      Codec<T>::debug(out, v);
    }
    out += "}";
  }
};

// A pair, read and written as a two-element array (a tuple of size 2).
template <class A, class B>
struct Codec<std::pair<A, B>> {
  using P = std::pair<A, B>;
  using Tup = std::tuple<A, B>;
  static Result<P, DeError> read(const Content& c, const Road& r) {
    Tup t = VS_TRY(Codec<Tup>::read(c, r));
    return P(std::move(std::get<0>(t)), std::move(std::get<1>(t)));
  }
  static Content write(const P& p) { return Codec<Tup>::write(Tup(p.first, p.second)); }
  static void debug(std::string& out, const P& p) { Codec<Tup>::debug(out, Tup(p.first, p.second)); }
};

// ------------------------------------------------------------------ records

enum class Presence : uint8_t { Req, Opt, Def };
enum class WriteRule : uint8_t { Always, IfPresent, IfNonEmpty, IfTrue, IfNotDefault };
enum class Unknown : uint8_t { Ignore, Refuse, Collect };

template <class R, class T>
struct Field {
  using record_type = R;
  using value_type = T;
  std::string_view key;
  T R::*member;
  Presence presence = Presence::Req;
  WriteRule write = WriteRule::Always;
  std::string_view debug_name{};
  std::string_view alias{};
  T (*make_default)() = nullptr;

  // Missing: absent; null: absent; written only when present.
  constexpr Field opt() const {
    Field f = *this;
    f.presence = Presence::Opt;
    f.write = WriteRule::IfPresent;
    return f;
  }
  // Missing (also at the end of the array form): the default, T{} unless given.
  constexpr Field def(T (*d)() = nullptr) const {
    Field f = *this;
    f.presence = Presence::Def;
    f.make_default = d;
    return f;
  }
  constexpr Field skip_empty() const {
    Field f = *this;
    f.write = WriteRule::IfNonEmpty;
    return f;
  }
  constexpr Field skip_absent() const {
    Field f = *this;
    f.write = WriteRule::IfPresent;
    return f;
  }
  constexpr Field skip_false() const {
    Field f = *this;
    f.write = WriteRule::IfTrue;
    return f;
  }
  // Left out when equal to the field's default (with def(): its value);
  // numbers and texts only.
  constexpr Field skip_default() const {
    Field f = *this;
    f.write = WriteRule::IfNotDefault;
    return f;
  }
  constexpr Field debug(std::string_view n) const {
    Field f = *this;
    f.debug_name = n;
    return f;
  }
  constexpr Field also(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }

  bool matches(std::string_view k) const { return k == key || (!alias.empty() && k == alias); }
  T default_value() const { return make_default ? make_default() : T{}; }
  bool skipped(const T& v) const {
    switch (write) {
      case WriteRule::Always: return false;
      case WriteRule::IfPresent:
        if constexpr (is_optional<T>::value) return !v.has_value();
        return false;
      case WriteRule::IfNonEmpty:
        if constexpr (requires { v.empty(); }) return v.empty();
        return false;
      case WriteRule::IfTrue:
        if constexpr (std::is_same_v<T, bool>) return !v;
        return false;
      case WriteRule::IfNotDefault:
        if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) return v == default_value();
        return false;
    }
    return false;
  }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member};
}

// The first N fields of a description, and the fields after them: a record
// that takes its fields from a shared description may place its own among
// them.
template <size_t N, class Fields>
constexpr auto first_fields(const Fields& fields) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::make_tuple(std::get<I>(fields)...);
  }(std::make_index_sequence<N>{});
}
template <size_t N, class Fields>
constexpr auto fields_after(const Fields& fields) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::make_tuple(std::get<N + I>(fields)...);
  }(std::make_index_sequence<std::tuple_size_v<Fields> - N>{});
}

namespace detail {

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;
}

// Calls f(field) for the field at runtime index idx.
template <class T, class F>
void with_field(size_t idx, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I == idx ? (f(std::get<I>(Record<T>::fields)), 0) : 0), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

template <class T, class F>
void each_field(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, Record<T>::fields);
}

template <class T>
size_t find_field(std::string_view key) {
  size_t idx = field_count<T>();
  size_t i = 0;
  each_field<T>([&](const auto& f) {
    if (idx == field_count<T>() && f.matches(key)) idx = i;
    ++i;
  });
  return idx;
}

template <class T>
const std::vector<std::string_view>& field_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    each_field<T>([&](const auto& f) { k.push_back(f.key); });
    return k;
  }();
  return keys;
}

template <class T>
constexpr Unknown unknown_rule() {
  if constexpr (requires { Record<T>::unknown; })
    return Record<T>::unknown;
  else
    return Unknown::Ignore;
}

template <class T>
constexpr bool has_array_form() {
  if constexpr (requires { Record<T>::array_form; })
    return Record<T>::array_form && unknown_rule<T>() != Unknown::Collect;
  else
    return unknown_rule<T>() != Unknown::Collect;
}

// The key of a map entry as text: a string, or on the direct YAML road a
// plain scalar's text.
inline std::optional<std::string_view> key_text(const Content& k, const Road& r) {
  if (k.kind == Content::Str) return std::string_view(k.s);
  if (r.kind == Road::YamlText && k.style == Content::Plain && k.kind != Content::Seq &&
      k.kind != Content::Map)
    return std::string_view(k.s);
  return std::nullopt;
}

}  // namespace detail

// The generic record codec. Its functions, as those of the tagged and
// adjacent enum codecs below, are defined out of the class, so that they are
// not inline: a header that describes records declares them extern for its
// records (VS_CODEC_EXTERN), and a source that reads a record holding them
// then calls the one instantiation in the library that owns them instead of
// instantiating the whole tree of codecs below them again. (The kinds are
// told apart by enable_if rather than by constraints: clang 16 cannot match
// an out-of-class member to one of several constrained specializations.)
template <class T>
struct Codec<T, std::enable_if_t<Described<T>>> {
  static Result<T, DeError> read(const Content& c, const Road& r);
  static Content write(const T& v);
  static void debug(std::string& out, const T& v);
  // Reads the record from a map, passing over entries whose key is `skip`.
  static Result<T, DeError> read_map(const Content& c, const Road& r,
                                     std::optional<std::string_view> skip);
};

// Reads a record from a map. Entries whose key is `skip` (an internal tag)
// are passed over.
template <Described T>
Result<T, DeError> read_record_map(const Content& c, const Road& r,
                                   std::optional<std::string_view> skip = std::nullopt) {
  return Codec<T>::read_map(c, r, skip);
}

template <class T>
Result<T, DeError> Codec<T, std::enable_if_t<Described<T>>>::read_map(const Content& c, const Road& r,
                                                                      std::optional<std::string_view> skip) {
  constexpr size_t N = detail::field_count<T>();
  constexpr Unknown unknown = detail::unknown_rule<T>();
  T out{};
  std::array<bool, N> seen{};
  std::vector<std::pair<std::string_view, const Content*>> extras;
  for (const auto& entry : c.entries) {
    // Named references, not structured bindings: the lambda below uses
    // them, and clang before 16 cannot capture a binding.
    const Content& k = entry.first;
    const Content& v = entry.second;
    auto key = detail::key_text(k, r);
    if (!key) return err(invalid_type(k, r, "field identifier"));
    if (skip && *key == *skip) continue;
    size_t idx = detail::find_field<T>(*key);
    if (idx < N) {
      std::optional<DeError> failure;
      detail::with_field<T>(idx, [&](const auto& f) {
        if (seen[idx]) {
          failure = duplicate_field(f.key, mark_after(k, r));
          return;
        }
        seen[idx] = true;
        using FT = typename std::decay_t<decltype(f)>::value_type;
        auto fv = Codec<FT>::read(v, r);
        if (!fv.ok()) {
          failure = std::move(fv).error();
          failure->prefix_key(*key);
        } else {
          out.*(f.member) = std::move(fv).value();
        }
      });
      if (failure) return err(std::move(*failure));
      continue;
    }
    if constexpr (unknown == Unknown::Refuse) {
      return err(unknown_field(*key, detail::field_keys<T>(), mark_after(k, r)));
    } else if constexpr (unknown == Unknown::Collect) {
      extras.emplace_back(*key, &v);
    }
  }
  std::optional<DeError> failure;
  size_t i = 0;
  detail::each_field<T>([&](const auto& f) {
    size_t idx = i++;
    if (failure || seen[idx]) return;
    if (f.presence == Presence::Req)
      failure = missing_field(f.key, mark_after(c, r));
    else if (f.presence == Presence::Def)
      out.*(f.member) = f.default_value();
  });
  if (failure) return err(std::move(*failure));
  if constexpr (unknown == Unknown::Collect) {
    auto& extra = out.*(Record<T>::extra);
    for (const auto& [k, v] : extras) extra.insert_or_assign(std::string(k), json::from_content(*v));
  }
  return out;
}

// Reads a record from its array form: field i from element i.
template <class T>
Result<T, DeError> read_record_seq(const Content& c, const Road& r) {
  constexpr size_t N = detail::field_count<T>();
  T out{};
  const size_t n = c.items.size();
  std::optional<DeError> failure;
  size_t i = 0;
  detail::each_field<T>([&](const auto& f) {
    size_t idx = i++;
    if (failure) return;
    using FT = typename std::decay_t<decltype(f)>::value_type;
    if (idx < n) {
      auto fv = Codec<FT>::read(c.items[idx], r);
      if (!fv.ok()) {
        failure = std::move(fv).error();
        failure->prefix_index(idx);
      } else {
        out.*(f.member) = std::move(fv).value();
      }
    } else if (f.presence == Presence::Def) {
      out.*(f.member) = f.default_value();
    } else {
      failure = invalid_length(n, struct_with(Record<T>::name, N), mark_after(c, r));
    }
  });
  if (failure) return err(std::move(*failure));
  if (n > N) return err(invalid_length(n, "fewer elements in array", mark_after(c, r)));
  return out;
}

template <Described T>
Content write_record(const T& v) {
  return Codec<T>::write(v);
}

template <class T>
Content Codec<T, std::enable_if_t<Described<T>>>::write(const T& v) {
  Content m = Content::map();
  detail::each_field<T>([&](const auto& f) {
    using FT = typename std::decay_t<decltype(f)>::value_type;
    const FT& fv = v.*(f.member);
    if (!f.skipped(fv)) m.put(std::string(f.key), Codec<FT>::write(fv));
  });
  if constexpr (detail::unknown_rule<T>() == Unknown::Collect)
    for (const auto& [k, e] : v.*(Record<T>::extra)) m.put(k, json::to_content(e));
  return m;
}

template <class T>
void debug_record(std::string& out, const T& v, std::string_view name) {
  out += name;
  out += " { ";
  bool first = true;
  detail::each_field<T>([&](const auto& f) {
    using FT = typename std::decay_t<decltype(f)>::value_type;
    if (!first) out += ", ";
    first = false;
    out += f.debug_name.empty() ? f.key : f.debug_name;
    out += ": ";
    Codec<FT>::debug(out, v.*(f.member));
  });
  if constexpr (detail::unknown_rule<T>() == Unknown::Collect) {
    out += ", extra: ";
    debug_object(out, v.*(Record<T>::extra));
  }
  out += " }";
}

template <class T>
Result<T, DeError> Codec<T, std::enable_if_t<Described<T>>>::read(const Content& c, const Road& r) {
  // An empty YAML value reads as a record without keys.
  if (c.kind == Content::Map || yaml_empty(c, r)) return read_map(c, r, std::nullopt);
  if constexpr (detail::has_array_form<T>()) {
    if (c.kind == Content::Seq && r.array_forms()) return read_record_seq<T>(c, r);
  }
  return err(invalid_type(c, r, "struct " + std::string(Record<T>::name)));
}

template <class T>
void Codec<T, std::enable_if_t<Described<T>>>::debug(std::string& out, const T& v) {
  debug_record(out, v, Record<T>::name);
}

// ------------------------------------------------------------------ enums

// Reads the name of a variant: a string, or (where allowed) a map with one
// key naming it whose value is null (below kept params also an empty map).
Result<size_t, DeError> read_variant_name(const Content& c, const Road& r,
                                          std::span<const std::string_view> names, bool one_key,
                                          std::string_view expected);

// An enumeration without data, written as its name:
//   template <> struct UnitEnum<Adapter> {
//     static constexpr std::string_view name = "Adapter";
//     static constexpr std::array<std::string_view, 7> names = {"uia", ...};
//     static constexpr std::array<std::string_view, 7> debug_names = {"Uia", ...};
//     static constexpr bool one_key = true;  // also {"uia": null}
//   };
// The enum's values are 0..N-1 in declaration order.
template <UnitEnumType E>
struct Codec<E> {
  using D = UnitEnum<E>;
  static_assert(D::names.size() == D::debug_names.size(), "a unit enum's names and debug names pair up");
  static Result<E, DeError> read(const Content& c, const Road& r) {
    constexpr bool one_key = [] {
      if constexpr (requires { D::one_key; })
        return D::one_key;
      else
        return false;
    }();
    return static_cast<E>(VS_TRY(read_variant_name(c, r, D::names, one_key, one_key ? "string or map" : "a string")));
  }
  static Content write(E v) { return Content::str(std::string(D::names[static_cast<size_t>(v)])); }
  static void debug(std::string& out, E v) { out += D::debug_names[static_cast<size_t>(v)]; }
};

template <UnitEnumType E>
std::string_view name_of(E v) {
  return UnitEnum<E>::names[static_cast<size_t>(v)];
}
template <UnitEnumType E>
std::string_view debug_name_of(E v) {
  return UnitEnum<E>::debug_names[static_cast<size_t>(v)];
}

// An internally tagged enum: a std::variant of described records, told apart
// by a tag member that may stand anywhere in the object.
//   template <> struct TaggedEnum<Condition> {
//     static constexpr std::string_view name = "Condition";
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array<std::string_view, 5> tags = {...};
//   };
// The debug form of each variant is its record's debug form.
template <class V>
struct Codec<V, std::enable_if_t<TaggedEnumType<V>>> {
  using D = TaggedEnum<V>;
  static constexpr size_t N = std::variant_size_v<V>;

  static Result<V, DeError> read(const Content& c, const Road& r);
  static Content write(const V& v);
  static void debug(std::string& out, const V& v);

  template <size_t I>
  static Result<V, DeError> read_alt(const Content& c, const Road& r) {
    using A = std::variant_alternative_t<I, V>;
    return V(std::in_place_index<I>, VS_TRY(read_record_map<A>(c, r, D::tag)));
  }
};

template <class V>
Result<V, DeError> Codec<V, std::enable_if_t<TaggedEnumType<V>>>::read(const Content& c, const Road& r) {
  if (c.kind != Content::Map)
    return err(invalid_type(c, r, "internally tagged enum " + std::string(D::name)));
  const Content* tagv = nullptr;
  for (const auto& [k, v] : c.entries) {
    if (k.kind == Content::Str && k.s == D::tag) {
      if (tagv) return err(duplicate_field(D::tag, mark_after(k, r)));
      tagv = &v;
    }
  }
  if (!tagv) return err(missing_field(D::tag, mark_after(c, r)));
  size_t idx = N;
  if (tagv->kind == Content::Str) {
    for (size_t i = 0; i < N; ++i)
      if (D::tags[i] == tagv->s) idx = i;
    if (idx == N) return err(unknown_variant(tagv->s, D::tags, mark_after(*tagv, r)));
  } else if (tagv->kind == Content::U64 && r.kind == Road::TraceLine) {
    // On a trace line a tag may also be given as the variant's index.
    if (tagv->u >= N)
      return err(invalid_value("integer `" + std::to_string(tagv->u) + "`",
                               "variant index 0 <= i < " + std::to_string(N),
                               mark_after(*tagv, r)));
    idx = static_cast<size_t>(tagv->u);
  } else {
    return err(invalid_type(*tagv, r, "variant identifier"));
  }
  Road kept = r;
  kept.kept = true;
  Result<V, DeError> out = err(custom("unreachable"));
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I == idx ? (out = read_alt<I>(c, kept), 0) : 0), ...);
  }(std::make_index_sequence<N>{});
  if (!out.ok()) return err(at_end_of(std::move(out).error(), c, r));
  return out;
}

template <class V>
Content Codec<V, std::enable_if_t<TaggedEnumType<V>>>::write(const V& v) {
  Content m = Content::map();
  m.put(std::string(D::tag), Content::str(std::string(D::tags[v.index()])));
  std::visit(
      [&](const auto& a) {
        Content body = write_record(a);
        for (auto& e : body.entries) m.entries.push_back(std::move(e));
      },
      v);
  return m;
}

template <class V>
void Codec<V, std::enable_if_t<TaggedEnumType<V>>>::debug(std::string& out, const V& v) {
  std::visit([&](const auto& a) { Codec<std::decay_t<decltype(a)>>::debug(out, a); }, v);
}

template <TaggedEnumType V>
std::string_view tag_of(const V& v) {
  return TaggedEnum<V>::tags[v.index()];
}

// An adjacently tagged enum ({"type": name, "params": payload}). The
// description gives the names and the payload codecs:
//   static constexpr std::string_view name, tag, content;
//   static constexpr std::array<std::string_view, N> names, debug_names;
//   static size_t index(const T&);
//   static Result<T, DeError> read_payload(size_t idx, const Content&, const Road&);
//   static Content write_payload(const T&);
//   static void debug_payload(std::string&, const T&);
// and, for the text road to read the payload straight from the text:
//   template <class F> static decltype(auto) with_payload_type(size_t idx, F&& f);
//       (calls f with a null P* for the kind's payload type P)
//   template <class P> static T make(size_t idx, P&& payload);
template <class T>
struct Codec<T, std::enable_if_t<AdjacentEnumType<T>>> {
  using D = AdjacentEnum<T>;
  static_assert(D::names.size() == D::debug_names.size(), "an adjacent enum's names and debug names pair up");

  static std::string expected() { return "adjacently tagged enum " + std::string(D::name); }

  static Result<size_t, DeError> read_name(const Content& c, const Road& r) {
    return read_variant_name(c, r, D::names, true, "variant identifier");
  }

  static Result<T, DeError> read(const Content& c, const Road& r);
  static Content write(const T& v);
  static void debug(std::string& out, const T& v);
};

template <class T>
Result<T, DeError> Codec<T, std::enable_if_t<AdjacentEnumType<T>>>::read(const Content& c, const Road& r) {
  if (c.kind == Content::Seq && r.array_forms()) {
    if (c.items.size() < 2)
      return err(invalid_length(c.items.size(), expected(), mark_after(c, r)));
    const size_t idx = VS_TRY(read_name(c.items[0], r));
    auto v = D::read_payload(idx, c.items[1], r);
    if (!v.ok()) return v;
    if (c.items.size() > 2)
      return err(invalid_length(c.items.size(), "fewer elements in array", mark_after(c, r)));
    return v;
  }
  if (c.kind != Content::Map) return err(invalid_type(c, r, expected()));

  std::optional<size_t> idx;
  const Content* kept = nullptr;
  std::optional<T> value;
  for (const auto& [k, v] : c.entries) {
    if (k.kind != Content::Str) continue;
    if (k.s == D::tag) {
      if (idx) return err(duplicate_field(D::tag, mark_after(k, r)));
      idx = VS_TRY(read_name(v, r));
      if (kept) {
        // The payload came first and was kept unread: read it now.
        Road kr = r;
        kr.buffered = true;
        kr.kept = true;
        auto p = D::read_payload(*idx, *kept, kr);
        if (!p.ok()) return err(at_end_of(std::move(p).error(), *kept, r));
        value = std::move(p).value();
      }
    } else if (k.s == D::content) {
      if (kept || value) return err(duplicate_field(D::content, mark_after(k, r)));
      if (idx) {
        auto p = D::read_payload(*idx, v, r);
        if (!p.ok()) return p;
        value = std::move(p).value();
      } else {
        kept = &v;
      }
    }
  }
  if (!idx) return err(missing_field(D::tag, mark_after(c, r)));
  if (!value) return err(missing_field(D::content, mark_after(c, r)));
  return std::move(*value);
}

template <class T>
Content Codec<T, std::enable_if_t<AdjacentEnumType<T>>>::write(const T& v) {
  Content m = Content::map();
  m.put(std::string(D::tag), Content::str(std::string(D::names[D::index(v)])));
  m.put(std::string(D::content), D::write_payload(v));
  return m;
}

template <class T>
void Codec<T, std::enable_if_t<AdjacentEnumType<T>>>::debug(std::string& out, const T& v) {
  out += D::debug_names[D::index(v)];
  out += "(";
  D::debug_payload(out, v);
  out += ")";
}

// Tries each alternative in order on the same content; when none reads, the
// untagged error, with no detail and no position.
template <class V>
Result<V, DeError> read_untagged(std::string_view name, const Content& c, const Road& r) {
  Road kept = r;
  kept.kept = true;
  std::optional<V> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((out ? 0
          : ([&] {
              using A = std::variant_alternative_t<I, V>;
              auto a = Codec<A>::read(c, kept);
              if (a.ok()) out.emplace(std::in_place_index<I>, std::move(a).value());
            }(),
             0)),
     ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  if (!out) return err(no_variant_matched(name));
  return std::move(*out);
}

// ------------------------------------------------------------------ entry points

template <class T>
Result<T, DeError> read(const Content& c, const Road& road) {
  return Codec<T>::read(c, road);
}

template <class T>
Content write(const T& v) {
  return Codec<T>::write(v);
}

template <class T>
std::string debug(const T& v) {
  std::string out;
  Codec<T>::debug(out, v);
  return out;
}

}  // namespace vs::codec

// Declares that the library owning a record instantiates its codec and entry
// points (with VS_CODEC_DEFINE): a source that includes the description then
// calls that one instantiation rather than instantiating the record's whole
// tree of codecs again. A description header lists its records once, as
//   #define VS_X_RECORDS(R) R(vs::x::A) R(vs::x::B)
//   VS_X_RECORDS(VS_CODEC_EXTERN)
// and the owning source defines them with VS_X_RECORDS(VS_CODEC_DEFINE).
#define VS_CODEC_EXTERN(T)                                                                            \
  extern template struct ::vs::codec::Codec<T>;                                                       \
  extern template ::vs::Result<T, ::vs::codec::DeError> vs::codec::read<T>(const ::vs::codec::Content&, \
                                                                           const ::vs::codec::Road&);   \
  extern template ::vs::codec::Content vs::codec::write<T>(const T&);                                 \
  extern template std::string vs::codec::debug<T>(const T&);
#define VS_CODEC_DEFINE(T) VS_CODEC_INSTANTIATE(T);
