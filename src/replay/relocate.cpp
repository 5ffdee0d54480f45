#include "replay/relocate.h"

#include <string_view>

#include "base/unicode.h"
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

// A fingerprint kind's tag and role: the role the kind names, else the one
// its tag (and an input's type) implies; empty when there is none.
struct KindParts {
  std::string_view tag;
  std::string_view role;
};

KindParts parts_of(std::string_view kind) {
  KindParts out;
  const size_t open = kind.find('[');
  out.tag = kind.substr(0, open);
  std::string_view inner;
  if (open != std::string_view::npos && kind.back() == ']') inner = kind.substr(open + 1, kind.size() - open - 2);
  if (inner.starts_with("role=")) {
    out.role = inner.substr(5);
    return out;
  }
  if (out.tag == "a") out.role = "link";
  if (out.tag == "button") out.role = "button";
  if (out.tag == "select") out.role = "combobox";
  if (out.tag == "textarea") out.role = "textbox";
  if (out.tag == "input") {
    if (inner == "submit" || inner == "button" || inner == "reset" || inner == "image")
      out.role = "button";
    else if (inner == "checkbox" || inner == "radio" || inner == "file" || inner == "hidden" || inner == "range" ||
             inner == "color")
      out.role = inner;
    else
      out.role = "textbox";
  }
  return out;
}

bool same_control(const std::optional<trace::Fingerprint>& seen, const trace::Fingerprint& observed) {
  return seen && seen->kind == observed.kind && seen->name == observed.name;
}

}  // namespace

bool same_kind(std::string_view observed, std::string_view seen) {
  if (observed == seen) return true;
  const KindParts a = parts_of(observed), b = parts_of(seen);
  if (a.tag == b.tag && (a.tag != "input" || a.role == b.role)) return true;
  return !a.role.empty() && a.role == b.role;
}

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

  // Its caption, with plain single spaces as a flow quotes it, which an
  // exact lookup must take back to it.
  auto hint = driver.a11y_hint(by_name);
  if (!hint.ok() || !*hint) return std::nullopt;
  std::string caption = collapse_white_space((*hint)->name);
  if (caption.empty()) return std::nullopt;
  driver::UiaSelector by_caption;
  by_caption.name = caption;
  by_caption.text_match = trace::TextMatch::Exact;
  auto found = driver.fingerprint(by_caption);
  if (!found.ok() || !same_control(*found, observed)) return std::nullopt;
  return caption;
}

}  // namespace vs::replay

