// The generic JSON value, the JSON text parser and the two JSON writers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "codec/content.h"

namespace vs::json {

class Value;
using Array = std::vector<Value>;
// Object members in ascending byte order of the key; a key is held once.
using Object = std::map<std::string, Value>;

class Value {
 public:
  enum Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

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
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  static Value i64(int64_t v) { return Value(static_cast<long long>(v)); }
  static Value array() { return Value(json::Array{}); }
  static Value object() { return Value(json::Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Null; }
  bool is_bool() const { return kind() == Bool; }
  bool is_number() const { return kind() == U64 || kind() == I64 || kind() == F64; }
  bool is_integer() const { return kind() == U64 || kind() == I64; }
  bool is_u64() const { return kind() == U64; }
  bool is_i64() const { return kind() == I64; }
  bool is_f64() const { return kind() == F64; }
  bool is_string() const { return kind() == String; }
  bool is_array() const { return kind() == Array; }
  bool is_object() const { return kind() == Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double.
  double to_f64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const json::Array& as_array() const { return std::get<json::Array>(v_); }
  json::Array& as_array() { return std::get<json::Array>(v_); }
  const json::Object& as_object() const { return std::get<json::Object>(v_); }
  json::Object& as_object() { return std::get<json::Object>(v_); }

  // The member `key` of an object, or nullptr (also for non-objects).
  const Value* get(std::string_view key) const;
  // Object member access for building; turns a null into an empty object.
  Value& operator[](const std::string& key);

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, json::Array,
               json::Object>
      v_;

  // A non-negative integer is always held as u64.
  static decltype(v_) signed_storage(long long v) {
    if (v >= 0) return static_cast<uint64_t>(v);
    return static_cast<int64_t>(v);
  }
};

// Equality by kind and value: 1 != 1.0, 1.0 == 1e0, objects regardless of the
// order they were built in.
bool equal(const Value& a, const Value& b);
inline bool operator==(const Value& a, const Value& b) { return equal(a, b); }

enum class Style { Compact, Pretty };

// JSON text of a value: compact (no white space) or pretty (two spaces per
// level). No final newline.
std::string write(const Value& v, Style style = Style::Compact);
std::string write(const codec::Content& c, Style style = Style::Compact);
void write_to(std::string& out, const Value& v, Style style = Style::Compact);
void write_to(std::string& out, const codec::Content& c, Style style = Style::Compact);
// A JSON string literal with the writer's escaping.
void write_string(std::string& out, std::string_view s);

// `null` as "null", a text as its characters, anything else as compact JSON.
std::string leaf_as_text(const Value& v);

// Parses exactly one JSON value (white space around it allowed). Errors are
// complete texts with their position: "expected value at line 1 column 1".
Result<codec::Content, std::string> parse_content(std::string_view text);
// Parses one value and reports how many bytes it used; the rest is unchecked.
Result<codec::Content, std::string> parse_content_prefix(std::string_view text, size_t* consumed);
// The error for anything but white space after `consumed`, if there is any.
std::optional<std::string> trailing_error(std::string_view text, size_t consumed);
Result<Value, std::string> parse(std::string_view text);

// Conversions between the ordered content tree and the generic value.
// Objects keep the last of repeated keys; non-text keys are refused by the
// caller's reader, here they are turned into their text.
Value from_content(const codec::Content& c);
codec::Content to_content(const Value& v);

}  // namespace vs::json
