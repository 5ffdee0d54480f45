// The one input model of every record reader: an ordered tree that keeps
// member order, repeated keys, the integer/float kinds and source positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vs::codec {

// A source position, 1-based line. For JSON the column counts bytes consumed
// on the line; for YAML it counts characters.
struct Mark {
  uint32_t line = 0;
  uint32_t col = 0;
  bool operator==(const Mark&) const = default;
};

struct Content {
  enum Kind : uint8_t { Null, Bool, U64, I64, F64, Str, Seq, Map };
  // How a YAML scalar was written; JSON content is always Plain. A plain
  // YAML scalar keeps its raw text in `s` whatever kind it resolved to.
  enum Style : uint8_t { Plain, Quoted, Block };

  // Written out rather than implicit: checking whether an implicit one is
  // usable makes clang instantiate std::pair<Content, Content> while Content
  // is still incomplete, and refuse the header.
  Content() {}

  Kind kind = Null;
  Style style = Plain;
  bool has_marks = false;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::string tag;
  std::vector<Content> items;
  std::vector<std::pair<Content, Content>> entries;
  Mark start;  // before the first byte of the value
  Mark end;    // after its last byte

  static Content null() { return Content{}; }
  static Content boolean(bool v) {
    Content c;
    c.kind = Bool;
    c.b = v;
    return c;
  }
  static Content u64(uint64_t v) {
    Content c;
    c.kind = U64;
    c.u = v;
    return c;
  }
  static Content i64(int64_t v) {
    // A non-negative integer is always u64.
    if (v >= 0) return u64(static_cast<uint64_t>(v));
    Content c;
    c.kind = I64;
    c.i = v;
    return c;
  }
  static Content f64(double v) {
    Content c;
    c.kind = F64;
    c.f = v;
    return c;
  }
  static Content str(std::string v) {
    Content c;
    c.kind = Str;
    c.s = std::move(v);
    return c;
  }
  static Content seq() {
    Content c;
    c.kind = Seq;
    return c;
  }
  static Content map() {
    Content c;
    c.kind = Map;
    return c;
  }

  // Builders used by the writers (serialisation keeps declared order).
  void push(Content v) { items.push_back(std::move(v)); }
  void put(std::string key, Content v) { entries.emplace_back(str(std::move(key)), std::move(v)); }

  bool is_null() const { return kind == Null; }
  // The value of the last entry whose key is the text `key` (maps only).
  const Content* find(std::string_view key) const;
};

// Which rules a read follows (positions, array forms, scalar handling).
struct Road {
  enum Kind : uint8_t { TraceLine, JsonText, JsonValue, YamlText, YamlValue };
  Kind kind = JsonValue;
  // Set below an adjacently tagged value that was kept before its tag was
  // known: a unit variant's value may then also be an empty map.
  bool buffered = false;
  // Set while reading content that was taken in whole before being read
  // (internally tagged and untagged enums, kept params): errors raised
  // there carry no position of their own and get the end of the kept value.
  bool kept = false;

  static Road trace_line() { return Road{TraceLine}; }
  static Road json_text() { return Road{JsonText}; }
  static Road json_value() { return Road{JsonValue}; }
  static Road yaml_text() { return Road{YamlText}; }
  static Road yaml_value() { return Road{YamlValue}; }

  bool is_yaml() const { return kind == YamlText || kind == YamlValue; }
  bool is_json() const { return !is_yaml(); }
  // Array forms of records are read on the JSON roads only.
  bool array_forms() const { return is_json(); }
  bool positions() const { return kind == JsonText || kind == YamlText; }
};

// A reader error: the message, where it happened, and (for YAML) the path of
// keys and positions leading to the value.
struct DeError {
  std::string msg;
  std::optional<Mark> mark;
  std::string path;
  // Set for errors that never show a position (an untagged enum's).
  bool unpositioned = false;

  // Prepends one path segment: a key ("steps") or an index ("[2]").
  void prefix_key(std::string_view key);
  void prefix_index(size_t i);

  // The text a user sees for this error on `road`:
  // JsonText  "{msg} at line L column C"
  // YamlText  "{path}: {msg} at line L column C" (path left out at the root)
  // others    "{msg}"
  std::string render(const Road& road) const;
  // A map_err mapper to that text: `.map_err(DeError::rendered(road))`.
  static auto rendered(Road road) {
    return [road](const DeError& e) { return e.render(road); };
  }
};

}  // namespace vs::codec
