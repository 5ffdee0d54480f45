#include "grammar/tool_calls_pattern.h"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace vs::grammar {

namespace {

// "\x{41}" for one code point.
void append_code_point(std::string& out, UChar32 cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\x{";
  out += digits;
  out += '}';
}

// The ranges of an ICU set pattern as the inside of an RE2 bracket class,
// without surrogates (they never occur in UTF-8 text).
std::string class_body(const char16_t* set_pattern, bool complement) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(set_pattern), status);
  if (U_FAILURE(status)) return {};
  if (complement) set.complement();
  set.remove(0xD800, 0xDFFF);
  std::string body;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    append_code_point(body, set.getRangeStart(i));
    if (set.getRangeEnd(i) != set.getRangeStart(i)) {
      body += '-';
      append_code_point(body, set.getRangeEnd(i));
    }
  }
  return body;
}

// The class letters \d \s \w and their negations: what each becomes
// outside a bracket class and inside one.
struct ClassEscape {
  char letter;
  std::string outside;
  std::string inside;
};

const std::vector<ClassEscape>& class_escapes() {
  static const std::vector<ClassEscape> table = [] {
    const std::string word = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
    const std::string space = class_body(u"[\\p{White_Space}]", false);
    return std::vector<ClassEscape>{
        {'d', "\\p{Nd}", "\\p{Nd}"},
        {'D', "\\P{Nd}", "\\P{Nd}"},
        {'s', "[" + space + "]", space},
        {'S', "[^" + space + "]", class_body(u"[\\p{White_Space}]", true)},
        {'w', "[" + word + "]", word},
        {'W', "[^" + word + "]", class_body(u"[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]", true)},
    };
  }();
  return table;
}

const ClassEscape* class_escape(char letter) {
  for (const auto& e : class_escapes())
    if (e.letter == letter) return &e;
  return nullptr;
}

}  // namespace

std::string rewrite_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  size_t class_body_start = 0;  // where a "]" would still be a literal
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {  // a trailing backslash: the engine refuses it
        out += c;
        break;
      }
      const char e = p[i + 1];
      if (e == 'Q' && !in_class) {  // literal text up to \E, unchanged
        const size_t end = p.find("\\E", i + 2);
        const size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (const ClassEscape* ce = class_escape(e)) {
        out += in_class ? ce->inside : ce->outside;
      } else {
        out += c;
        out += e;
      }
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:]
        const size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']' && i != class_body_start) in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') {
        out += '^';
        ++i;
      }
      class_body_start = i;
      continue;
    }
    if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

Result<Pattern, std::string> Pattern::compile(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(rewrite_pattern(text), options);
  if (!re->ok()) {
    // Prefer the engine's words about the pattern as written.
    const RE2 original(re2::StringPiece(text.data(), text.size()), options);
    return err(original.ok() ? re->error() : original.error());
  }
  return Pattern(std::string(text), std::move(re));
}

bool Pattern::find(std::string_view haystack) const {
  return RE2::PartialMatch(re2::StringPiece(haystack.data(), haystack.size()), *re_);
}

}  // namespace vs::grammar
