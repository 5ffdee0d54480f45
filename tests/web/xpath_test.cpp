// The text-matching XPaths: quoting, the eight expressions as the templates
// give them, rooting under a scope, and what they find on a real page.
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/unicode.h"
#include "locate_fixture.h"
#include "web/web_xpath.h"

namespace vs::web {
namespace {

using testing::driver_on;
using testing::FixtureServer;
using testing::found_id;
using testing::text_loc;

TEST(XPathLiteral, QuotesWithApostrophesDoubleQuotesOrConcat) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Save", "'Save'"},
      {"", "''"},
      {"Don't", "\"Don't\""},
      {"Say \"hi\" don't", "concat('Say \"hi\" don', \"'\", 't')"},
      {"'\"", "concat('', \"'\", '\"')"},
      {"a''b\"", "concat('a', \"'\", '', \"'\", 'b\"')"},
  };
  for (const auto& c : cases) EXPECT_EQ(xpath_literal(c.text), c.want) << c.text;
}

// The controls and labels templates as written, filled with vs::fmt, whose
// implicit placeholders skip the explicit ones ("{} or {1}" after three
// implicit ones takes argument 3, then 1).
constexpr std::string_view kControls =
    "//*[self::button or self::a or self::summary or @role='button' or @role='tab' or "
    "@role='option' or @type='submit'][{} or {}] | //input[(@type='submit' or @type='button' or "
    "@type='reset') and {}] | //input[{} or {1}] | //textarea[{3} or {1}]";
constexpr std::string_view kLabel = "//label[{}]//{} | //{1}[@id = //label[{0}]/@for]";

std::string labels(std::string_view pred) {
  return fmt("{} | {} | {}", {fmt(kLabel, {pred, "input"}), fmt(kLabel, {pred, "textarea"}),
                              fmt(kLabel, {pred, "select"})});
}

TEST(TextXPaths, FollowTheTemplatesRowByRow) {
  // Every White_Space character but the plain space becomes a plain space,
  // and the soft hyphen goes, in one translate().
  std::string from;
  for (char32_t cp : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000, 0xAD})
    append_utf8(from, cp);
  const std::string plain = "'" + from + "', '" + std::string(24, ' ') + "'";
  auto d = [&](std::string_view attr) { return fmt("translate({}, {})", {attr, plain}); };
  const std::string n = "normalize-space(" + d(".") + ")";
  const std::string up = "'ABCDEFGHIJKLMNOPQRSTUVWXYZ'", lo = "'abcdefghijklmnopqrstuvwxyz'";
  // The soft hyphen in the searched text is dropped; folding is ASCII only.
  const auto x = text_xpaths(
      "\xC3\x89t\xC3\xA9 S\xC2\xAD"
      "ave");
  ASSERT_EQ(x.size(), 8u);
  const std::string lit = "'\xC3\x89t\xC3\xA9 Save'", low = "'\xC3\x89t\xC3\xA9 save'";

  auto eq = [](std::string a, std::string b) { return a + "=" + b; };
  auto sw = [](std::string a, std::string b) { return "starts-with(" + a + ", " + b + ")"; };
  auto feq = [&](std::string a) { return fmt("translate({}, {}, {})={}", {a, up, lo, low}); };
  auto fsw = [&](std::string a) {
    return fmt("starts-with(translate({}, {}, {}), {})", {a, up, lo, low});
  };
  const std::string aria = d("@aria-label"), value = "normalize-space(" + d("@value") + ")", ph = d("@placeholder");

  EXPECT_EQ(x[0], fmt(kControls,
                      {"text()[" + eq(n, lit) + "]", eq(aria, lit), eq(value, lit), eq(ph, lit)}));
  EXPECT_EQ(x[1], fmt(kControls, {eq(n, lit), eq(aria, lit), eq(value, lit), eq(ph, lit)}));
  // A label's own words: its text, or its text less a link inside it.
  const std::string own = "(" + eq(n, lit) + " or (.//a and " + n + "=normalize-space(" +
                          d("concat(" + lit + ", ' ', .//a)") + ")))";
  EXPECT_EQ(x[2], labels(own));
  EXPECT_EQ(x[3], fmt(kControls,
                      {"text()[" + sw(n, lit) + "]", sw(aria, lit), sw(value, lit), sw(ph, lit)}));
  EXPECT_EQ(x[4], fmt(kControls, {sw(n, lit), sw(aria, lit), sw(value, lit), sw(ph, lit)}));
  EXPECT_EQ(x[5], labels(sw(n, lit)));
  EXPECT_EQ(x[6], fmt("{} | {}",
                      {fmt(kControls, {feq(n), feq(aria), feq(value), feq(ph)}), labels(feq(n))}));
  EXPECT_EQ(x[7], fmt("{} | {}",
                      {fmt(kControls, {fsw(n), fsw(aria), fsw(value), fsw(ph)}), labels(fsw(n))}));
}

size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(TextXPaths, RootingPutsEveryAlternativeUnderTheScopeAndKeepsLiteralsWhole) {
  EXPECT_EQ(rooted_xpath({"//a[@x]", "//b[//c]"}),
            "//*[@data-vornstead-scope]//a[@x] | //*[@data-vornstead-scope]//b[//c]");
  // A searched text holding " | //" stays inside its literal: every row is
  // rooted once per alternative (4 controls, 6 labels).
  const auto rooted = rooted_text_xpaths("a | //b");
  const size_t alternatives[] = {4, 4, 6, 4, 4, 6, 10, 10};
  ASSERT_EQ(rooted.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(count(rooted[i], "//*[@data-vornstead-scope]"), alternatives[i]) << i;
    EXPECT_EQ(rooted[i].rfind("//*[@data-vornstead-scope]//", 0), 0u) << i;
    EXPECT_NE(rooted[i].find("'a | //b'"), std::string::npos) << i;
  }
}

// The 1-based number of the first of the eight XPaths that matches
// anything on the page, 0 for none.
int first_row(const WebAppDriver& d, std::string_view text) {
  json::Array list;
  for (const auto& x : text_xpaths(text)) list.push_back(json::Value(x));
  const json::Value v =
      testing::eval(d.tab().value(),
                    "(xs => xs.findIndex(x => document.evaluate(x, document, null, "
                    "XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength > 0) + 1)(" +
                        json::write(json::Value(std::move(list))) + ")");
  return v.is_integer() ? static_cast<int>(v.to_f64()) : -1;
}

TEST(TextXPaths, FindControlsOnlyStrictestFirst) {
  FixtureServer server;
  auto d = driver_on(server, "/xpath.html");
  ASSERT_TRUE(d);
  struct Case {
    std::string text;
    std::string id;  // "<none>" when nothing matches
    int row;         // the first XPath that matches
  } cases[] = {
      // Own text node, space-normalised; the button comes before the link.
      {"Save", "save", 1},
      {"Send", "send", 1},
      {"Details", "tab", 1},
      {"More info", "sum", 1},
      {"Remark", "remark", 1},
      {"Search orders", "search", 1},
      // Only the whole string value reads "Wrapped caption".
      {"Wrapped caption", "wrapped", 2},
      // Labels: by `for` and by nesting, also for a select.
      {"E-mail address", "email", 3},
      {"Notes", "notes", 3},
      {"Country of residence", "country", 3},
      // A label's words less the link it holds are its own.
      {"Password", "password", 3},
      // Prefixes.
      {"Sav", "save", 4},
      {"Search", "search", 4},
      {"Country", "country", 6},
      // ASCII case folding is the last resort, and ASCII only.
      {"SAVE", "save", 7},
      {"save all", "save-all", 7},
      {"SAVE AL", "save-all", 8},
      {"\xC3\xA9t\xC3\xA9", "ete", 1},
      {"\xC3\x89T\xC3\x89", "<none>", 0},
      // Soft hyphens on either side do not matter.
      {"Abbreviation", "shy", 1},
      {"Abbre\xC2\xADviation", "shy", 1},
      // Quotes of both kinds.
      {"Don't stop", "apos", 1},
      {"Say \"hi\" don't", "both", 1},
      // A no-break space or another Unicode space is white space, in a
      // text, in a button's value, in the searched text; an ARIA label
      // reads it as a plain space.
      {"SQL", "nbsp-sql", 1},
      {">", "next", 1},
      {"Query log", "em-space", 1},
      {"  Query\xC2\xA0log ", "em-space", 1},
      {"Due date", "nbsp-aria", 1},
      {"Due\xE2\x80\x83" "date", "nbsp-aria", 1},
      // Plain text is never a target; attribute values are not trimmed.
      {"Plain", "<none>", 0},
      {"Heading text", "<none>", 0},
      {"Spaced", "<none>", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found_id(*d, text_loc(c.text)), c.id) << c.text;
    EXPECT_EQ(first_row(*d, c.text), c.row) << c.text;
  }
  // With an index each XPath is taken as "({})[n]": the second "Save"; the
  // first XPath with a third match is the prefix row.
  EXPECT_EQ(found_id(*d, text_loc("Save", 2)), "save-link");
  EXPECT_EQ(found_id(*d, text_loc("Save", 3)), "save-all");
}

}  // namespace
}  // namespace vs::web
