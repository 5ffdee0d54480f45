#include "trace/leak_scan.h"

#include <algorithm>

#include "base/unicode.h"
#include "trace/app_kind.h"
#include "trace/refs.h"

namespace vs::trace {

bool has_readable_corpus(std::string_view kind) { return app_kind(kind).readable(); }

std::optional<std::string> scan_corpus(const std::vector<LeakAssertion>& assertions,
                                       const Corpus& corpus, SecretSet& secrets) {
  for (const auto& a : assertions) {
    const std::string step = std::to_string(a.step);
    // (declared reference, label) of every leak of this assertion.
    std::vector<std::pair<std::string_view, std::string_view>> leaks;
    for (const auto& declared : a.declared) {
      auto value = resolve_refs(declared, secrets);
      if (!value.ok()) return value.error().display();
      if (char_count(*value) < kMinSecretChars) {
        return "assert_no_secret_leak (step " + step + "): " + declared +
               " resolves to a value shorter than the " + std::to_string(kMinSecretChars) +
               "-character minimum needed to scan for it precisely; a secret that short cannot "
               "be asserted without false positives";
      }
      for (const auto& entry : corpus) {
        if (entry.text.find(*value) != std::string::npos) {
          leaks.emplace_back(declared, entry.label);
          break;
        }
      }
    }
    if (leaks.empty()) continue;
    std::stable_sort(leaks.begin(), leaks.end());
    std::string list;
    for (const auto& [declared, label] : leaks) {
      if (!list.empty()) list += "; ";
      list += declared;
      list += " in ";
      list += label;
    }
    return "assert_no_secret_leak (step " + step + "): a declared secret appeared in the run output: " +
           list;
  }
  return std::nullopt;
}

namespace {

// The code point of a value byte that is not UTF-8: no escape decodes to
// it, so such a byte matches only as written.
constexpr char32_t kInvalidUnit = 0xFFFFFFFF;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at `pos`, or -1.
int64_t hex_at(std::string_view text, size_t pos, size_t digits) {
  if (pos > text.size() || text.size() - pos < digits) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hex_digit(text[pos + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// cannot lead one.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// One escaped spelling found in a text: the code point it stands for and
// where it ends.
struct Spelling {
  char32_t cp;
  size_t end;
};

// A percent-encoded character at `pos`: one "%XX" per byte of its UTF-8
// form ("%26", "%C3%A9").
std::optional<Spelling> percent_at(std::string_view text, size_t pos) {
  const int64_t lead = hex_at(text, pos + 1, 2);
  if (lead < 0) return std::nullopt;
  const size_t n = utf8_length(static_cast<unsigned char>(lead));
  if (n == 0) return std::nullopt;
  std::string bytes(1, static_cast<char>(lead));
  size_t at = pos + 3;
  for (size_t i = 1; i < n; ++i, at += 3) {
    if (at >= text.size() || text[at] != '%') return std::nullopt;
    const int64_t b = hex_at(text, at + 1, 2);
    if (b < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(b));
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  size_t read = 0;
  char32_t cp = 0;
  decode_utf8(bytes, read, cp);
  return Spelling{cp, at};
}

// A JSON string escape at `pos`: "\n" and its kind, or "\uXXXX" (a
// surrogate pair for a character above U+FFFF).
std::optional<Spelling> json_escape_at(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size()) return std::nullopt;
  switch (text[pos + 1]) {
    case '"': return Spelling{U'"', pos + 2};
    case '\\': return Spelling{U'\\', pos + 2};
    case '/': return Spelling{U'/', pos + 2};
    case 'b': return Spelling{U'\b', pos + 2};
    case 'f': return Spelling{U'\f', pos + 2};
    case 'n': return Spelling{U'\n', pos + 2};
    case 'r': return Spelling{U'\r', pos + 2};
    case 't': return Spelling{U'\t', pos + 2};
    case 'u': break;
    default: return std::nullopt;
  }
  const int64_t unit = hex_at(text, pos + 2, 4);
  if (unit < 0) return std::nullopt;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
  if (unit < 0xD800 || unit > 0xDBFF) return Spelling{static_cast<char32_t>(unit), pos + 6};
  if (pos + 7 >= text.size() || text[pos + 6] != '\\' || text[pos + 7] != 'u') return std::nullopt;
  const int64_t low = hex_at(text, pos + 8, 4);
  if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
  return Spelling{static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), pos + 12};
}

// The named character references HTML writers and the browser's page
// serialisation use for the characters they escape.
struct NamedReference {
  std::string_view name;
  char32_t cp;
};
constexpr NamedReference kNamedReferences[] = {
    {"amp", U'&'},  {"AMP", U'&'},   {"lt", U'<'},   {"LT", U'<'},     {"gt", U'>'},
    {"GT", U'>'},   {"quot", U'"'},  {"QUOT", U'"'}, {"apos", U'\''}, {"nbsp", U'\u00A0'},
};

// An HTML character reference at `pos`, ended by ";": a named one, "&#38;"
// or "&#x26;".
std::optional<Spelling> html_reference_at(std::string_view text, size_t pos) {
  // The longest reference read: "&#x" and six hex digits, or "&#" and
  // seven decimal ones (leading zeros included), and ";".
  constexpr size_t kLongest = 10;
  const size_t found = text.substr(pos + 1, kLongest).find(';');
  if (found == std::string_view::npos) return std::nullopt;
  const size_t semi = pos + 1 + found;
  const std::string_view body = text.substr(pos + 1, semi - pos - 1);
  if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    uint32_t cp = 0;
    for (char c : digits) {
      const int d = hex ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) return std::nullopt;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (cp > 0x10FFFF) return std::nullopt;
    }
    return Spelling{static_cast<char32_t>(cp), semi + 1};
  }
  for (const NamedReference& r : kNamedReferences)
    if (body == r.name) return Spelling{r.cp, semi + 1};
  return std::nullopt;
}

// The escaped spelling of one character that starts at `pos`, if any.
std::optional<Spelling> escape_at(std::string_view text, size_t pos) {
  switch (text[pos]) {
    case '%': return percent_at(text, pos);
    case '+': return Spelling{U' ', pos + 1};
    case '\\': return json_escape_at(text, pos);
    case '&': return html_reference_at(text, pos);
    default: return std::nullopt;
  }
}

constexpr unsigned char kEscapeBytes[] = {'%', '+', '\\', '&'};

}  // namespace

void SecretSet::add(std::string_view value, std::string_view name) {
  if (char_count(value) < kMinSecretChars) return;
  std::lock_guard lock(mu_);
  // Longest first, then by bytes: the first value that matches at a
  // position is the longest one there.
  auto before = [](const Kept& a, std::string_view b) {
    if (a.value.size() != b.size()) return a.value.size() > b.size();
    return std::string_view(a.value) < b;
  };
  auto it = std::lower_bound(values_.begin(), values_.end(), value, before);
  if (it != values_.end() && it->value == value) {
    if (it->name.empty()) it->name = std::string(name);
    return;
  }
  Kept kept{std::string(value), {}, std::string(name)};
  for (size_t pos = 0; pos < value.size();) {
    const size_t n = utf8_length(static_cast<unsigned char>(value[pos]));
    const size_t start = pos;
    char32_t cp = kInvalidUnit;
    if (n != 0 && value.size() - pos >= n && is_valid_utf8(value.substr(pos, n))) {
      decode_utf8(value, pos, cp);
    } else {
      ++pos;
    }
    kept.units.push_back(Unit{cp, static_cast<uint32_t>(start), static_cast<uint32_t>(pos - start)});
  }
  values_.insert(it, std::move(kept));
  first_bytes_[static_cast<unsigned char>(value[0])] = true;
  for (unsigned char b : kEscapeBytes) first_bytes_[b] = true;
}

size_t SecretSet::match_end_locked(std::string_view text, size_t pos) const {
  // Several spellings of a character may start at one place ("&" as
  // written, or "&amp;"), so each value is followed along every one of
  // them: `at` holds the text positions reached after its first k
  // characters. They are few: one per spelling that fits.
  const std::optional<Spelling> first = escape_at(text, pos);
  size_t best = 0;
  std::vector<size_t> at, next;
  for (const Kept& kept : values_) {
    const Unit& u0 = kept.units.front();
    const std::string_view raw0(kept.value.data() + u0.offset, u0.size);
    const bool as_written = text.compare(pos, raw0.size(), raw0) == 0;
    if (!as_written && !(first && first->cp == u0.cp)) continue;
    at.assign(1, pos);
    for (const Unit& u : kept.units) {
      const std::string_view raw(kept.value.data() + u.offset, u.size);
      next.clear();
      for (size_t p : at) {
        if (p >= text.size()) continue;
        if (text.compare(p, raw.size(), raw) == 0) next.push_back(p + raw.size());
        if (auto e = escape_at(text, p); e && e->cp == u.cp) next.push_back(e->end);
      }
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      std::swap(at, next);
      if (at.empty()) break;
    }
    if (!at.empty()) best = std::max(best, at.back());
  }
  return best;
}

std::string SecretSet::scrub_locked(std::string_view text, bool* changed) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (first_bytes_[static_cast<unsigned char>(text[i])]) {
      if (const size_t end = match_end_locked(text, i); end > i) {
        out += kMask;
        i = end;
        if (changed) *changed = true;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string SecretSet::scrub(std::string_view text) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) return std::string(text);
  return scrub_locked(text, nullptr);
}

bool SecretSet::scrub_in_place(std::string& text) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) return false;
  bool changed = false;
  std::string out = scrub_locked(text, &changed);
  if (changed) text = std::move(out);
  return changed;
}

json::Value SecretSet::scrub_value_locked(const json::Value& v) const {
  switch (v.kind()) {
    case json::Value::String:
      return json::Value(scrub_locked(v.as_string(), nullptr));
    case json::Value::Array: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const auto& item : v.as_array()) out.push_back(scrub_value_locked(item));
      return json::Value(std::move(out));
    }
    case json::Value::Object: {
      json::Object out;
      // Two keys may scrub to the same text; the later one is kept, as a
      // generic object keeps the last of repeated keys.
      for (const auto& [k, item] : v.as_object()) {
        out.insert_or_assign(scrub_locked(k, nullptr), scrub_value_locked(item));
      }
      return json::Value(std::move(out));
    }
    default:
      return v;
  }
}

json::Value SecretSet::scrub_value(const json::Value& v) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) return v;
  return scrub_value_locked(v);
}

bool SecretSet::occurs_in(std::string_view text) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (first_bytes_[static_cast<unsigned char>(text[i])] && match_end_locked(text, i) > i) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> SecretSet::named_values() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Kept& k : values_)
    if (!k.name.empty()) out.emplace_back(k.value, k.name);
  return out;
}

std::vector<std::string> SecretSet::values() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Kept& k : values_) out.push_back(k.value);
  return out;
}

bool SecretSet::contains(std::string_view value) const {
  std::lock_guard lock(mu_);
  return std::any_of(values_.begin(), values_.end(), [&](const Kept& k) { return k.value == value; });
}

size_t SecretSet::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

void SecretSet::clear() {
  std::lock_guard lock(mu_);
  values_.clear();
  first_bytes_.fill(false);
}

}  // namespace vs::trace
