// The generic YAML value: building it from content, turning it back into
// content, equality and the debug form.
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "base/number.h"
#include "base/unicode.h"
#include "codec/yaml.h"

namespace vs::yaml {

using codec::Content;

// Scans the entries in order and compares text keys only, so a number key 1 is not found by "1".
// The result points into this mapping; adding an entry later may move the storage and leave the
// pointer dangling.
const Value* Value::get(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (const auto& [k, v] : as_mapping())
    if (k.is_string() && k.as_string() == key) return &v;
  return nullptr;
}

// Casting const away is sound here because the object itself is not const; the lookup rules stay
// in one place.
Value* Value::get(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->get(key));
}

// Takes a key of whatever kind, where the overload above finds text keys only. equal() relies on
// it to look up the entries of one mapping in another.
const Value* Value::get(const Value& key) const {
  if (!is_mapping()) return nullptr;
  for (const auto& [k, v] : as_mapping())
    if (k == key) return &v;
  return nullptr;
}

// A null value turns into an empty mapping first. A key that is already there keeps its position
// and only its value changes: setting a to 3 in {a: 1, b: 2} gives {a: 3, b: 2}. A new key goes to
// the end.
void Value::set(Value key, Value value) {
  if (is_null()) *this = mapping();
  auto& m = as_mapping();
  for (auto& [k, v] : m) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  m.emplace_back(std::move(key), std::move(value));
}

// Kinds are compared before contents, so a U64 1 and an F64 1.0 are different values. hash_value()
// must change together with this function, or the repeated-key check in convert() would miss keys.
bool equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Null: return true;
    case Value::Bool: return a.as_bool() == b.as_bool();
    case Value::U64: return a.as_u64() == b.as_u64();
    case Value::I64: return a.as_i64() == b.as_i64();
    case Value::F64: {
      double x = a.as_f64(), y = b.as_f64();
      // NaN counts as equal to NaN, unlike in plain C++ comparison, so a NaN key can be recognised
      // as repeated.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Value::String: return a.as_string() == b.as_string();
    case Value::Sequence: {
      const auto& x = a.as_sequence();
      const auto& y = b.as_sequence();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
      return true;
    }
    case Value::Mapping: {
      const auto& x = a.as_mapping();
      // Order is ignored: {a: 1, b: 2} equals {b: 2, a: 1}. With equal sizes and no repeated keys,
      // finding each entry of `a` in `b` is enough; no second pass from `b` to `a` is needed.
      if (x.size() != b.as_mapping().size()) return false;
      for (const auto& [k, v] : x) {
        const Value* other = b.get(k);
        if (!other || !equal(v, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

// Gives an empty text for a value that is not a number. NaN and the infinities are handled before
// format_f64_json() because JSON has no spelling for them, while YAML writes .nan, .inf and -.inf.
std::string number_text(const Value& v) {
  switch (v.kind()) {
    case Value::U64: return std::to_string(v.as_u64());
    case Value::I64: return std::to_string(v.as_i64());
    case Value::F64: {
      double f = v.as_f64();
      if (std::isnan(f)) return ".nan";
      if (std::isinf(f)) return f < 0 ? "-.inf" : ".inf";
      return format_f64_json(f);
    }
    default: return {};
  }
}

namespace {

// The result depends on which argument is the running hash and which is the new input, so chained
// calls are sensitive to order. Unsigned overflow wraps and is intended.
uint64_t mix(uint64_t h, uint64_t v) {
  // One round of a 64-bit multiplicative mix (the splitmix64 finaliser).
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

// A hash that agrees with equal(): equal values hash alike. All NaNs are one
// value and 0.0 equals -0.0; a mapping's entries are combined without
// regard to their order, as equal() compares them.
uint64_t hash_value(const Value& v) {
  // The kind seeds the hash, matching equal(), which keeps values of different kinds apart even
  // when their payloads agree.
  uint64_t h = static_cast<uint64_t>(v.kind()) + 1;
  switch (v.kind()) {
    case Value::Null: return h;
    case Value::Bool: return mix(h, v.as_bool());
    case Value::U64: return mix(h, v.as_u64());
    case Value::I64: return mix(h, static_cast<uint64_t>(v.as_i64()));
    case Value::F64: {
      const double f = v.as_f64();
      // Both special cases must come before the bits are copied: NaNs can differ in their payload
      // bits and -0.0 differs from 0.0 in the sign bit, so hashing raw bits would separate values
      // that equal() joins.
      if (std::isnan(f)) return mix(h, 1);
      if (f == 0.0) return mix(h, 0);
      uint64_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      return mix(h, bits);
    }
    case Value::String: return mix(h, std::hash<std::string>{}(v.as_string()));
    case Value::Sequence:
      // Chaining keeps the order significant, as equal() compares sequences position by position.
      for (const auto& e : v.as_sequence()) h = mix(h, hash_value(e));
      return h;
    case Value::Mapping: {
      uint64_t sum = 0;
      // Each key is mixed with its own value before the sum, so {a: 1, b: 2} and {a: 2, b: 1} add
      // up different terms. The sum itself does not depend on order and may wrap.
      for (const auto& [k, e] : v.as_mapping()) sum += mix(hash_value(k), hash_value(e));
      return mix(h, sum);
    }
  }
  return h;
}

// Hashes the value pointed at, not the address, so a lookup with a pointer to a local key finds an
// equal key stored elsewhere.
struct KeyHash {
  size_t operator()(const Value* v) const { return static_cast<size_t>(hash_value(*v)); }
};
struct KeyEqual {
  bool operator()(const Value* a, const Value* b) const { return equal(*a, *b); }
};

// How a key shows in the duplicate-entry error.
std::string duplicate_text(const Value& key) {
  switch (key.kind()) {
    case Value::Null: return "duplicate entry with null key";
    case Value::Bool: return std::string("duplicate entry with key ") + (key.as_bool() ? "true" : "false");
    case Value::U64:
    case Value::I64:
    case Value::F64: return "duplicate entry with key " + number_text(key);
    case Value::String: return "duplicate entry with key " + debug_quote(key.as_string());
    // Sequence and mapping keys are not spelled out in the message.
    default: return "duplicate entry in YAML map";
  }
}

// A key as one segment of an error path.
std::string path_segment(const Content& key) {
  switch (key.kind) {
    case Content::Seq:
    case Content::Map: return "?";
    default: return key.s;
  }
}

// Recurses through the content and stops at the first error. The error path is built on the way
// out: a failure in item 2 of the sequence under key b first gets index 2 as a prefix, then b in
// front of it.
Result<Value, codec::DeError> convert(const Content& c) {
  switch (c.kind) {
    case Content::Null: return Value();
    case Content::Bool: return Value(c.b);
    case Content::U64: return Value(static_cast<unsigned long long>(c.u));
    case Content::I64: return Value(static_cast<long long>(c.i));
    case Content::F64: return Value(c.f);
    case Content::Str: return Value(c.s);
    case Content::Seq: {
      Sequence out;
      out.reserve(c.items.size());
      for (size_t i = 0; i < c.items.size(); ++i) {
        auto v = convert(c.items[i]);
        if (!v.ok()) {
          codec::DeError e = std::move(v).error();
          e.prefix_index(i);
          return err(std::move(e));
        }
        out.push_back(std::move(v).value());
      }
      return Value(std::move(out));
    }
    case Content::Map: {
      Value out = Value::mapping();
      auto& m = out.as_mapping();
      // This reserve is needed for correctness, not just speed: the two sets below refer to keys
      // stored inside `m`, and a reallocation would leave them dangling.
      m.reserve(c.entries.size());
      // Earlier keys, for the repeated-key check: texts by their text, other
      // keys by a hash that agrees with equal().
      std::unordered_set<std::string_view> texts;
      std::unordered_set<const Value*, KeyHash, KeyEqual> others;
      for (const auto& [k, v] : c.entries) {
        auto key = convert(k);
        // An error inside a key is passed on without a path segment for this mapping.
        if (!key.ok()) return key;
        // The check runs before the value is converted, so a repeated key is reported ahead of an
        // error in its value.
        const bool repeated = key->is_string() ? texts.count(key->as_string()) != 0
                                               : others.count(&key.value()) != 0;
        if (repeated) {
          codec::DeError e{duplicate_text(*key), std::nullopt, {}};
          // The mark is the start of the mapping that holds the repeated key.
          if (c.has_marks) e.mark = c.start;
          return err(std::move(e));
        }
        auto value = convert(v);
        if (!value.ok()) {
          codec::DeError e = std::move(value).error();
          e.prefix_key(path_segment(k));
          return err(std::move(e));
        }
        // The key must be moved into `m` before it is noted, since the sets need the stored copy;
        // the local one ends with this iteration.
        m.emplace_back(std::move(key).value(), std::move(value).value());
        // `m` was reserved in full, so the key and its text stay where they
        // are.
        const Value& kept = m.back().first;
        if (kept.is_string())
          texts.insert(kept.as_string());
        else
          others.insert(&kept);
      }
      return out;
    }
  }
  return Value();
}

}  // namespace

// Flattens the structured error into text; value_of() keeps it structured for callers that still
// want the path and mark.
Result<Value, std::string> from_content(const Content& c) {
  return convert(c).map_err(codec::DeError::rendered(codec::Road::yaml_text()));
}

Result<Value, codec::DeError> value_of(const Content& c) { return convert(c); }

Result<Value, std::string> parse_value(std::string_view text) {
  return from_content(VS_TRY(compose(text)));
}

// The reverse of convert(): entries and items keep their order, but no source marks are set.
Content to_content(const Value& v) {
  switch (v.kind()) {
    case Value::Null: return Content::null();
    case Value::Bool: return Content::boolean(v.as_bool());
    case Value::U64: return Content::u64(v.as_u64());
    case Value::I64: return Content::i64(v.as_i64());
    case Value::F64: return Content::f64(v.as_f64());
    case Value::String: return Content::str(v.as_string());
    case Value::Sequence: {
      Content c = Content::seq();
      c.items.reserve(v.as_sequence().size());
      for (const auto& e : v.as_sequence()) c.items.push_back(to_content(e));
      return c;
    }
    case Value::Mapping: {
      Content c = Content::map();
      c.entries.reserve(v.as_mapping().size());
      for (const auto& [k, e] : v.as_mapping()) c.entries.emplace_back(to_content(k), to_content(e));
      return c;
    }
  }
  return Content::null();
}

// Appends to `out`, so nested values share one buffer. Values carry their kind while simple keys
// do not: {1: 2, true: [null]} becomes Mapping {1: Number(2), true: Sequence [Null]}.
void debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Null: out += "Null"; return;
    case Value::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Value::U64:
    case Value::I64:
    case Value::F64:
      out += "Number(";
      out += number_text(v);
      out += ")";
      return;
    case Value::String:
      out += "String(";
      out += debug_quote(v.as_string());
      out += ")";
      return;
    case Value::Sequence: {
      out += "Sequence [";
      bool first = true;
      for (const auto& e : v.as_sequence()) {
        if (!first) out += ", ";
        first = false;
        debug(out, e);
      }
      out += "]";
      return;
    }
    case Value::Mapping: {
      out += "Mapping {";
      bool first = true;
      for (const auto& [k, e] : v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        // Text keys quoted, boolean and number keys plain, others in their
        // debug form.
        if (k.is_string())
          out += debug_quote(k.as_string());
        else if (k.is_bool())
          out += k.as_bool() ? "true" : "false";
        else if (k.is_number())
          out += number_text(k);
        else
          debug(out, k);
        out += ": ";
        debug(out, e);
      }
      out += "}";
      return;
    }
  }
}

std::string debug(const Value& v) {
  std::string out;
  debug(out, v);
  return out;
}

}  // namespace vs::yaml
