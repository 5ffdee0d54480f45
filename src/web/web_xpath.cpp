#include "web/web_xpath.h"

#include "base/format.h"
#include "base/unicode.h"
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

// The two last arguments of the translate() that reads a node's value as
// the searched text is read: the White_Space characters other than the
// plain space, then the soft hyphen; and as many plain spaces as there are
// white space characters, so each becomes a space and the soft hyphen goes.
std::string plain_space_translation() {
  static constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                         0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                         0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::string from;
  for (char32_t cp : kSpaces) append_utf8(from, cp);
  from += "\xC2\xAD";
  return fmt("{}, {}", {xpath_literal(from), xpath_literal(std::string(std::size(kSpaces), ' '))});
}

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
  // The searched text reads its white space as the page's text does: every
  // kind of space is a plain one, runs count as one and none stands at
  // either end. Attribute values are compared as written, but for the kind
  // of space.
  const std::string visible = driver::normalize_visible_text(text);
  const std::string t = collapse_white_space(visible);
  const std::string as_written = plain_spaces(visible);
  const std::string lit = xpath_literal(t);
  const std::string lit_lower = xpath_literal(ascii_lower(t));
  const std::string attr_lit = xpath_literal(as_written);
  const std::string attr_lit_lower = xpath_literal(ascii_lower(as_written));
  // Page-side, every white space character but the plain space becomes a
  // plain space (XPath's normalize-space knows only space, tab and line
  // breaks) and soft hyphens are dropped, in one translate().
  const std::string plain = plain_space_translation();
  auto spaced = [&](std::string_view node) { return fmt("translate({}, {})", {node, plain}); };
  const std::string n = fmt("normalize-space({})", {spaced(".")});
  const std::string aria = spaced("@aria-label");
  // A button's value is its caption: space-normalised like a text.
  const std::string value = fmt("normalize-space({})", {spaced("@value")});
  const std::string placeholder = spaced("@placeholder");

  auto eq = [](std::string_view a, std::string_view b) { return fmt("{}={}", {a, b}); };
  auto starts = [](std::string_view a, std::string_view b) {
    return fmt("starts-with({}, {})", {a, b});
  };
  auto fold_eq = [&](std::string_view a, std::string_view lower) {
    return fmt("translate({}, {}, {})={}", {a, kUpper, kLower, lower});
  };
  auto fold_starts = [&](std::string_view a, std::string_view lower) {
    return fmt("starts-with(translate({}, {}, {}), {})", {a, kUpper, kLower, lower});
  };

  std::vector<XPathAlternatives> out;
  // 1-3: exact.
  out.push_back(controls(fmt("text()[{}={}]", {n, lit}), eq(aria, attr_lit), eq(value, lit),
                         eq(placeholder, attr_lit)));
  out.push_back(controls(eq(n, lit), eq(aria, attr_lit), eq(value, lit), eq(placeholder, attr_lit)));
  // A label's own words are its text less the words of a link inside it
  // (a "Password" label that holds a "Lost password" link).
  const std::string own_words =
      fmt("({} or (.//a and {}=normalize-space({})))", {eq(n, lit), n, spaced(fmt("concat({}, ' ', .//a)", {lit}))});
  out.push_back(labels(own_words));
  // 4-6: prefix.
  out.push_back(controls(fmt("text()[starts-with({}, {})]", {n, lit}), starts(aria, attr_lit),
                         starts(value, lit), starts(placeholder, attr_lit)));
  out.push_back(controls(starts(n, lit), starts(aria, attr_lit), starts(value, lit),
                         starts(placeholder, attr_lit)));
  out.push_back(labels(starts(n, lit)));
  // 7-8: ASCII case folded, controls then labels.
  out.push_back(concat(controls(fold_eq(n, lit_lower), fold_eq(aria, attr_lit_lower),
                                fold_eq(value, lit_lower), fold_eq(placeholder, attr_lit_lower)),
                       labels(fold_eq(n, lit_lower))));
  out.push_back(concat(controls(fold_starts(n, lit_lower), fold_starts(aria, attr_lit_lower),
                                fold_starts(value, lit_lower),
                                fold_starts(placeholder, attr_lit_lower)),
                       labels(fold_starts(n, lit_lower))));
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
