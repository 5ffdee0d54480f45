// YAML: the composer that turns text into content (scalar kinds, raw text,
// styles, tags, positions), the generic YAML value, and the block-style
// writer. libyaml stays behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "codec/content.h"

namespace vs::yaml {

// Collections nested deeper than this are refused ("recursion limit
// exceeded"); aliases count with the depth of what they stand for.
inline constexpr size_t kMaxDepth = 128;

// Reads one YAML document into content. Aliases are expanded; every node
// carries its start position as both `start` and `end` (1-based line and
// column, the column in characters). A plain scalar gets the kind it
// resolves to and keeps its text as written in `s`; quoted and block
// scalars are text. Repeated keys are kept. An empty text (or one holding
// only comments) gives null. Errors are complete texts:
// "mapping values are not allowed in this context at line 1 column 5".
Result<codec::Content, std::string> compose(std::string_view text);

// The kind and value a plain scalar resolves to (null words, booleans,
// integers, floats, else text); `s` holds the text, style Plain.
codec::Content resolve_plain(std::string_view text);
// Whether a plain scalar with this text reads back as text.
bool plain_is_string(std::string_view text);

class Value;
using Sequence = std::vector<Value>;
// Entries in document order; a key is held once.
using Mapping = std::vector<std::pair<Value, Value>>;

// The generic YAML value. Numbers keep their kind; a non-negative integer is
// always held as u64. Mapping keys may be any value.
class Value {
 public:
  enum Kind : uint8_t { Null, Bool, U64, I64, F64, String, Sequence, Mapping };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(signed_storage(v)) {}
  Value(long v) : v_(signed_storage(v)) {}
  Value(long long v) : v_(signed_storage(v)) {}
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(yaml::Sequence s) : v_(std::move(s)) {}
  Value(yaml::Mapping m) : v_(std::move(m)) {}

  static Value sequence() { return Value(yaml::Sequence{}); }
  static Value mapping() { return Value(yaml::Mapping{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Null; }
  bool is_bool() const { return kind() == Bool; }
  bool is_number() const { return kind() == U64 || kind() == I64 || kind() == F64; }
  bool is_integer() const { return kind() == U64 || kind() == I64; }
  bool is_string() const { return kind() == String; }
  bool is_sequence() const { return kind() == Sequence; }
  bool is_mapping() const { return kind() == Mapping; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const yaml::Sequence& as_sequence() const { return std::get<yaml::Sequence>(v_); }
  yaml::Sequence& as_sequence() { return std::get<yaml::Sequence>(v_); }
  const yaml::Mapping& as_mapping() const { return std::get<yaml::Mapping>(v_); }
  yaml::Mapping& as_mapping() { return std::get<yaml::Mapping>(v_); }

  // The value under the text key `key` of a mapping, or nullptr (also for
  // anything that is not a mapping).
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  // The value under any key.
  const Value* get(const Value& key) const;
  // Sets `key` in a mapping: replaces the value of an equal key in place,
  // else appends. Turns a null into an empty mapping first.
  void set(Value key, Value value);

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, yaml::Sequence,
               yaml::Mapping>
      v_;

  static decltype(v_) signed_storage(long long v) {
    if (v >= 0) return static_cast<uint64_t>(v);
    return static_cast<int64_t>(v);
  }
};

// Equality by kind and value: 1 != 1.0, NaN equals NaN (so it can be a key
// once), mappings regardless of entry order.
bool equal(const Value& a, const Value& b);
inline bool operator==(const Value& a, const Value& b) { return equal(a, b); }

// Parses one document into a value. A repeated key is refused:
// `duplicate entry with key "name" at line 1 column 1`, with the path of the
// mapping in front when it is not the root ("a.b[2]: duplicate entry …").
Result<Value, std::string> parse_value(std::string_view text);
// The value of composed content, by the same rules as parse_value.
Result<Value, std::string> from_content(const codec::Content& c);
// The same with the refusal as a reader error (message, position, path
// inside `c`), for readers that place it within a larger document.
Result<Value, codec::DeError> value_of(const codec::Content& c);
// Content for reading records on Road::yaml_value(): no positions, no raw
// scalar text (so not for the direct road, where plain text is read as
// written).
codec::Content to_content(const Value& v);

// The debug form: Null, Bool(false), Number(3), Number(1.0), Number(.inf),
// String("alice"), Sequence [Number(1)], Mapping {"k": String("v"), 3: Null}.
void debug(std::string& out, const Value& v);
std::string debug(const Value& v);
// A number as YAML writes it: 3, -4, 1.0, 1e-7, .inf, -.inf, .nan.
std::string number_text(const Value& v);

// Block-style YAML text ending in "\n", no "---": mappings indented by two,
// sequences under a key not indented, empty collections as [] and {}, keys in
// the order given. Every scalar reads back as the same value.
std::string write(const codec::Content& c);
std::string write_value(const Value& v);
// One text as a YAML scalar on one line, for use inside hand-built YAML:
// plain where that reads back as the text, else quoted ('42', '',
// "a\nb").
std::string scalar(std::string_view text);

}  // namespace vs::yaml
