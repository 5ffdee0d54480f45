/*
 * Reads JSON text into trees and writes trees back as text. Parser builds a Content that keeps
 * members in input order, repeats included, with source marks, and it words its errors with line
 * and column; parse then turns that Content into a Value. Cursor instead lets a caller step
 * through the text and answers only true or false. Both readers share the string and number
 * scanners and one nesting limit. A Cursor object is read as enter_object, then next_member, key
 * and a value read in turn until `more` comes back false. The writers append to a caller's string
 * and share write_string.
 */
#include "codec/json.h"
#include "codec/json_cursor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/number.h"
#include "base/unicode.h"

namespace vs::json {

using codec::Content;
using codec::Mark;

// Widens whichever number kind is held. Integers beyond 2^53 may round, so 9007199254740993 gives
// 9007199254740992. Any kind that is not a number gives 0.0, which a caller cannot tell from a
// real zero without checking kind().
double Value::to_f64() const {
  switch (kind()) {
    case U64: return static_cast<double>(as_u64());
    case I64: return static_cast<double>(as_i64());
    case F64: return as_f64();
    default: return 0.0;
  }
}

// Null means "not an object" or "no such key"; a member that is present with a JSON null gives a
// pointer to a null Value instead. The pointer refers into this object's storage.
const Value* Value::get(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &it->second;
}

// Reading a missing key inserts it, and a null Value first turns into an empty object, so nested
// members can be built by plain assignment. On any other kind std::get throws
// std::bad_variant_access. Use get() to look without changing anything.
Value& Value::operator[](const std::string& key) {
  if (is_null()) v_ = json::Object{};
  return std::get<json::Object>(v_)[key];
}

// Strict equality: kinds must match first, so the integer 1 and the float 1.0 differ. Floats
// compare with ==, so 0.0 equals -0.0 and a NaN makes even a value and its own copy unequal.
bool equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Null: return true;
    case Value::Bool: return a.as_bool() == b.as_bool();
    case Value::U64: return a.as_u64() == b.as_u64();
    case Value::I64: return a.as_i64() == b.as_i64();
    case Value::F64: return a.as_f64() == b.as_f64();
    case Value::String: return a.as_string() == b.as_string();
    case Value::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
      return true;
    }
    case Value::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Steps through both objects side by side, which relies on Object iterating in an order set
      // by its keys and not by insertion. The size check above keeps `j` from running past its
      // end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !equal(i->second, j->second)) return false;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- writing

namespace {

// Whether any of the eight bytes in `w` must be escaped: a control byte
// (below 0x20), a quote or a backslash. Bytes from 0x80 up pass as they are.
bool word_needs_escape(uint64_t w) {
  // Tests eight bytes with one subtraction. A byte below 0x20 borrows and sets its high bit: 0x1F
  // - 0x20 gives 0xFF, while 0x20 gives 0x00. `& ~w` drops bytes that had the high bit already, so
  // UTF-8 bytes pass. A borrow can wrongly mark the byte above, but only when a lower byte truly
  // matched, so the yes or no answer stays exact.
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highs = 0x8080808080808080ull;
  auto has_zero = [&](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool control = ((w - ones * 0x20) & ~w & highs) != 0;
  // XOR with a repeated character turns each equal byte into zero, which reduces the search for a
  // quote or backslash to a search for a zero byte.
  return control || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

}  // namespace

// Appends `s` in quotes. Bytes that need no escape are not copied one by one: `run` marks where
// the pending stretch starts, and it is flushed just before an escape and once at the end. For
// `ab"c` that appends `ab`, then the escaped quote, then `c`.
void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* run = begin;  // start of the bytes not yet appended
  const char* p = begin;
  while (p < end) {
    // Plain text is passed over eight bytes at a time.
    if (end - p >= 8) {
      uint64_t w;
      // memcpy reads the word without any alignment demand on `p`. Byte order does not matter,
      // since the test only asks whether some byte matches.
      std::memcpy(&w, p, sizeof w);
      if (!word_needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        // A plain byte only moves `p` on; it stays in the pending run. The loop then tries the
        // eight-byte test again from the next position, so single steps last only until the byte
        // to be escaped is behind `p` or fewer than eight bytes are left.
        if (c >= 0x20) {
          ++p;
          continue;
        }
    }
    out.append(run, static_cast<size_t>(p - run));
    if (esc) {
      out.append(esc);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
    }
    ++p;
    run = p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

namespace {

// Starts a new line indented by two spaces per level; a depth of 2 gives four spaces.
void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Recursive writer for Value. `depth` is the level of the container itself: its elements are
// indented at depth + 1 and its closing bracket at depth. It only affects white space, so compact
// output ignores it.
void write_value(std::string& out, const Value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case Value::Null: out += "null"; return;
    case Value::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::U64: out += std::to_string(v.as_u64()); return;
    case Value::I64: out += std::to_string(v.as_i64()); return;
    case Value::F64: out += format_f64_json(v.as_f64()); return;
    case Value::String: write_string(out, v.as_string()); return;
    case Value::Array: {
      const auto& a = v.as_array();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_value(out, e, pretty, depth + 1);
      }
      // An empty array stays `[]` even in pretty style; otherwise the bracket goes on a line of
      // its own, so a pretty `[1]` takes three lines. The object case follows the same rule.
      if (pretty && !a.empty()) newline(out, depth);
      out.push_back(']');
      return;
    }
    case Value::Object: {
      const auto& o = v.as_object();
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_string(out, k);
        out += pretty ? ": " : ":";
        write_value(out, e, pretty, depth + 1);
      }
      if (pretty && !o.empty()) newline(out, depth);
      out.push_back('}');
      return;
    }
  }
}

// Counterpart of write_value for Content. Members come out in the order of `entries` and a
// repeated key is written each time it occurs; write_sorted_content is the one that orders and
// drops repeats.
void write_content(std::string& out, const Content& c, bool pretty, int depth) {
  switch (c.kind) {
    case Content::Null: out += "null"; return;
    case Content::Bool: out += c.b ? "true" : "false"; return;
    case Content::U64: out += std::to_string(c.u); return;
    case Content::I64: out += std::to_string(c.i); return;
    case Content::F64: out += format_f64_json(c.f); return;
    case Content::Str: write_string(out, c.s); return;
    case Content::Seq: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : c.items) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_content(out, e, pretty, depth + 1);
      }
      if (pretty && !c.items.empty()) newline(out, depth);
      out.push_back(']');
      return;
    }
    case Content::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : c.entries) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_string(out, k.s);
        out += pretty ? ": " : ":";
        write_content(out, e, pretty, depth + 1);
      }
      if (pretty && !c.entries.empty()) newline(out, depth);
      out.push_back('}');
      return;
    }
  }
}

// Handles only the two container kinds itself, so that sorting reaches every nested map. All other
// kinds have nothing to sort and go to write_content.
void write_sorted_content(std::string& out, const Content& c, bool pretty, int depth) {
  switch (c.kind) {
    case Content::Seq: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : c.items) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_sorted_content(out, e, pretty, depth + 1);
      }
      if (pretty && !c.items.empty()) newline(out, depth);
      out.push_back(']');
      return;
    }
    case Content::Map: {
      // Member indexes in key order, equal keys in input order; of equal
      // keys only the last is written.
      constexpr size_t kInline = 32;
      // Indexes are sorted rather than the entries, since `c` is const and the entries hold whole
      // subtrees. Up to 32 members use this array on the stack; larger maps use the vector, which
      // must outlive `order` because `order` points into it.
      std::array<uint32_t, kInline> inline_order;
      std::vector<uint32_t> heap_order;
      const size_t n = c.entries.size();
      uint32_t* order = inline_order.data();
      if (n > kInline) {
        heap_order.resize(n);
        order = heap_order.data();
      }
      for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
      auto key = [&](uint32_t i) -> const std::string& { return c.entries[i].first.s; };
      // The sort must be stable: it is what leaves the last of several equal keys at the end of
      // its group. For the keys b, a, a the order becomes 1, 2, 0; index 1 is skipped because its
      // neighbour has the same key, and entries 2 and 0 are written.
      std::stable_sort(order, order + n, [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
      out.push_back('{');
      bool first = true;
      for (size_t j = 0; j < n; ++j) {
        if (j + 1 < n && key(order[j]) == key(order[j + 1])) continue;
        const auto& [k, e] = c.entries[order[j]];
        // The comma depends on `first` and not on `j`, because skipped repeats also advance `j`;
        // testing j > 0 would put a comma before the first member of a map that starts with a
        // repeated key.
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_string(out, k.s);
        out += pretty ? ": " : ":";
        write_sorted_content(out, e, pretty, depth + 1);
      }
      // Testing n is enough, as the last entry of each group of equal keys is written and a
      // non-empty map therefore writes at least one member.
      if (pretty && n > 0) newline(out, depth);
      out.push_back('}');
      return;
    }
    default: write_content(out, c, pretty, depth); return;
  }
}

}  // namespace

void write_sorted(std::string& out, const Content& c, Style style) {
  write_sorted_content(out, c, style == Style::Pretty, 0);
}

void write_to(std::string& out, const Value& v, Style style) {
  write_value(out, v, style == Style::Pretty, 0);
}
void write_to(std::string& out, const Content& c, Style style) {
  write_content(out, c, style == Style::Pretty, 0);
}
std::string write(const Value& v, Style style) {
  std::string out;
  write_to(out, v, style);
  return out;
}
std::string write(const Content& c, Style style) {
  std::string out;
  write_to(out, c, style);
  return out;
}

// Gives a string without quotes or escapes, so the string "null" and a JSON null yield the same
// text. Other kinds get their JSON form in the default style.
std::string leaf_as_text(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return v.as_string();
  return write(v);
}

// ---------------------------------------------------------------- parsing

namespace {

// Limit on open arrays and objects, for Parser and Cursor alike. It bounds the recursion of both,
// so deeply nested input fails with an error and does not exhaust the stack. 128 levels pass and
// the 129th is refused.
constexpr int kMaxDepth = 128;

// Why a scanner stopped; each maps to one message of the parser.
enum class ScanError : uint8_t {
  None,
  EofValue,     // "EOF while parsing a value" (at the end of the text)
  EofString,    // "EOF while parsing a string" (at the end of the text)
  Control,      // a control character inside a string
  Escape,       // "invalid escape"
  EndOfHex,     // "unexpected end of hex escape"
  Surrogate,    // "lone leading surrogate in hex escape"
  Unicode,      // "invalid unicode code point"
  Number,       // "invalid number"
  Range,        // "number out of range"
};

const char* scan_message(ScanError e) {
  switch (e) {
    case ScanError::EofValue: return "EOF while parsing a value";
    case ScanError::EofString: return "EOF while parsing a string";
    case ScanError::Control: return "control character (\\u0000-\\u001F) found while parsing a string";
    case ScanError::Escape: return "invalid escape";
    case ScanError::EndOfHex: return "unexpected end of hex escape";
    case ScanError::Surrogate: return "lone leading surrogate in hex escape";
    case ScanError::Unicode: return "invalid unicode code point";
    case ScanError::Number: return "invalid number";
    case ScanError::Range: return "number out of range";
    case ScanError::None: break;
  }
  return "";
}

// Bytes a string scan may take over unchanged. Those from 0x80 up are left out so that scan_string
// stops at them and checks the UTF-8; Cursor::key likewise leaves such keys to scan_string.
bool plain_string_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// Reads exactly four hex digits into `v` and leaves `pos` just after them; `00e9` gives 0xE9. A
// wrong digit is reported at its own byte, while running out of text counts as an unfinished
// string and leaves `at` unset.
ScanError read_hex4(std::string_view t, size_t& pos, uint32_t& v, size_t& at) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos >= t.size()) return ScanError::EofString;
    int d = hex_digit(t[pos]);
    if (d < 0) {
      at = pos;
      return ScanError::Escape;
    }
    v = v * 16 + static_cast<uint32_t>(d);
    ++pos;
  }
  return ScanError::None;
}

// Reads a string whose opening quote is at `pos`, up to and including its
// closing quote, appending its text to `out`. On an error `at` is the
// offending byte (unused for the EOF errors, which stand at the end).
// Strings hold no raw line feed (it is a control character), so `pos` moves
// without line bookkeeping.
ScanError scan_string(std::string_view t, size_t& pos, std::string& out, size_t& at) {
  ++pos;  // opening quote
  const size_t n = t.size();
  for (;;) {
    // Collects the longest plain stretch and appends it in one go. Whatever ends it is handled
    // below: end of text, closing quote, control byte, multi-byte character or backslash.
    size_t run = pos;
    while (run < n && plain_string_byte(static_cast<unsigned char>(t[run]))) ++run;
    out.append(t.data() + pos, run - pos);
    pos = run;
    if (pos >= n) return ScanError::EofString;
    const unsigned char c = static_cast<unsigned char>(t[pos]);
    if (c == '"') {
      ++pos;
      return ScanError::None;
    }
    if (c < 0x20) {
      at = pos;
      return ScanError::Control;
    }
    if (c >= 0x80) {
      // A multi-byte character must be valid UTF-8.
      size_t end = pos;
      char32_t cp;
      decode_utf8(t, end, cp);
      if (!is_valid_utf8(t.substr(pos, end - pos))) {
        at = pos;
        return ScanError::Unicode;
      }
      out.append(t.data() + pos, end - pos);
      pos = end;
      continue;
    }
    // A backslash.
    ++pos;
    if (pos >= n) return ScanError::EofString;
    switch (t[pos]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        ++pos;
        uint32_t cp;
        if (auto e = read_hex4(t, pos, cp, at); e != ScanError::None) return e;
        // A low surrogate has no meaning without a high one before it. `pos` is already past the
        // digits, so pos - 1 points at the last of them.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          at = pos - 1;
          return ScanError::Surrogate;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos >= n) return ScanError::EofString;
          if (t[pos] != '\\') {
            at = pos;
            return ScanError::EndOfHex;
          }
          ++pos;
          if (pos >= n) return ScanError::EofString;
          if (t[pos] != 'u') {
            at = pos;
            return ScanError::EndOfHex;
          }
          ++pos;
          uint32_t lo;
          if (auto e = read_hex4(t, pos, lo, at); e != ScanError::None) return e;
          if (lo < 0xDC00 || lo > 0xDFFF) {
            at = pos - 1;
            return ScanError::Surrogate;
          }
          // Joins the pair, each half giving ten bits. For D83D and DE00: 0x3D << 10 is 0xF400,
          // plus 0x200, plus 0x10000, gives 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        // Goes round the loop without the shared ++pos below: read_hex4 already left `pos` behind
        // the escape, and one more step would swallow the next character.
        continue;
      }
      default: at = pos; return ScanError::Escape;
    }
    ++pos;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a number starting at `pos` into out's kind and value: u64 for a
// non-negative integer that fits, i64 for a negative one, f64 for the rest
// ("-0" included); an overflowing float is refused, an underflowing one
// reads as zero.
ScanError scan_number(std::string_view t, size_t& pos, Number& out, size_t& at) {
  const size_t n = t.size();
  const size_t begin = pos;
  bool neg = false;
  if (t[pos] == '-') {
    neg = true;
    ++pos;
  }
  if (pos >= n) return ScanError::EofValue;
  bool is_float = false;
  if (t[pos] == '0') {
    ++pos;
    // A leading zero must stand alone: `0` and `0.5` are fine, `01` fails at the 1.
    if (pos < n && is_digit(t[pos])) {
      at = pos;
      return ScanError::Number;
    }
  } else if (t[pos] >= '1' && t[pos] <= '9') {
    while (pos < n && is_digit(t[pos])) ++pos;
  } else {
    at = pos;
    return ScanError::Number;
  }
  if (pos < n && t[pos] == '.') {
    is_float = true;
    ++pos;
    if (pos >= n) return ScanError::EofValue;
    if (!is_digit(t[pos])) {
      at = pos;
      return ScanError::Number;
    }
    while (pos < n && is_digit(t[pos])) ++pos;
  }
  if (pos < n && (t[pos] == 'e' || t[pos] == 'E')) {
    is_float = true;
    ++pos;
    if (pos < n && (t[pos] == '+' || t[pos] == '-')) ++pos;
    if (pos >= n) return ScanError::EofValue;
    if (!is_digit(t[pos])) {
      at = pos;
      return ScanError::Number;
    }
    while (pos < n && is_digit(t[pos])) ++pos;
  }
  std::string_view text = t.substr(begin, pos - begin);
  if (!is_float) {
    if (!neg) {
      uint64_t v = 0;
      // An integer too large for its type is not an error: both branches then fall through to the
      // double conversion. 18446744073709551615 still fits u64, while 18446744073709551616 becomes
      // a float.
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) {
        out.kind = Content::U64;
        out.u = v;
        return ScanError::None;
      }
    } else {
      int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) {
        // An int64 zero would lose the sign, so "-0" is kept as the float -0.0. This also means
        // the I64 kind is only produced for values below zero.
        if (v == 0) {  // "-0" is a float
          out.kind = Content::F64;
          out.f = -0.0;
        } else {
          out.kind = Content::I64;
          out.i = v;
        }
        return ScanError::None;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, overflow is refused.
    size_t epos = text.find_first_of("eE");
    // from_chars returns the same code for too large and too small and leaves `d` unset, so the
    // choice rests on a minus sign in the exponent: 1e-400 becomes 0.0 and 1e400 stops with Range.
    bool tiny = epos != std::string_view::npos && text.find('-', epos) != std::string_view::npos;
    if (!tiny) {
      at = pos - 1;
      return ScanError::Range;
    }
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    at = begin;
    return ScanError::Number;
  }
  if (std::isinf(d)) {
    at = pos - 1;
    return ScanError::Range;
  }
  out.kind = Content::F64;
  out.f = d;
  return ScanError::None;
}

// Recursive descent parser over `t`. Its methods return false as soon as something fails, with the
// message in `error`, and callers pass that false straight up. After a failure the position, depth
// and half-built output have no further use.
struct Parser {
  std::string_view t;
  size_t pos = 0;
  uint32_t line = 1;
  // Offset of the first byte of the current line. It has to change together with `line`, since
  // here() subtracts it to get a column that starts at 0.
  size_t line_start = 0;
  int depth = 0;
  std::string error;

  // Position after the bytes consumed so far.
  Mark here() const { return Mark{line, static_cast<uint32_t>(pos - line_start)}; }

  bool fail_at(size_t idx, const char* msg) {
    // Column of the offending byte (1-based), or at the end of the input the
    // number of bytes on the last line.
    uint32_t l = 1;
    size_t ls = 0;
    size_t upto = idx < t.size() ? idx : t.size();
    for (size_t i = 0; i < upto; ++i)
      if (t[i] == '\n') {
        ++l;
        ls = i + 1;
      }
    size_t col = idx < t.size() ? idx - ls + 1 : t.size() - ls;
    error = std::string(msg) + " at line " + std::to_string(l) + " column " + std::to_string(col);
    return false;
  }
  bool fail_here(const char* msg) { return fail_at(pos, msg); }
  bool fail_eof(const char* msg) { return fail_at(t.size(), msg); }
  bool fail_scan(ScanError e, size_t at) {
    // The two EOF errors leave `at` unset, so they must be placed at the end of the text and not
    // at `at`.
    if (e == ScanError::EofValue || e == ScanError::EofString) return fail_eof(scan_message(e));
    return fail_at(at, scan_message(e));
  }

  // Line feeds occur only in white space between tokens.
  void skip_ws() {
    while (pos < t.size()) {
      char c = t[pos];
      if (c == '\n') {
        ++line;
        line_start = pos + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++pos;
    }
  }

  bool parse_value(Content& out) {
    skip_ws();
    if (pos >= t.size()) return fail_eof("EOF while parsing a value");
    out.has_marks = true;
    // Taken after the white space is skipped, so the start mark sits on the first byte of the
    // value. The end mark is set once the value is consumed and points just past it.
    out.start = here();
    char c = t[pos];
    bool ok;
    switch (c) {
      case '{': ok = parse_object(out); break;
      case '[': ok = parse_array(out); break;
      case '"':
        out.kind = Content::Str;
        ok = parse_string(out.s);
        break;
      case 't': ok = parse_ident("true", out, Content::boolean(true)); break;
      case 'f': ok = parse_ident("false", out, Content::boolean(false)); break;
      case 'n': ok = parse_ident("null", out, Content::null()); break;
      default:
        if (c == '-' || is_digit(c)) {
          size_t at = 0;
          Number num;
          ScanError e = scan_number(t, pos, num, at);
          ok = e == ScanError::None || fail_scan(e, at);
          out.kind = num.kind;
          out.u = num.u;
          out.i = num.i;
          out.f = num.f;
        } else {
          return fail_here("expected value");
        }
    }
    if (!ok) return false;
    out.end = here();
    return true;
  }

  // Matches letter by letter to place the error: `nul` ends in an EOF error, `nulx` fails at the
  // x. What follows the word is not looked at, so for `truex` the x is left for the caller to
  // refuse.
  bool parse_ident(std::string_view word, Content& out, Content v) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (pos >= t.size()) return fail_eof("EOF while parsing a value");
      if (t[pos] != word[k]) return fail_here("expected ident");
      ++pos;
    }
    // Assigning `v` replaces the whole of `out`, marks included, so the start mark is saved first
    // and put back. parse_value sets the end mark afterwards.
    Mark s = out.start;
    out = std::move(v);
    out.has_marks = true;
    out.start = s;
    return true;
  }

  bool parse_string(std::string& out) {
    out.clear();
    size_t at = 0;
    ScanError e = scan_string(t, pos, out, at);
    return e == ScanError::None || fail_scan(e, at);
  }

  // Counts one more open container. Each successful close takes it back, so `depth` follows the
  // current nesting and not the total number of containers.
  bool enter() {
    if (++depth > kMaxDepth) return fail_here("recursion limit exceeded");
    return true;
  }

  // Expects `pos` on the opening bracket. Items are appended without clearing `out.items`, so
  // `out` has to come in empty.
  bool parse_array(Content& out) {
    if (!enter()) return false;
    ++pos;
    out.kind = Content::Seq;
    skip_ws();
    if (pos >= t.size()) return fail_eof("EOF while parsing a list");
    if (t[pos] == ']') {
      ++pos;
      --depth;
      return true;
    }
    for (;;) {
      // The item is parsed in place, which saves moving a subtree. The reference stays good
      // because the nested call only grows the item's own children, never this vector.
      out.items.emplace_back();
      if (!parse_value(out.items.back())) return false;
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing a list");
      char c = t[pos];
      if (c == ']') {
        ++pos;
        --depth;
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `]`");
      ++pos;
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing a value");
      // Checked here because parse_value would report the bracket only as "expected value".
      if (t[pos] == ']') return fail_here("trailing comma");
    }
  }

  bool parse_object(Content& out) {
    if (!enter()) return false;
    ++pos;
    out.kind = Content::Map;
    skip_ws();
    if (pos >= t.size()) return fail_eof("EOF while parsing an object");
    if (t[pos] == '}') {
      ++pos;
      --depth;
      return true;
    }
    for (;;) {
      // Reading t[pos] needs no bounds check: both ways to the top of the loop, from before it and
      // after a comma, have just checked for the end of the text.
      if (t[pos] != '"') return fail_here("key must be a string");
      out.entries.emplace_back();
      Content& key = out.entries.back().first;
      key.kind = Content::Str;
      // Keys do not pass through parse_value, so their marks are set by hand. Both marks include
      // the quotes. Repeated keys are kept as separate entries; dropping them is up to whoever
      // uses the Content.
      key.has_marks = true;
      key.start = here();
      if (!parse_string(key.s)) return false;
      key.end = here();
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing an object");
      if (t[pos] != ':') return fail_here("expected `:`");
      ++pos;
      if (!parse_value(out.entries.back().second)) return false;
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing an object");
      char c = t[pos];
      if (c == '}') {
        ++pos;
        --depth;
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `}`");
      ++pos;
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing a value");
      if (t[pos] == '}') return fail_here("trailing comma");
    }
  }
};

}  // namespace

// ---------------------------------------------------------------- cursor

bool Cursor::at_end() {
  skip_ws();
  return pos_ == t_.size();
}

// Moves past the word only on a match; on a mismatch just the white space is consumed, so another
// read can be tried. Near the end of the text substr gives a shorter piece, which compares
// unequal. The byte after the word is not checked.
bool Cursor::literal(std::string_view word) {
  skip_ws();
  if (t_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool Cursor::null() { return literal("null"); }

bool Cursor::boolean(bool& out) {
  const char c = peek();
  if (c == 't' && literal("true")) {
    out = true;
    return true;
  }
  if (c == 'f' && literal("false")) {
    out = false;
    return true;
  }
  return false;
}

// Relies on peek() leaving `pos_` on the byte it returns, since scan_number starts there. The
// reason for a failure is dropped, as in the other Cursor reads.
bool Cursor::number(Number& out) {
  const char c = peek();
  if (c != '-' && !is_digit(c)) return false;
  size_t at = 0;
  return scan_number(t_, pos_, out, at) == ScanError::None;
}

bool Cursor::string(std::string& out) {
  if (peek() != '"') return false;
  out.clear();
  size_t at = 0;
  return scan_string(t_, pos_, out, at) == ScanError::None;
}

// Called with `pos_` on the opening bracket, which it steps over. next() lowers `depth_` again
// when it consumes the matching close, so a container must be read through to its end.
bool Cursor::enter() {
  if (++depth_ > kMaxDepth) return false;
  ++pos_;
  return true;
}

bool Cursor::enter_object() { return peek() == '{' && enter(); }
bool Cursor::enter_array() { return peek() == '[' && enter(); }

// Moves to the next element or past the closing bracket. The caller starts with `first` true and
// calls this before each element. For `[1,2]` the first call consumes nothing, the second takes
// the comma, and the third takes the bracket and sets `more` to false. A false result means bad
// syntax, not the end.
bool Cursor::next(char close, bool& more, bool& first) {
  skip_ws();
  if (pos_ >= t_.size()) return false;
  const char c = t_[pos_];
  if (c == close) {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  // No comma is due before the first element. Whether an element really starts here is left to the
  // read that follows, which refuses a stray comma as in `[,1]`.
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (c != ',') return false;
  ++pos_;
  skip_ws();
  // A trailing comma is refused.
  if (pos_ >= t_.size() || t_[pos_] == close) return false;
  more = true;
  return true;
}

bool Cursor::next_member(bool& more, bool& first) { return next('}', more, first); }
bool Cursor::next_item(bool& more, bool& first) { return next(']', more, first); }

// Reads a member name and its colon. The view points into the text or into `key_buffer_`, which a
// later key with escapes or non-ASCII bytes overwrites, nested objects included, so copy it before
// reading on if it is still needed.
bool Cursor::key(std::string_view& out) {
  skip_ws();
  if (pos_ >= t_.size() || t_[pos_] != '"') return false;
  // Most keys are plain ASCII without escapes: a view into the text.
  size_t end = pos_ + 1;
  while (end < t_.size() && plain_string_byte(static_cast<unsigned char>(t_[end]))) ++end;
  if (end < t_.size() && t_[end] == '"') {
    out = t_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
  } else {
    // The fast scan stopped at something other than a quote. `pos_` has not moved, so scan_string
    // starts over from the opening quote, decoding escapes and checking UTF-8.
    key_buffer_.clear();
    size_t at = 0;
    if (scan_string(t_, pos_, key_buffer_, at) != ScanError::None) return false;
    out = key_buffer_;
  }
  skip_ws();
  if (pos_ >= t_.size() || t_[pos_] != ':') return false;
  ++pos_;
  return true;
}

// Passes over one value of any kind by running the normal reads and dropping their results, so
// skipped text must still be valid JSON within the nesting limit. All levels can share `scratch_`
// because its content is never used.
bool Cursor::skip() {
  switch (peek()) {
    case '{': {
      if (!enter_object()) return false;
      bool more = false, first = true;
      std::string_view k;
      for (;;) {
        if (!next_member(more, first)) return false;
        if (!more) return true;
        if (!key(k) || !skip()) return false;
      }
    }
    case '[': {
      if (!enter_array()) return false;
      bool more = false, first = true;
      for (;;) {
        if (!next_item(more, first)) return false;
        if (!more) return true;
        if (!skip()) return false;
      }
    }
    case '"': return string(scratch_);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: {
      Number n;
      return number(n);
    }
  }
}

// Builds a Value straight from the text, without a Content in between. `out` is assigned only once
// the whole value has been read, so a failure leaves it as it was.
bool Cursor::value(Value& out) {
  switch (peek()) {
    case '{': {
      if (!enter_object()) return false;
      Object o;
      bool more = false, first = true;
      std::string_view k;
      for (;;) {
        if (!next_member(more, first)) return false;
        if (!more) break;
        if (!key(k)) return false;
        // A repeated key keeps its last value.
        Value& slot = o[std::string(k)];
        slot = Value();
        if (!value(slot)) return false;
      }
      out = Value(std::move(o));
      return true;
    }
    case '[': {
      if (!enter_array()) return false;
      Array a;
      bool more = false, first = true;
      for (;;) {
        if (!next_item(more, first)) return false;
        if (!more) break;
        a.emplace_back();
        if (!value(a.back())) return false;
      }
      out = Value(std::move(a));
      return true;
    }
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!boolean(b)) return false;
      out = Value(b);
      return true;
    }
    case 'n':
      if (!null()) return false;
      out = Value();
      return true;
    default: {
      Number n;
      if (!number(n)) return false;
      switch (n.kind) {
        case Content::U64: out = Value(static_cast<uint64_t>(n.u)); break;
        case Content::I64: out = Value::i64(n.i); break;
        default: out = Value(n.f); break;
      }
      return true;
    }
  }
}

bool Cursor::content(Content& out) {
  skip_ws();
  // The parser continues at this position and depth.
  Parser p{t_, pos_, 1, 0, depth_, {}};
  if (!p.parse_value(out)) return false;
  // Only the position is taken back: a successful parse has closed all it opened, so the depth is
  // unchanged. On failure `pos_` stays at the start of the value and the parser's message is
  // dropped.
  pos_ = p.pos;
  return true;
}

// Parses one value and ignores what comes after it. `consumed` may be null; it is set only on
// success, to the offset just past the value, which is what trailing_error takes.
Result<Content, std::string> parse_content_prefix(std::string_view text, size_t* consumed) {
  Parser p{text, 0, 1, 0, 0, {}};
  Content out;
  if (!p.parse_value(out)) return err(std::move(p.error));
  if (consumed) *consumed = p.pos;
  return out;
}

std::optional<std::string> trailing_error(std::string_view text, size_t consumed) {
  Parser p{text, 0, 1, 0, 0, {}};
  // The error's line and column are counted from the start of the text.
  p.pos = consumed;
  p.skip_ws();
  if (p.pos < text.size()) {
    p.fail_here("trailing characters");
    return p.error;
  }
  return std::nullopt;
}

Result<Content, std::string> parse_content(std::string_view text) {
  size_t used = 0;
  auto c = parse_content_prefix(text, &used);
  if (!c.ok()) return c;
  if (auto e = trailing_error(text, used)) return err(std::move(*e));
  return c;
}

// Drops what a Value has no place for: source marks and repeated keys. insert_or_assign lets the
// last of equal keys win, the same result that Cursor::value gives.
Value from_content(const Content& c) {
  switch (c.kind) {
    case Content::Null: return Value();
    case Content::Bool: return Value(c.b);
    case Content::U64: return Value(static_cast<uint64_t>(c.u));
    case Content::I64: return Value::i64(c.i);
    case Content::F64: return Value(c.f);
    case Content::Str: return Value(c.s);
    case Content::Seq: {
      json::Array a;
      a.reserve(c.items.size());
      for (const auto& e : c.items) a.push_back(from_content(e));
      return Value(std::move(a));
    }
    case Content::Map: {
      json::Object o;
      for (const auto& [k, e] : c.entries) o.insert_or_assign(k.s, from_content(e));
      return Value(std::move(o));
    }
  }
  return Value();
}

// Rebuilds the tree as Content. Members follow the iteration order of the Value's object, so an
// input order lost in from_content does not come back, and no source marks are set here.
Content to_content(const Value& v) {
  switch (v.kind()) {
    case Value::Null: return Content::null();
    case Value::Bool: return Content::boolean(v.as_bool());
    case Value::U64: return Content::u64(v.as_u64());
    case Value::I64: return Content::i64(v.as_i64());
    case Value::F64: return Content::f64(v.as_f64());
    case Value::String: return Content::str(v.as_string());
    case Value::Array: {
      Content c = Content::seq();
      c.items.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) c.items.push_back(to_content(e));
      return c;
    }
    case Value::Object: {
      Content c = Content::map();
      c.entries.reserve(v.as_object().size());
      for (const auto& [k, e] : v.as_object()) c.put(k, to_content(e));
      return c;
    }
  }
  return Content::null();
}

// Goes by way of Content and not Cursor, so a failure comes with a message that names line and
// column.
Result<Value, std::string> parse(std::string_view text) {
  return from_content(VS_TRY(parse_content(text)));
}

}  // namespace vs::json
