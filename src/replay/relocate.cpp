#include "replay/relocate.h"

#include <string_view>

#include "base/unicode.h"
#include "codec/json.h"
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

// An exact lookup of a caption never looks past this many matches for the
// control.
constexpr uint32_t kMaxOrdinal = 20;

// The exact lookup of a caption, the `ordinal`th match when above 1.
driver::UiaSelector by_caption(const std::string& caption, uint32_t ordinal) {
  driver::UiaSelector sel;
  sel.name = caption;
  sel.text_match = trace::TextMatch::Exact;
  if (ordinal > 1) sel.nth = ordinal;
  return sel;
}

// Which match of an exact lookup of the caption is the observed control (a
// control with a form name only one element bears); none when no match up
// to kMaxOrdinal is.
std::optional<uint32_t> ordinal_of(driver::AppDriver& driver, const std::string& caption,
                                   const trace::Fingerprint& observed) {
  for (uint32_t n = 1; n <= kMaxOrdinal; ++n) {
    auto found = driver.fingerprint(by_caption(caption, n));
    if (!found.ok() || !*found) return std::nullopt;
    if (same_control(*found, observed)) return n;
  }
  return std::nullopt;
}

std::optional<Relocated> by_name(driver::AppDriver& driver, const trace::Fingerprint& observed) {
  const auto tag = tag_of(*observed.kind);
  if (!tag) return std::nullopt;
  // The one element of that tag bearing that name, of the observed kind.
  driver::UiaSelector named;
  named.css = *tag + "[name=" + css_string(*observed.name) + "]";
  auto count = driver::count_matching(driver, named, 2);
  if (!count.ok() || *count != 1) return std::nullopt;
  auto seen = driver.fingerprint(named);
  if (!seen.ok() || !same_control(*seen, observed)) return std::nullopt;

  // Its caption, with plain single spaces as a flow quotes it, which an
  // exact lookup must take back to it.
  auto hint = driver.a11y_hint(named);
  if (!hint.ok() || !*hint) return std::nullopt;
  std::string caption = collapse_white_space((*hint)->name);
  if (caption.empty()) return std::nullopt;
  auto ordinal = ordinal_of(driver, caption, observed);
  if (!ordinal) return std::nullopt;
  return Relocated{std::move(caption), *ordinal, Relocated::By::Name};
}

// Text with every kind of space as a plain one, runs as one space and none
// at either end, as a lookup reads captions.
std::string collapsed(std::string_view text) { return collapse_white_space(text); }

// The fingerprint kind of a scene entry, as the driver's fingerprint words
// it: "input[type]", "tag[role=role]" or the tag.
std::string scene_kind(const json::Value& entry) {
  auto member = [&](const char* key) -> std::string {
    const json::Value* v = entry.get(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  const std::string tag = member("tag");
  if (tag == "input") {
    std::string type = member("type");
    for (char& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return "input[" + (type.empty() ? std::string("text") : type) + "]";
  }
  const std::string role = member("role");
  return role.empty() ? tag : tag + "[role=" + role + "]";
}

// A control without a form name: the one caption, among the screen's
// elements of the observed kind, that holds the old caption's words; an
// exact lookup of it must find one element only, of that kind and without
// a name.
std::optional<Relocated> by_words(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                  std::string_view old_caption) {
  if (collapsed(old_caption).empty()) return std::nullopt;
  auto scene = driver.scene();
  if (!scene.ok() || !*scene) return std::nullopt;
  auto parsed = json::parse(**scene);
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::optional<std::string> found;
  for (const json::Value& entry : parsed->as_array()) {
    if (!entry.is_object() || !same_kind(*observed.kind, scene_kind(entry))) continue;
    for (const char* key : {"text", "label", "value"}) {
      const json::Value* v = entry.get(key);
      if (!v || !v->is_string()) continue;
      std::string caption = collapsed(v->as_string());
      if (caption.empty() || caption == collapsed(old_caption) || !holds_words(caption, old_caption)) continue;
      if (found && *found != caption) return std::nullopt;
      found = std::move(caption);
    }
  }
  if (!found) return std::nullopt;
  auto count = driver::count_matching(driver, by_caption(*found, 1), 2);
  if (!count.ok() || *count != 1) return std::nullopt;
  auto seen = driver.fingerprint(by_caption(*found, 1));
  if (!seen.ok() || !*seen || !(*seen)->kind || (*seen)->name || !same_kind(*observed.kind, *(*seen)->kind))
    return std::nullopt;
  return Relocated{std::move(*found), 1, Relocated::By::Words};
}

}  // namespace

bool same_kind(std::string_view observed, std::string_view seen) {
  if (observed == seen) return true;
  const KindParts a = parts_of(observed), b = parts_of(seen);
  if (a.tag == b.tag && (a.tag != "input" || a.role == b.role)) return true;
  return !a.role.empty() && a.role == b.role;
}

std::optional<Relocated> relocate_control(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                          std::string_view old_caption) {
  if (!observed.kind) return std::nullopt;
  if (observed.name && !observed.name->empty()) return by_name(driver, observed);
  return by_words(driver, observed, old_caption);
}

bool holds_words(std::string_view caption, std::string_view words) {
  auto folded = [](std::string_view text) {
    std::string out = collapsed(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  };
  // A byte past ASCII belongs to a letter of some script.
  auto word_char = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
  };
  const std::string text = folded(caption);
  const std::string needle = folded(words);
  if (needle.empty()) return false;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    const bool starts = at == 0 || !word_char(text[at - 1]) || !word_char(needle.front());
    const bool ends = end == text.size() || !word_char(text[end]) || !word_char(needle.back());
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace vs::replay

