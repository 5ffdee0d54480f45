// Records straight from and to JSON text, by their one description: the
// fast road for trace lines (read_text over a json::Cursor) and the writer
// of a record's generic-value text (write_sorted_text). Heavy like
// codec/describe.h: include only from .cpp files that instantiate them.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "codec/describe.h"
#include "codec/json_cursor.h"

namespace vs::codec {

// ------------------------------------------------------------------ reading from JSON text

// The same descriptions read straight from JSON text through a json::Cursor,
// without building content first: the fast road for trace lines. It gives
// only yes or no. A yes carries exactly the value that reading the parsed
// content on the same road gives; a no says nothing, and the caller reads
// the parsed content to learn the error. So it may say no to anything
// uncommon: array forms, a tag that is not the first member, a payload
// before its tag, one-key enum objects. Values of codecs it does not know
// are taken as content and read by their codec.

// A record or enum whose Codec is a specialization of its own rather than
// the generic one for its kind specializes this to true_type: the text road
// then reads and writes it through its codec and content. No trace record
// has one.
template <class T>
struct has_own_codec : std::false_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class T>
struct is_text_map<std::map<std::string, T>> : std::true_type {};

template <class T>
bool read_text(json::Cursor& in, T& out, const Road& r);

namespace detail {

// Sees each member key of the record read at the top.
struct NoKeys {
  void operator()(std::string_view) const {}
};

// Reads the members of an object whose "{" (and, with `first` false, some
// members) were taken, into a record, by the rules of read_record_map.
template <class T, class Keys = NoKeys>
bool read_members_text(json::Cursor& in, T& out, const Road& r, bool first,
                       std::string_view skip = {}, Keys&& keys = Keys{}) {
  constexpr size_t N = field_count<T>();
  constexpr Unknown unknown = unknown_rule<T>();
  std::array<bool, N> seen{};
  bool more = false;
  std::string_view key;
  for (;;) {
    if (!in.next_member(more, first)) return false;
    if (!more) break;
    if (!in.key(key)) return false;
    keys(key);
    // A second tag is a repeat the content reader refuses.
    if (!skip.empty() && key == skip) return false;
    const size_t idx = find_field<T>(key);
    if (idx < N) {
      if (seen[idx]) return false;
      seen[idx] = true;
      bool ok = false;
      with_field<T>(idx, [&](const auto& f) {
        using FT = typename std::decay_t<decltype(f)>::value_type;
        ok = read_text<FT>(in, out.*(f.member), r);
      });
      if (!ok) return false;
      continue;
    }
    if constexpr (unknown == Unknown::Refuse) {
      return false;
    } else if constexpr (unknown == Unknown::Collect) {
      std::string name(key);
      json::Value v;
      if (!in.value(v)) return false;
      (out.*(Record<T>::extra)).insert_or_assign(std::move(name), std::move(v));
    } else {
      if (!in.skip()) return false;
    }
  }
  bool ok = true;
  size_t i = 0;
  each_field<T>([&](const auto& f) {
    const size_t idx = i++;
    if (!ok || seen[idx]) return;
    if (f.presence == Presence::Req)
      ok = false;
    else if (f.presence == Presence::Def)
      out.*(f.member) = f.default_value();
  });
  return ok;
}

}  // namespace detail

// A record from an object; `keys` sees every member key in order.
template <class T, class Keys = detail::NoKeys>
bool read_record_text(json::Cursor& in, T& out, const Road& r, Keys&& keys = Keys{}) {
  if (!in.enter_object()) return false;
  return detail::read_members_text(in, out, r, true, {}, keys);
}

template <class T>
bool read_text(json::Cursor& in, T& out, const Road& r) {
  if constexpr (has_own_codec<T>::value) {
    // A codec of its own: its value is read as content.
    Content c;
    if (!in.content(c)) return false;
    auto v = Codec<T>::read(c, r);
    if (!v.ok()) return false;
    out = std::move(v).value();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.boolean(out);
  } else if constexpr (std::is_integral_v<T>) {
    json::Number n;
    if (!in.number(n)) return false;
    if (n.kind == Content::U64) {
      if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(n.u);
      return true;
    }
    if constexpr (std::is_signed_v<T>) {
      if (n.kind == Content::I64 && n.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(n.i);
        return true;
      }
    }
    return false;
  } else if constexpr (std::is_same_v<T, double>) {
    json::Number n;
    if (!in.number(n)) return false;
    out = n.kind == Content::U64 ? static_cast<double>(n.u)
          : n.kind == Content::I64 ? static_cast<double>(n.i)
                                   : n.f;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return in.string(out);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return in.value(out);
  } else if constexpr (std::is_same_v<T, json::Object>) {
    if (in.peek() != '{') return false;
    json::Value v;
    if (!in.value(v)) return false;
    out = std::move(v.as_object());
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (in.peek() == 'n') {
      out.reset();
      return in.null();
    }
    out.emplace();
    return read_text(in, *out, r);
  } else if constexpr (is_vector<T>::value) {
    if (!in.enter_array()) return false;
    out.clear();
    // The items are gathered in a list this thread keeps for the item type
    // and moved into `out` at their exact count: a loaded trace holds many
    // short lists, and growing each by doubling would leave room to spare
    // in half of them. A list nested in an item of its own type, met while
    // the spare list is in use, grows in place.
    using E = typename T::value_type;
    static thread_local std::vector<E> spare;
    static thread_local bool spare_in_use = false;
    std::vector<E>& items = spare_in_use ? out : spare;
    const bool own = &items == &spare;
    if (own) spare_in_use = true;
    bool more = false, first = true, ok = true;
    for (;;) {
      if (!in.next_item(more, first)) {
        ok = false;
        break;
      }
      if (!more) break;
      items.emplace_back();
      if (!read_text(in, items.back(), r)) {
        ok = false;
        break;
      }
    }
    if (own) {
      if (ok) {
        out.reserve(items.size());
        std::move(items.begin(), items.end(), std::back_inserter(out));
      }
      items.clear();
      // A long list's room is not kept.
      if (items.capacity() > 64) std::vector<E>().swap(items);
      spare_in_use = false;
    }
    return ok;
  } else if constexpr (is_text_map<T>::value) {
    if (!in.enter_object()) return false;
    out.clear();
    bool more = false, first = true;
    std::string_view key;
    for (;;) {
      if (!in.next_member(more, first)) return false;
      if (!more) return true;
      if (!in.key(key)) return false;
      // A repeated key keeps its last value.
      auto& slot = out[std::string(key)];
      slot = typename T::mapped_type{};
      if (!read_text(in, slot, r)) return false;
    }
  } else if constexpr (Described<T>) {
    return read_record_text(in, out, r);
  } else if constexpr (UnitEnumType<T>) {
    // The name as a string (the one-key object form goes the long way).
    std::string name;
    if (in.peek() != '"' || !in.string(name)) return false;
    const auto& names = UnitEnum<T>::names;
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) {
        out = static_cast<T>(i);
        return true;
      }
    return false;
  } else if constexpr (TaggedEnumType<T>) {
    using D = TaggedEnum<T>;
    constexpr size_t N = std::variant_size_v<T>;
    // The common shape, the tag first, is read straight on; otherwise the
    // object is taken whole.
    json::Cursor start = in;
    std::string_view key;
    bool more = false, first = true;
    if (in.enter_object() && in.next_member(more, first) && more && in.key(key) && key == D::tag) {
      size_t idx = N;
      const char c = in.peek();
      if (c == '"') {
        std::string name;
        if (!in.string(name)) return false;
        for (size_t i = 0; i < N; ++i)
          if (D::tags[i] == name) idx = i;
      } else if (r.kind == Road::TraceLine && c >= '0' && c <= '9') {
        // On a trace line a tag may also be given as the variant's index.
        json::Number n;
        if (!in.number(n) || n.kind != Content::U64) return false;
        if (n.u < N) idx = static_cast<size_t>(n.u);
      }
      if (idx == N) return false;
      bool ok = false;
      [&]<size_t... I>(std::index_sequence<I...>) {
        ((I == idx ? (ok = [&] {
                        std::variant_alternative_t<I, T> alt{};
                        if (!detail::read_members_text(in, alt, r, false, D::tag)) return false;
                        out = T(std::in_place_index<I>, std::move(alt));
                        return true;
                      }(),
                      0)
                   : 0),
         ...);
      }(std::make_index_sequence<N>{});
      return ok;
    }
    in = start;
    Content c;
    if (!in.content(c)) return false;
    auto v = Codec<T>::read(c, r);
    if (!v.ok()) return false;
    out = std::move(v).value();
    return true;
  } else if constexpr (AdjacentEnumType<T>) {
    using D = AdjacentEnum<T>;
    // The common shape: an object whose tag comes before its payload.
    if (!in.enter_object()) return false;
    std::optional<size_t> idx;
    bool have_value = false;
    bool more = false, first = true;
    std::string_view key;
    for (;;) {
      if (!in.next_member(more, first)) return false;
      if (!more) break;
      if (!in.key(key)) return false;
      if (key == D::tag) {
        if (idx) return false;
        std::string name;
        if (in.peek() != '"' || !in.string(name)) return false;
        for (size_t i = 0; i < D::names.size(); ++i)
          if (D::names[i] == name) idx = i;
        if (!idx) return false;
      } else if (key == D::content) {
        if (!idx || have_value) return false;
        if constexpr (requires { D::with_payload_type(size_t{}, [](auto*) { return true; }); }) {
          // The payload's type is known from the tag: read straight on.
          const bool ok = D::with_payload_type(*idx, [&]<class P>(P*) {
            P payload{};
            if (!read_text(in, payload, r)) return false;
            out = D::make(*idx, std::move(payload));
            return true;
          });
          if (!ok) return false;
        } else {
          Content payload;
          if (!in.content(payload)) return false;
          auto v = D::read_payload(*idx, payload, r);
          if (!v.ok()) return false;
          out = std::move(v).value();
        }
        have_value = true;
      } else if (!in.skip()) {
        return false;
      }
    }
    return idx && have_value;
  } else {
    // Any other codec: its value is read as content.
    Content c;
    if (!in.content(c)) return false;
    auto v = Codec<T>::read(c, r);
    if (!v.ok()) return false;
    out = std::move(v).value();
    return true;
  }
}

// ------------------------------------------------------------------ writing in key order

// Appends the compact JSON of a value as its generic value would write it
// (json::write(to_value(v))): every object's members in ascending byte
// order of their keys, a key given twice written once with its later value.
// It follows the same descriptions as write() without building content;
// codecs of their own are written through their content.
template <class T>
void write_sorted_text(std::string& out, const T& v);

namespace detail {

// The indexes of a record's fields in ascending byte order of their keys.
template <class T>
const std::array<size_t, field_count<T>()>& fields_in_key_order() {
  static const auto order = [] {
    std::array<size_t, field_count<T>()> o{};
    std::array<std::string_view, field_count<T>()> keys{};
    size_t i = 0;
    each_field<T>([&](const auto& f) { keys[i++] = f.key; });
    for (size_t k = 0; k < o.size(); ++k) o[k] = k;
    std::stable_sort(o.begin(), o.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    return o;
  }();
  return order;
}

// Each field's member text as the writer puts it before the value: the key
// as a JSON string and the colon ("\"id\":").
template <class T>
const std::array<std::string, field_count<T>()>& field_member_texts() {
  static const auto texts = [] {
    std::array<std::string, field_count<T>()> t{};
    size_t i = 0;
    each_field<T>([&](const auto& f) {
      json::write_string(t[i], f.key);
      t[i++].push_back(':');
    });
    return t;
  }();
  return texts;
}

template <class T>
std::string_view field_key(size_t idx) {
  std::string_view key;
  with_field<T>(idx, [&](const auto& f) { key = f.key; });
  return key;
}

// Writes the members of a record, merged in key order with a leading
// member `lead` (an internal tag; none when its key is empty) and the
// record's collected extras. Of equal keys the one the content writer puts
// later wins: the record's field over the tag, an extra over both.
template <class T>
void write_members_sorted(std::string& out, const T& v, bool& first, std::string_view lead_key = {},
                          std::string_view lead_value = {}) {
  const auto& order = fields_in_key_order<T>();
  const auto& member_texts = field_member_texts<T>();
  const json::Object* extras = nullptr;
  if constexpr (unknown_rule<T>() == Unknown::Collect) extras = &(v.*(Record<T>::extra));
  auto extra = extras ? extras->begin() : json::Object::const_iterator{};
  auto extras_end = extras ? extras->end() : json::Object::const_iterator{};
  bool lead_done = lead_key.empty();
  auto member = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.push_back(':');
  };
  // Writes what sorts before `key` (everything, with `all`) among the lead
  // and the extras.
  auto flush_before = [&](std::string_view key, bool all) {
    for (;;) {
      const bool have_extra = extras && extra != extras_end;
      if (!lead_done && have_extra && lead_key == extra->first) {
        lead_done = true;  // the extra wins
        continue;
      }
      const bool lead_ok = !lead_done && (all || lead_key < key);
      const bool extra_ok = have_extra && (all || std::string_view(extra->first) < key);
      if (lead_ok && (!extra_ok || lead_key < std::string_view(extra->first))) {
        lead_done = true;
        member(lead_key);
        json::write_string(out, lead_value);
        continue;
      }
      if (extra_ok) {
        member(extra->first);
        json::write_to(out, extra->second);
        ++extra;
        continue;
      }
      return;
    }
  };
  for (size_t idx : order) {
    with_field<T>(idx, [&](const auto& f) {
      using FT = typename std::decay_t<decltype(f)>::value_type;
      const FT& fv = v.*(f.member);
      if (f.skipped(fv)) return;
      flush_before(f.key, false);
      if (!lead_done && lead_key == f.key) lead_done = true;
      if (extras && extra != extras_end && extra->first == f.key) return;  // the extra wins
      if (!first) out.push_back(',');
      first = false;
      out.append(member_texts[idx]);
      write_sorted_text(out, fv);
    });
  }
  flush_before({}, true);
}

}  // namespace detail

template <class T>
void write_sorted_text(std::string& out, const T& v) {
  if constexpr (has_own_codec<T>::value) {
    json::write_sorted(out, Codec<T>::write(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    // A number that is not finite is written as null.
    out += std::isfinite(v) ? format_f64_json(v) : std::string("null");
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::write_string(out, v);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    json::write_to(out, v);
  } else if constexpr (std::is_same_v<T, json::Object>) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, k);
      out.push_back(':');
      json::write_to(out, e);
    }
    out.push_back('}');
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write_sorted_text(out, *v);
    else
      out += "null";
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      write_sorted_text(out, v[i]);
    }
    out.push_back(']');
  } else if constexpr (is_text_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, k);
      out.push_back(':');
      write_sorted_text(out, e);
    }
    out.push_back('}');
  } else if constexpr (Described<T>) {
    out.push_back('{');
    bool first = true;
    detail::write_members_sorted(out, v, first);
    out.push_back('}');
  } else if constexpr (UnitEnumType<T>) {
    json::write_string(out, UnitEnum<T>::names[static_cast<size_t>(v)]);
  } else if constexpr (TaggedEnumType<T>) {
    using D = TaggedEnum<T>;
    out.push_back('{');
    bool first = true;
    std::visit([&](const auto& a) { detail::write_members_sorted(out, a, first, D::tag, D::tags[v.index()]); }, v);
    out.push_back('}');
  } else {
    // Adjacently tagged enums and the rest: through their content.
    json::write_sorted(out, Codec<T>::write(v));
  }
}

}  // namespace vs::codec
