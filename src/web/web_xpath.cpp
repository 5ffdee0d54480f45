#include "web/web_xpath.h"

#include "base/format.h"
#include "driver/verdicts.h"

namespace vs::web {

namespace {

constexpr std::string_view kScopeRoot = "//*[@data-vornstead-scope]";
constexpr std::string_view kUpper = "'ABCDEFGHIJKLMNOPQRSTUVWXYZ'";
constexpr std::string_view kLower = "'abcdefghijklmnopqrstuvwxyz'";

// The alternatives of the controls XPath, in order. Joined with " | " they
// read "//*[self::button or ... or @type='submit'][{} or {}] |
// //input[(@type='submit' or @type='button' or @type='reset') and {}] |
// //input[{} or {1}] | //textarea[{3} or {1}]" filled with the text,
// aria-label, value and placeholder predicates (0 to 3).
XPathAlternatives controls(const std::string& text, const std::string& aria,
                           const std::string& value, const std::string& placeholder) {
  return {
      fmt("//*[self::button or self::a or self::summary or @role='button' or @role='tab' or "
          "@role='option' or @type='submit'][{} or {}]",
          {text, aria}),
      fmt("//input[(@type='submit' or @type='button' or @type='reset') and {}]", {value}),
      fmt("//input[{} or {1}]", {placeholder, aria}),
      fmt("//textarea[{} or {1}]", {placeholder, aria}),
  };
}

// The control inside a matching label, or the control a matching label's
// `for` names, for input, textarea and select in this order; each tag reads
// "//label[{}]//{} | //{1}[@id = //label[{0}]/@for]".
XPathAlternatives labels(const std::string& pred) {
  XPathAlternatives out;
  for (std::string_view tag : {"input", "textarea", "select"}) {
    out.push_back(fmt("//label[{}]//{}", {pred, tag}));
    out.push_back(fmt("//{}[@id = //label[{}]/@for]", {tag, pred}));
  }
  return out;
}

XPathAlternatives concat(XPathAlternatives a, const XPathAlternatives& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string join_alternatives(const XPathAlternatives& alts) { return join(alts, " | "); }

}  // namespace

std::string xpath_literal(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return fmt("'{}'", {text});
  if (text.find('"') == std::string_view::npos) return fmt("\"{}\"", {text});
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t q = text.find('\'', start);
    pieces.push_back("'" + std::string(text.substr(start, q - start)) + "'");
    if (q == std::string_view::npos) break;
    start = q + 1;
  }
  return fmt("concat({})", {join(pieces, ", \"'\", ")});
}

std::vector<XPathAlternatives> text_xpath_alternatives(std::string_view text) {
  const std::string t = driver::normalize_visible_text(text);
  std::string folded = t;
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string lit = xpath_literal(t);
  const std::string lit_lower = xpath_literal(folded);
  const std::string shy = xpath_literal("\xC2\xAD");
  auto dehyphen = [&](std::string_view node) { return fmt("translate({}, {}, '')", {node, shy}); };
  const std::string n = fmt("normalize-space({})", {dehyphen(".")});
  const std::string aria = dehyphen("@aria-label");
  const std::string value = dehyphen("@value");
  const std::string placeholder = dehyphen("@placeholder");

  auto eq = [](std::string_view a, std::string_view b) { return fmt("{}={}", {a, b}); };
  auto starts = [](std::string_view a, std::string_view b) {
    return fmt("starts-with({}, {})", {a, b});
  };
  auto fold_eq = [&](std::string_view a) {
    return fmt("translate({}, {}, {})={}", {a, kUpper, kLower, lit_lower});
  };
  auto fold_starts = [&](std::string_view a) {
    return fmt("starts-with(translate({}, {}, {}), {})", {a, kUpper, kLower, lit_lower});
  };

  std::vector<XPathAlternatives> out;
  // 1-3: exact.
  out.push_back(controls(fmt("text()[{}={}]", {n, lit}), eq(aria, lit), eq(value, lit),
                         eq(placeholder, lit)));
  out.push_back(controls(eq(n, lit), eq(aria, lit), eq(value, lit), eq(placeholder, lit)));
  out.push_back(labels(eq(n, lit)));
  // 4-6: prefix.
  out.push_back(controls(fmt("text()[starts-with({}, {})]", {n, lit}), starts(aria, lit),
                         starts(value, lit), starts(placeholder, lit)));
  out.push_back(
      controls(starts(n, lit), starts(aria, lit), starts(value, lit), starts(placeholder, lit)));
  out.push_back(labels(starts(n, lit)));
  // 7-8: ASCII case folded, controls then labels.
  out.push_back(concat(controls(fold_eq(n), fold_eq(aria), fold_eq(value), fold_eq(placeholder)),
                       labels(fold_eq(n))));
  out.push_back(concat(
      controls(fold_starts(n), fold_starts(aria), fold_starts(value), fold_starts(placeholder)),
      labels(fold_starts(n))));
  return out;
}

std::vector<std::string> text_xpaths(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& alts : text_xpath_alternatives(text)) out.push_back(join_alternatives(alts));
  return out;
}

trace::TextMatch text_xpath_rule(size_t index) {
  using trace::TextMatch;
  if (index < 3) return TextMatch::Exact;
  if (index < 6) return TextMatch::Prefix;
  return index == 6 ? TextMatch::CaseFolded : TextMatch::CaseFoldedPrefix;
}

bool text_rule_admits(trace::TextMatch recorded, trace::TextMatch rule) {
  using trace::TextMatch;
  return rule == TextMatch::Exact || rule == recorded || recorded == TextMatch::CaseFoldedPrefix;
}

std::vector<std::string> text_xpaths(std::string_view text,
                                     const std::optional<trace::TextMatch>& recorded) {
  std::vector<std::string> all = text_xpaths(text);
  if (!recorded) return all;
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (text_rule_admits(*recorded, text_xpath_rule(i))) out.push_back(std::move(all[i]));
  return out;
}

std::string taking_text(std::string_view xpath) {
  return fmt(
      "({})[(self::textarea or self::select or @contenteditable='' or @contenteditable='true' or "
      "(self::input and not(@type='submit' or @type='button' or @type='reset' or @type='image' or "
      "@type='checkbox' or @type='radio' or @type='file' or @type='hidden' or @type='range' or "
      "@type='color'))) and not(@readonly) and not(@disabled)]",
      {xpath});
}

std::string rooted_xpath(const XPathAlternatives& alternatives) {
  XPathAlternatives rooted;
  for (const auto& alt : alternatives) rooted.push_back(std::string(kScopeRoot) + alt);
  return join_alternatives(rooted);
}

std::vector<std::string> rooted_text_xpaths(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& alts : text_xpath_alternatives(text)) out.push_back(rooted_xpath(alts));
  return out;
}

}  // namespace vs::web
