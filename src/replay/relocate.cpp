#include "replay/relocate.h"

#include <string_view>

#include "driver/counting.h"

namespace vs::replay {
namespace {

// The tag of a fingerprint kind ("input[submit]" → "input", "div[role=button]"
// → "div", "select" → "select"); none when it is not a plain tag name.
std::optional<std::string> tag_of(std::string_view kind) {
  const std::string_view tag = kind.substr(0, kind.find('['));
  if (tag.empty()) return std::nullopt;
  for (char c : tag) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) return std::nullopt;
  }
  return std::string(tag);
}

// A CSS string holding `text` exactly: quotes and backslashes escaped, line
// breaks and other control characters written as code points.
std::string css_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += '\\';
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool same_control(const std::optional<trace::Fingerprint>& seen, const trace::Fingerprint& observed) {
  return seen && seen->kind == observed.kind && seen->name == observed.name;
}

}  // namespace

std::optional<std::string> relocated_caption(driver::AppDriver& driver, const trace::Fingerprint& observed) {
  if (!observed.kind || !observed.name || observed.name->empty()) return std::nullopt;
  const auto tag = tag_of(*observed.kind);
  if (!tag) return std::nullopt;

  // The one element of that tag bearing that name, of the observed kind.
  driver::UiaSelector by_name;
  by_name.css = *tag + "[name=" + css_string(*observed.name) + "]";
  auto count = driver::count_matching(driver, by_name, 2);
  if (!count.ok() || *count != 1) return std::nullopt;
  auto seen = driver.fingerprint(by_name);
  if (!seen.ok() || !same_control(*seen, observed)) return std::nullopt;

  // Its caption, which an exact lookup must take back to it.
  auto hint = driver.a11y_hint(by_name);
  if (!hint.ok() || !*hint || (*hint)->name.empty()) return std::nullopt;
  driver::UiaSelector by_caption;
  by_caption.name = (*hint)->name;
  by_caption.text_match = trace::TextMatch::Exact;
  auto found = driver.fingerprint(by_caption);
  if (!found.ok() || !same_control(*found, observed)) return std::nullopt;
  return (*hint)->name;
}

}  // namespace vs::replay

