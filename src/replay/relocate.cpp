#include "replay/relocate.h"

#include <string_view>
#include <vector>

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

// Whether the element the selector finds is shown; one the driver cannot
// tell about counts as shown, and a driver error as not.
bool shown(driver::AppDriver& driver, const driver::UiaSelector& sel) {
  auto visible = driver.element_visible(sel);
  return visible.ok() && visible->value_or(true);
}

// The selector taking its `n`th match.
driver::UiaSelector nth_of(driver::UiaSelector sel, uint32_t n) {
  sel.nth = n;
  return sel;
}

// Which of the selector's matches (counting from 1, up to kMaxOrdinal) is
// the one shown; none when no match or more than one is, or on a driver
// error.
std::optional<uint32_t> only_shown_match(driver::AppDriver& driver, const driver::UiaSelector& sel) {
  std::optional<uint32_t> found;
  for (uint32_t n = 1; n <= kMaxOrdinal; ++n) {
    const driver::UiaSelector probe = nth_of(sel, n);
    auto exists = driver.element_exists(probe);
    if (!exists.ok()) return std::nullopt;
    if (!*exists) break;
    if (!shown(driver, probe)) continue;
    if (found) return std::nullopt;
    found = n;
  }
  return found;
}

// The exact lookup of a caption, the `ordinal`th match when above 1.
driver::UiaSelector by_caption(const std::string& caption, uint32_t ordinal) {
  driver::UiaSelector sel;
  sel.name = caption;
  sel.text_match = trace::TextMatch::Exact;
  if (ordinal > 1) sel.nth = ordinal;
  return sel;
}

// Which match of an exact lookup of the caption is the observed control (a
// control with a form name only one shown element bears); none when no
// match up to kMaxOrdinal is.
std::optional<uint32_t> ordinal_of(driver::AppDriver& driver, const std::string& caption,
                                   const trace::Fingerprint& observed) {
  for (uint32_t n = 1; n <= kMaxOrdinal; ++n) {
    auto found = driver.fingerprint(by_caption(caption, n));
    if (!found.ok() || !*found) return std::nullopt;
    if (same_control(*found, observed) && shown(driver, by_caption(caption, n))) return n;
  }
  return std::nullopt;
}

std::optional<Relocated> by_name(driver::AppDriver& driver, const trace::Fingerprint& observed) {
  const auto tag = tag_of(*observed.kind);
  if (!tag) return std::nullopt;
  // The one shown element of that tag bearing that name, of the observed
  // kind.
  driver::UiaSelector all_named;
  all_named.css = *tag + "[name=" + css_string(*observed.name) + "]";
  const auto which = only_shown_match(driver, all_named);
  if (!which) return std::nullopt;
  const driver::UiaSelector named = nth_of(all_named, *which);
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
  // The one shown element an exact lookup of it finds; copies kept hidden
  // are passed over.
  const auto which = only_shown_match(driver, by_caption(*found, 1));
  if (!which) return std::nullopt;
  auto seen = driver.fingerprint(by_caption(*found, *which));
  if (!seen.ok() || !*seen || !(*seen)->kind || (*seen)->name || !same_kind(*observed.kind, *(*seen)->kind))
    return std::nullopt;
  return Relocated{std::move(*found), *which, Relocated::By::Words};
}

// How many containers of a scope the follow reads at most, and how many
// lines of a container's text it tries as an anchor.
constexpr uint64_t kMaxContainers = 50;
constexpr size_t kMaxAnchorLines = 20;

// The CSS selector of a scope's containers: the list the word `item` stands
// for, or the selector after "css:"; none for any other container.
std::optional<std::string> container_css(const std::string& container) {
  if (container == "item") return std::string(driver::kItemContainers);
  if (container.starts_with("css:")) return container.substr(4);
  return std::nullopt;
}

// The lines of an element's text as a lookup reads them (white space
// collapsed), blank ones and ones without a letter or digit left out.
std::vector<std::string> text_lines(driver::AppDriver& driver, const driver::UiaSelector& element) {
  std::vector<std::string> out;
  auto text = driver.read_text(element);
  if (!text.ok()) return out;
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = collapse_white_space(std::string_view(*text).substr(start, end - start));
    if (!line.empty() && has_letter_or_digit(line)) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// The scope with `anchor` in its anchor's place, as a lookup.
driver::UiaSelector anchored(const driver::ScopeQuery& scope, const std::string& anchor) {
  driver::UiaSelector sel;
  sel.scope = scope;
  sel.scope->anchor = anchor;
  return sel;
}

// Whether the scope, anchored by `anchor`, finds the control: the observed
// one by kind and form name, or (`by_kind`) an element of the observed kind
// without a form name.
bool finds_control(driver::AppDriver& driver, const driver::ScopeQuery& scope, const std::string& anchor,
                   const trace::Fingerprint& observed, bool by_kind) {
  const driver::UiaSelector sel = anchored(scope, anchor);
  auto exists = driver.element_exists(sel);
  if (!exists.ok() || !*exists) return false;
  auto seen = driver.fingerprint(sel);
  if (!seen.ok() || !*seen) return false;
  if (!by_kind) return same_control(*seen, observed);
  return (*seen)->kind && !(*seen)->name && same_kind(*observed.kind, *(*seen)->kind);
}

// The container holding the one element that bears the observed form name,
// its innermost of the scope's kind; its first line that anchors the scope
// back to the control.
std::optional<Relocated> anchor_by_name(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                        const driver::ScopeQuery& scope, const std::string& containers) {
  const auto tag = tag_of(*observed.kind);
  if (!tag) return std::nullopt;
  const std::string named = *tag + "[name=" + css_string(*observed.name) + "]";
  auto count = driver::count_matching(driver, driver::UiaSelector::by_css(named), 2);
  if (!count.ok() || *count != 1) return std::nullopt;
  // Every container holding the element is one of its ancestors, so the
  // last of them in document order is the innermost.
  const driver::UiaSelector holders = driver::UiaSelector::by_css(":is(" + containers + "):has(" + named + ")");
  auto held = driver::count_matching(driver, holders, kMaxContainers);
  if (!held.ok() || *held == 0) return std::nullopt;
  const std::vector<std::string> lines = text_lines(driver, nth_of(holders, static_cast<uint32_t>(*held)));
  for (size_t i = 0; i < lines.size() && i < kMaxAnchorLines; ++i) {
    if (lines[i] == scope.anchor) continue;
    if (finds_control(driver, scope, lines[i], observed, false)) return Relocated{lines[i], 1, Relocated::By::Name};
  }
  return std::nullopt;
}

// The one line, among the texts of the scope's containers, that holds the
// old anchor's words, when the scope anchored by it finds an element of the
// observed kind without a form name.
std::optional<Relocated> anchor_by_words(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                         const driver::ScopeQuery& scope, const std::string& containers) {
  if (collapsed(scope.anchor).empty()) return std::nullopt;
  const driver::UiaSelector all = driver::UiaSelector::by_css(containers);
  auto count = driver::count_matching(driver, all, kMaxContainers);
  if (!count.ok()) return std::nullopt;
  std::optional<std::string> found;
  for (uint32_t n = 1; n <= *count; ++n) {
    for (std::string& line : text_lines(driver, nth_of(all, n))) {
      if (line == collapsed(scope.anchor) || !holds_words(line, scope.anchor)) continue;
      if (found && *found != line) return std::nullopt;
      found = std::move(line);
    }
  }
  if (!found || !finds_control(driver, scope, *found, observed, true)) return std::nullopt;
  return Relocated{std::move(*found), 1, Relocated::By::Words};
}

// Whether the element the selector finds would take a click now: shown,
// and the element a click at its centre would reach.
bool takes_click(driver::AppDriver& driver, const driver::UiaSelector& sel) {
  if (!shown(driver, sel)) return false;
  auto receives = driver.element_receives_events(sel);
  return receives.ok() && receives->value_or(true);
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

std::optional<Relocated> relocate_anchor(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                         const driver::ScopeQuery& scope) {
  if (!observed.kind) return std::nullopt;
  const auto containers = container_css(scope.container);
  if (!containers) return std::nullopt;
  if (observed.name && !observed.name->empty()) return anchor_by_name(driver, observed, scope, *containers);
  return anchor_by_words(driver, observed, scope, *containers);
}

std::optional<Relocated> found_elsewhere(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                         const driver::UiaSelector& lookup) {
  if (!observed.kind || !observed.name || observed.name->empty()) return std::nullopt;
  auto seen = driver.fingerprint(lookup);
  if (!seen.ok() || !*seen || same_control(*seen, observed)) return std::nullopt;
  return by_name(driver, observed);
}

std::string ordinal_word(uint32_t n) {
  const uint32_t tens = n % 100;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

std::string target_phrase(const driver::UiaSelector& lookup) {
  std::string label;
  if (lookup.cell || lookup.scope || lookup.frame || lookup.role) return label;
  if (lookup.css)
    label = "css:" + *lookup.css;
  else if (lookup.automation_id)
    label = "id:" + *lookup.automation_id;
  else if (lookup.name)
    label = *lookup.name;
  else
    return label;
  const std::string quoted = "\"" + label + "\"";
  if (lookup.nth && *lookup.nth > 1) return "the " + ordinal_word(*lookup.nth) + " " + quoted;
  return quoted;
}

std::string visible_match_hint(driver::AppDriver& driver, const driver::UiaSelector& lookup) {
  driver::UiaSelector first = lookup;
  first.nth.reset();
  const std::string label = target_phrase(first);
  if (label.empty() || takes_click(driver, lookup)) return {};
  for (uint32_t n = lookup.nth.value_or(1) + 1; n <= kMaxOrdinal; ++n) {
    const driver::UiaSelector probe = nth_of(lookup, n);
    auto exists = driver.element_exists(probe);
    if (!exists.ok() || !*exists) return {};
    if (!takes_click(driver, probe)) continue;
    const std::string nth = ordinal_word(n);
    return " — a visible " + label + " is the " + nth + " match: write the " + nth + " " + label;
  }
  return {};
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

