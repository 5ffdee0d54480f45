#include "codec/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/number.h"
#include "base/unicode.h"

namespace vs::json {

using codec::Content;
using codec::Mark;

double Value::to_f64() const {
  switch (kind()) {
    case U64: return static_cast<double>(as_u64());
    case I64: return static_cast<double>(as_i64());
    case F64: return as_f64();
    default: return 0.0;
  }
}

const Value* Value::get(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](const std::string& key) {
  if (is_null()) v_ = json::Object{};
  return std::get<json::Object>(v_)[key];
}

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
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !equal(i->second, j->second)) return false;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- writing

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out.append(esc);
    } else {
      out.append("\\u00");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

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

}  // namespace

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

std::string leaf_as_text(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return v.as_string();
  return write(v);
}

// ---------------------------------------------------------------- parsing

namespace {

constexpr int kMaxDepth = 128;

struct Parser {
  std::string_view t;
  size_t pos = 0;
  uint32_t line = 1;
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

  void advance() {
    if (t[pos] == '\n') {
      ++line;
      line_start = pos + 1;
    }
    ++pos;
  }

  void skip_ws() {
    while (pos < t.size()) {
      char c = t[pos];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        advance();
      else
        break;
    }
  }

  bool parse_value(Content& out) {
    skip_ws();
    if (pos >= t.size()) return fail_eof("EOF while parsing a value");
    out.has_marks = true;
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
        if (c == '-' || (c >= '0' && c <= '9'))
          ok = parse_number(out);
        else
          return fail_here("expected value");
    }
    if (!ok) return false;
    out.end = here();
    return true;
  }

  bool parse_ident(std::string_view word, Content& out, Content v) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (pos >= t.size()) return fail_eof("EOF while parsing a value");
      if (t[pos] != word[k]) return fail_here("expected ident");
      advance();
    }
    Mark s = out.start;
    out = std::move(v);
    out.has_marks = true;
    out.start = s;
    return true;
  }

  bool parse_number(Content& out) {
    size_t begin = pos;
    bool neg = false;
    if (t[pos] == '-') {
      neg = true;
      advance();
    }
    if (pos >= t.size()) return fail_eof("EOF while parsing a value");
    bool is_float = false;
    if (t[pos] == '0') {
      advance();
      if (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') return fail_here("invalid number");
    } else if (t[pos] >= '1' && t[pos] <= '9') {
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') advance();
    } else {
      return fail_here("invalid number");
    }
    if (pos < t.size() && t[pos] == '.') {
      is_float = true;
      advance();
      if (pos >= t.size()) return fail_eof("EOF while parsing a value");
      if (!(t[pos] >= '0' && t[pos] <= '9')) return fail_here("invalid number");
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') advance();
    }
    if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
      is_float = true;
      advance();
      if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) advance();
      if (pos >= t.size()) return fail_eof("EOF while parsing a value");
      if (!(t[pos] >= '0' && t[pos] <= '9')) return fail_here("invalid number");
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') advance();
    }
    std::string_view text = t.substr(begin, pos - begin);
    if (!is_float) {
      if (!neg) {
        uint64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) {
          out.kind = Content::U64;
          out.u = v;
          return true;
        }
      } else {
        int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) {
          if (v == 0) {  // "-0" is a float
            out.kind = Content::F64;
            out.f = -0.0;
          } else {
            out.kind = Content::I64;
            out.i = v;
          }
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero, overflow is refused.
      size_t epos = text.find_first_of("eE");
      bool tiny = epos != std::string_view::npos && text.find('-', epos) != std::string_view::npos;
      if (!tiny) return fail_at(pos - 1, "number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return fail_at(begin, "invalid number");
    }
    if (std::isinf(d)) return fail_at(pos - 1, "number out of range");
    out.kind = Content::F64;
    out.f = d;
    return true;
  }

  bool read_hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos >= t.size()) return fail_eof("EOF while parsing a string");
      int d = hex_digit(t[pos]);
      if (d < 0) return fail_here("invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
      advance();
    }
    return true;
  }

  bool parse_string(std::string& out) {
    advance();  // opening quote
    out.clear();
    for (;;) {
      if (pos >= t.size()) return fail_eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(t[pos]);
      if (c == '"') {
        advance();
        return true;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (pos >= t.size()) return fail_eof("EOF while parsing a string");
        char e = t[pos];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            advance();
            uint32_t cp;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail_at(pos - 1, "lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos >= t.size()) return fail_eof("EOF while parsing a string");
              if (t[pos] != '\\') return fail_here("unexpected end of hex escape");
              advance();
              if (pos >= t.size()) return fail_eof("EOF while parsing a string");
              if (t[pos] != 'u') return fail_here("unexpected end of hex escape");
              advance();
              uint32_t lo;
              if (!read_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF)
                return fail_at(pos - 1, "lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, static_cast<char32_t>(cp));
            continue;
          }
          default: return fail_here("invalid escape");
        }
        advance();
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        advance();
        continue;
      }
      // A multi-byte character must be valid UTF-8.
      size_t p = pos;
      char32_t cp;
      decode_utf8(t, p, cp);
      if (!is_valid_utf8(t.substr(pos, p - pos))) return fail_here("invalid unicode code point");
      out.append(t.substr(pos, p - pos));
      pos = p;
    }
  }

  bool enter() {
    if (++depth > kMaxDepth) return fail_here("recursion limit exceeded");
    return true;
  }

  bool parse_array(Content& out) {
    if (!enter()) return false;
    advance();
    out.kind = Content::Seq;
    skip_ws();
    if (pos >= t.size()) return fail_eof("EOF while parsing a list");
    if (t[pos] == ']') {
      advance();
      --depth;
      return true;
    }
    for (;;) {
      Content item;
      if (!parse_value(item)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing a list");
      char c = t[pos];
      if (c == ']') {
        advance();
        --depth;
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `]`");
      advance();
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing a value");
      if (t[pos] == ']') return fail_here("trailing comma");
    }
  }

  bool parse_object(Content& out) {
    if (!enter()) return false;
    advance();
    out.kind = Content::Map;
    skip_ws();
    if (pos >= t.size()) return fail_eof("EOF while parsing an object");
    if (t[pos] == '}') {
      advance();
      --depth;
      return true;
    }
    for (;;) {
      if (t[pos] != '"') return fail_here("key must be a string");
      Content key;
      key.kind = Content::Str;
      key.has_marks = true;
      key.start = here();
      if (!parse_string(key.s)) return false;
      key.end = here();
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing an object");
      if (t[pos] != ':') return fail_here("expected `:`");
      advance();
      Content value;
      if (!parse_value(value)) return false;
      out.entries.emplace_back(std::move(key), std::move(value));
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing an object");
      char c = t[pos];
      if (c == '}') {
        advance();
        --depth;
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `}`");
      advance();
      skip_ws();
      if (pos >= t.size()) return fail_eof("EOF while parsing a value");
      if (t[pos] == '}') return fail_here("trailing comma");
    }
  }
};

}  // namespace

Result<Content, std::string> parse_content_prefix(std::string_view text, size_t* consumed) {
  Parser p{text, 0, 1, 0, 0, {}};
  Content out;
  if (!p.parse_value(out)) return err(std::move(p.error));
  if (consumed) *consumed = p.pos;
  return out;
}

std::optional<std::string> trailing_error(std::string_view text, size_t consumed) {
  Parser p{text, 0, 1, 0, 0, {}};
  // Re-establish the line bookkeeping up to `consumed`.
  while (p.pos < consumed) p.advance();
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

Result<Value, std::string> parse(std::string_view text) {
  auto c = parse_content(text);
  if (!c.ok()) return err(std::move(c).error());
  return from_content(*c);
}

}  // namespace vs::json
