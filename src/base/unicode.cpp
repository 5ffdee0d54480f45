/*
 * Checks, decodes, repairs, trims, splits, lowercases and quotes UTF-8 text that may be malformed.
 * Multi-byte sequences are read through one decoder, which consumes at least one byte whatever it
 * meets, so the scanning loops always advance. White space is decided by a fixed set of code
 * points, while ICU supplies lowercasing and character categories. The trimming and splitting
 * functions return views into the caller's text, which must outlive them. The ICU case map is
 * opened on first use and then kept for the life of the process.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace vs {

namespace {

struct Decoded {
  size_t len;    // bytes consumed, at least 1
  // A genuine U+FFFD in the text decodes to the same value with `valid` true, so callers must test
  // `valid` to recognise an error.
  char32_t cp;   // U+FFFD when !valid
  bool valid;
};

// Decodes one code point at `i` (i < s.size()). An invalid sequence
// consumes its maximal prefix that could still start a valid character, or
// one byte, so each maximal invalid subsequence is reported once.
Decoded decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, b0, true};
  size_t need;
  char32_t cp;
  // Allowed range of the first continuation byte. Some lead bytes narrow it below, and the loop
  // widens it again for the bytes after that.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, the leads C0 and C1 (which could only start overlong forms) and F5
    // to FF can start no character.
    return {1, 0xFFFD, false};
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {j - i, 0xFFFD, false};
    const auto b = static_cast<unsigned char>(s[j]);
    // The offending byte is not consumed, because it may start a character itself: E2 82 41 yields
    // an invalid sequence of length 2, and the 41 is then read as "A".
    if (b < lo || b > hi) return {j - i, 0xFFFD, false};
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {j - i, cp, true};
}

// Byte length of the White_Space character starting at `i`, or 0.
size_t white_space_at(std::string_view s, size_t i) {
  const Decoded d = decode_at(s, i);
  return d.valid && is_white_space(d.cp) ? d.len : 0;
}

// Byte length of the White_Space character ending at `end`, or 0. A lead
// byte cannot continue an earlier character, so a valid character found by
// stepping back over continuation bytes is the one that ends there.
size_t white_space_before(std::string_view s, size_t end) {
  size_t start = end;
  // Four bytes is the longest UTF-8 character, so the step back is bounded even in a long run of
  // stray continuation bytes.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == end) return 0;
  const Decoded d = decode_at(s, start);
  // The length test rejects a character that ends too early: in 20 80 the step back finds the
  // space, but it ends one byte before `end`, so the stray byte stops the trimming.
  if (!d.valid || start + d.len != end || !is_white_space(d.cp)) return 0;
  return d.len;
}

const UCaseMap* root_case_map() {
  // The empty locale id is the root locale; a null one would take the
  // process default and with it, for example, Turkish dotless-i rules.
  static const UCaseMap* map = [] {
    // A failed open is remembered as null and not tried again; lowercasing then falls back to A-Z
    // only.
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
  // Printable ASCII must leave before the category lookup, since the plain space is a space
  // separator and would be escaped there.
  if (cp < 0x7F) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
      return true;
    default:
      break;
  }
  // Combining marks would otherwise attach to the character before them, such as the opening
  // quote.
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. A
      // hit only ends the fast loop; the code below finds the exact byte.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    // Steps singly to the first non-ASCII byte of a word, and through a tail shorter than eight
    // bytes.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // s[copied, i) is valid text not yet copied: valid runs are copied whole,
  // so a long text costs one copy rather than one append a character.
  size_t copied = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(s, i);
    if (!d.valid) {
      // For 41 FF 42 this copies the "A" and adds U+FFFD, then `copied` moves to 2, so the final
      // append brings the "B".
      out.append(s, copied, i - copied);
      out += "\xEF\xBF\xBD";
      copied = i + d.len;
    }
    i += d.len;
  }
  out.append(s, copied, i - copied);
  return out;
}

std::string terminal_safe(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  size_t copied = 0, i = 0;
  // Copies the pending plain run, writes the escaped form and moves both positions past the `len`
  // source bytes, so callers must not advance `i` themselves.
  auto escape = [&](size_t len, std::string_view form) {
    if (out.empty()) out.reserve(s.size() + 16);
    out.append(s, copied, i - copied);
    out += form;
    i += len;
    copied = i;
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == 0x7F) {
        escape(1, "\\u007f");
        continue;
      }
      if (c < 0x20 && c != '\t' && c != '\n') {
        const char form[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        escape(1, std::string_view(form, 4));
        continue;
      }
      ++i;
      continue;
    }
    const Decoded d = decode_at(s, i);
    if (!d.valid) {
      // Each byte of an invalid sequence as itself: a lone 0x9B is a
      // control sequence to a terminal that reads eight-bit controls.
      for (size_t k = 0; k < d.len; ++k) {
        // `i` is the byte to show, because each escape call moves it on by one.
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const char form[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
        escape(1, std::string_view(form, 4));
      }
      continue;
    }
    const char32_t cp = d.cp;
    if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      // Four hex digits are enough, as the ranges tested above all lie below U+10000.
      const char form[6] = {'\\', 'u', hex[(cp >> 12) & 15], hex[(cp >> 8) & 15], hex[(cp >> 4) & 15], hex[cp & 15]};
      escape(d.len, std::string_view(form, 6));
      continue;
    }
    i += d.len;
  }
  // An escape consumes at least one byte, so zero here means that nothing was escaped.
  if (copied == 0) return std::string(s);
  out.append(s, copied, std::string_view::npos);
  return out;
}

bool decode_utf8(std::string_view s, size_t& pos, char32_t& cp) {
  // At the end both `pos` and `cp` keep their values.
  if (pos >= s.size()) return false;
  const Decoded d = decode_at(s, pos);
  cp = d.cp;
  pos += d.len;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC is split as 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_lower(std::string_view s) {
  const UCaseMap* map = root_case_map();
  // ICU takes 32-bit lengths; the limit keeps the enlarged buffer below within that range. Longer
  // texts have only A-Z lowered.
  if (map == nullptr || s.size() > static_cast<size_t>(INT32_MAX / 3)) return ascii_lower(s);
  const auto len = static_cast<int32_t>(s.size());
  // Lowercasing grows UTF-8 by at most a factor of 3/2 (İ: 2 → 3 bytes);
  // the preflight result covers any other case.
  std::string out(s.size() + s.size() / 2 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(), len, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU reports the full length needed, so the second call gets exactly that. The
    // missing room for a terminator is only a warning to ICU, not a failure.
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), n, s.data(), len, &status);
  }
  if (U_FAILURE(status)) return ascii_lower(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so valid UTF-8 stays valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_letter_or_digit(std::string_view text) {
  size_t pos = 0;
  char32_t cp = 0;
  while (decode_utf8(text, pos, cp)) {
    // Invalid bytes read as U+FFFD, which is neither a letter nor a digit, so they never count.
    if (u_isUAlphabetic(static_cast<UChar32>(cp)) || u_isdigit(static_cast<UChar32>(cp))) return true;
  }
  return false;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const size_t n = white_space_before(s, end);
    // Malformed bytes are not white space, so trimming stops at them.
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::string_view word : split_whitespace(s)) {
    // Words are never empty, so an empty `out` means that this is the first one and needs no
    // separator.
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

std::string plain_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = white_space_at(s, i);
    if (n > 0) {
      // One space per character, not per byte: a two-byte U+00A0 shrinks to one byte. Invalid
      // sequences are copied unchanged below.
      out += ' ';
      i += n;
      continue;
    }
    const size_t len = decode_at(s, i).len;
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = white_space_at(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    // This position holds something other than white space, so the loop below advances at least
    // once and no empty word is stored.
    const size_t start = i;
    while (i < s.size() && white_space_at(s, i) == 0) i += decode_at(s, i).len;
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++count;
  return count;
}

std::string truncate_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // The cut never splits a code point but may part a letter from its combining mark: "e" followed
  // by U+0301, cut to 1, leaves a bare "e". A text with fewer than `n` characters is returned
  // whole.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode_at(s, i).len;
  return std::string(s.substr(0, i));
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    // An invalid sequence carries U+FFFD here, so it matches none of the special cases and reaches
    // the validity test in the default branch.
    switch (d.cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (!d.valid) {
          out += "\xEF\xBF\xBD";
        } else if (needs_unicode_escape(d.cp)) {
          static const char hex[] = "0123456789abcdef";
          char buf[8];
          int n = 0;
          // Digits come out lowest first and are written back in reverse: U+200B fills the buffer
          // with b, 0, 0, 2 and prints as 200b. A code point needs at most six digits, so eight
          // places suffice.
          for (char32_t v = d.cp; v != 0 || n == 0; v >>= 4) buf[n++] = hex[v & 0xF];
          out += "\\u{";
          while (n > 0) out += buf[--n];
          out += '}';
        } else {
          out.append(s, i, d.len);
        }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace vs
