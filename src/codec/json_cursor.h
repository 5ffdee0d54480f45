// JSON text straight to and from records: a forward reader over one JSON
// text, for readers that build records without parsing into content first,
// and the writer of content in the generic value's key order.
//
// It accepts exactly the texts json::parse_content accepts (same grammar,
// number kinds, string checks and nesting limit of 128) and gives the same
// values, but it only says yes or no: a caller that meets a "no" parses the
// text again with parse_content to learn the error and its position. Not
// thread-safe; it borrows the text, which must outlive it. Copies of a
// cursor are independent positions in the same text (save and go back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/content.h"
#include "codec/json.h"

namespace vs::json {

// A number as read: its kind (U64, I64 or F64) and value.
struct Number {
  codec::Content::Kind kind = codec::Content::Null;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : t_(text) {}

  // The first byte of the next value after white space, or 0 at the end.
  char peek() {
    skip_ws();
    return pos_ < t_.size() ? t_[pos_] : '\0';
  }
  // True when nothing but white space is left.
  bool at_end();

  bool null();
  bool boolean(bool& out);
  bool number(Number& out);
  bool string(std::string& out);

  // Objects: enter_object() takes the "{"; then, before each member,
  // next_member() sets `more` when one follows (taking the "," before it)
  // or takes the closing "}"; `first` starts true and is kept by the caller
  // for that object. key() takes the key and the ":". The key is a view
  // into the text, or into a buffer of the cursor when it holds escapes
  // (valid until the next key()).
  bool enter_object();
  bool next_member(bool& more, bool& first);
  bool key(std::string_view& out);
  // Arrays, the same way.
  bool enter_array();
  bool next_item(bool& more, bool& first);

  // Passes over one value, checking it.
  bool skip();
  // One value as a generic value (objects keep the last of repeated keys).
  bool value(Value& out);
  // One value as content (for readers that need it whole); its marks are
  // not meaningful.
  bool content(codec::Content& out);

 private:
  std::string_view t_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string key_buffer_;
  std::string scratch_;

  void skip_ws() {
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      ++pos_;
    }
  }
  bool enter();
  bool next(char close, bool& more, bool& first);
  bool literal(std::string_view word);
};

// Content as the generic value would write it, without building the value:
// every object's members in ascending byte order of their keys, a repeated
// key written once with its last value. write_sorted(out, c) appends what
// write(from_content(c)) gives. For writers that go straight from records
// to text, beside the cursor that reads them.
void write_sorted(std::string& out, const codec::Content& c, Style style = Style::Compact);

}  // namespace vs::json
