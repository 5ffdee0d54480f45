/*
 * Pins down the text helpers that sentence forms are built from, using literal inputs and expected
 * answers. The cases go from small to large: ASCII keyword matching, ordinals, labels and tokens
 * turned into targets, then the scope phrases that place a target in a cell, a container or an
 * iframe. The scope table takes a phrase the whole way: split_scope cuts the scope out of the
 * words after a label, and scoped_target joins it with the ordinal and the label. The tables
 * compare targets by their debug text, so a change to that text shows up here too.
 */
#include <gtest/gtest.h>

#include "grammar/phrases.h"
#include "grammar/text.h"
#include "outcome.h"
#include "printers.h"

namespace vs::grammar {
namespace {

using test::outcome;

TEST(KeywordHelpers, FoldOnlyAsciiCase) {
  // The keyword carries its trailing space, so what remains starts directly at the next word. The
  // remainder keeps its own case; folding serves the comparison alone.
  EXPECT_EQ(strip_prefix_ci("CLICK the x", "click "), std::optional<std::string_view>("the x"));
  // The text is shorter than the keyword, so the helper has to answer nullopt without comparing
  // past the end of the view.
  EXPECT_EQ(strip_prefix_ci("Clic", "click "), std::nullopt);
  EXPECT_EQ(strip_suffix_ci("Save BUTTON", " button"), std::optional<std::string_view>("Save"));
  // Only A-Z fold: "É" does not equal "é".
  EXPECT_FALSE(eq_ci("\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"));
  // The phrase occurs at 1 and at 12. The later one wins, and the offset is that of its leading
  // space, not of the word "into".
  EXPECT_EQ(rfind_ci("a INTO THE b into the c", " into the "), std::optional<size_t>(12));
  EXPECT_EQ(rfind_ci("short", " into the "), std::nullopt);
  // Matches may overlap: the search moves on by one byte after a hit, not by the length of the
  // needle, so "aa" is found at 0, 1 and 2.
  EXPECT_EQ(ci_positions("aaaa", "aa"), (std::vector<size_t>{0, 1, 2}));
}

// An ordinal is read only when digits, a lowercase suffix and a space stand together at the start.
// If any of these is missing, the whole text comes back as the rest, so a caller can go on reading
// it as if no ordinal had been tried.
TEST(Ordinals, ReadTheFirstWord) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> ordinal;
    std::string_view rest;
  };
  // The numbers mark the range: 4294967295 is the largest uint32_t and is read, one more does not
  // fit and is left as text, and 0 is left as text because counting starts at 1. Extra spaces
  // after the suffix are dropped from the rest.
  const Case cases[] = {
      {"2nd \"Save\"", 2, "\"Save\""},
      {"1st   \"a\"", 1, "\"a\""},
      {"21th x", 21, "x"},  // the suffix need not agree with the number
      {"+3rd x", 3, "x"},
      {"4294967295th x", 4294967295u, "x"},
      {"0th \"a\"", std::nullopt, "0th \"a\""},
      {"4294967296th x", std::nullopt, "4294967296th x"},
      {"-1st x", std::nullopt, "-1st x"},
      {"2ND x", std::nullopt, "2ND x"},
      {"st x", std::nullopt, "st x"},
      {"2nd", std::nullopt, "2nd"},
      {"second x", std::nullopt, "second x"},
      {"2 nd x", std::nullopt, "2 nd x"},
  };
  for (const auto& c : cases) {
    auto o = split_ordinal(c.text);
    EXPECT_EQ(o.ordinal, c.ordinal) << c.text;
    EXPECT_EQ(o.rest, c.rest) << c.text;
  }
}

TEST(Labels, QuotedLabelsAndSelectorPrefixes) {
  // The input begins after the opening quote, which the caller has already consumed. The label
  // keeps its inner spaces, since they may be part of the text on the page, while the tail is
  // trimmed.
  auto q = quoted_label(" Save \"  field ");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->label, " Save ");
  EXPECT_EQ(q->tail, "field");
  EXPECT_FALSE(quoted_label("\" field"));  // empty label
  EXPECT_FALSE(quoted_label("Save field"));  // no closing quote

  struct Case {
    std::string_view label;
    std::string_view target;
  };
  // A selector prefix counts only in lowercase and with something other than spaces after it.
  // "css: #save .btn " gives the trimmed selector, but "css:   " falls back to a text target
  // holding the whole label, prefix and spaces included. A label therefore yields a target even
  // when it is empty.
  const Case cases[] = {
      {"css: #save .btn ", "Css(\"#save .btn\")"},
      {"css:   ", "Text(\"css:   \")"},
      {"CSS:#save", "Text(\"CSS:#save\")"},
      {"id: order-7", "AutomationId(\"order-7\")"},
      {"id:", "Text(\"id:\")"},
      {" Save ", "Text(\" Save \")"},
      {"", "Text(\"\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(target_from_label(c.label)), c.target);
  // Without an ordinal the target passes through unchanged, so callers need no branch of their
  // own.
  EXPECT_EQ(with_nth(std::nullopt, Target::text("a")), Target::text("a"));
  EXPECT_EQ(with_nth(3, Target::text("a")), Target::nth(3, Target::text("a")));
}

// A bare token has no quotes to mark it as a label, so it must name its kind. Where
// target_from_label falls back to text, target_from_token answers with nothing, which is why plain
// "Save" is no target here and needs the "text:" prefix.
TEST(Labels, BareTokens) {
  struct Case {
    std::string_view token;
    std::optional<std::string_view> target;
  };
  // The keyword "surface" has to match exactly: a capital letter or a leading space makes it
  // unknown. A prefix with only spaces behind it is refused as well.
  const Case cases[] = {
      {"surface", "Surface"},
      {"css: .a ", "Css(\".a\")"},
      {"id:x", "AutomationId(\"x\")"},
      {"text: Save", "Text(\"Save\")"},
      {"Surface", std::nullopt},
      {" surface", std::nullopt},
      {"text:   ", std::nullopt},
      {"css:", std::nullopt},
      {"Save", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = target_from_token(c.token);
    if (!c.target) {
      EXPECT_FALSE(t) << c.token;
      continue;
    }
    // This stops the test before the dereference below, which would be undefined on an empty
    // optional.
    ASSERT_TRUE(t) << c.token;
    EXPECT_EQ(debug_text(*t), *c.target) << c.token;
  }
}

TEST(RoleNouns, DroppedOnlyBeforeAStatePhrase) {
  struct Case {
    std::string_view text;
    std::string_view result;
  };
  // The noun goes only if a known state phrase follows it. "is not visible" is one, "is not
  // enabled" is not, so that text keeps its noun. "is checked" keeps it too, although the same
  // noun is dropped before "is disabled". Matching ignores case, but the state phrase is returned
  // as written.
  const Case cases[] = {
      {"button is not visible", "is not visible"},
      {"FIELD   is Empty", "is Empty"},
      {"link is enabled", "is enabled"},
      {"button is not enabled", "button is not enabled"},
      {"checkbox is checked", "checkbox is checked"},
      {"checkbox is disabled", "is disabled"},
      {"buttonis visible", "buttonis visible"},
      {"is visible", "is visible"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_role_noun(c.text), c.result) << c.text;
}

TEST(Scopes, KeywordPositionsInOrder) {
  // At the very start the keyword has no space before it, so it is reported as "in the " at 0.
  // Later ones include the leading space in both text and offset, hence 8 and 21. The reported
  // keyword is the lowercase spelling even where the input has capitals, so its length can be used
  // to step past the match.
  auto kws = container_keyword_positions("in the a inside the b IN THE c");
  ASSERT_EQ(kws.size(), 3u);
  EXPECT_EQ(kws[0], (KeywordAt{0, "in the "}));
  EXPECT_EQ(kws[1], (KeywordAt{8, " inside the "}));
  EXPECT_EQ(kws[2], (KeywordAt{21, " in the "}));
}

TEST(Scopes, Anchors) {
  // An "and" continues the list only if a quote follows it. "B"AND "C" is read even with no space
  // before the AND, while "and then" ends the list and stays in the rest.
  auto a = quoted_anchors("  \"A\" and \"B\"AND \"C\" and then", "row anchor");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->anchor, "A");
  EXPECT_EQ(a->also, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(a->rest, "and then");
  EXPECT_EQ(quoted_anchors("A", "row anchor").error(),
            "expected a quoted row anchor after 'containing'");
  // An empty pair of quotes gets the same message as a missing closing quote. The second argument
  // only names the kind of anchor in the message.
  EXPECT_EQ(quoted_anchors("\"\"", "container anchor").error(), "unterminated container anchor");
  EXPECT_EQ(quoted_anchors("\"A\" and \"B", "row anchor").error(), "unterminated row anchor");
}

// A label, an optional ordinal and the words after the label, through
// split_scope and scoped_target as the sentence forms call them.
struct ScopeCase {
  // Empty when the sentence had no ordinal; an ordinal inside the tail, as in "in the 2nd item",
  // is left for split_scope to find.
  std::optional<uint32_t> ordinal;
  std::string_view label;
  std::string_view tail;
  std::string_view target;  // the debug form, or "refused: <reason>"
  // What is left of the tail once the scope is cut out. It is compared only for rows that give a
  // target, so refused rows leave it empty.
  std::string_view rest = "";
};

TEST(Scopes, TargetsOfScopedPhrases) {
  // Words on both sides of a scope are joined again: "big in the iframe "Checkout" now" leaves
  // "big now". An ordinal combines only with an unscoped target, and cells, containers and iframes
  // each refuse it with their own reason.
  const ScopeCase cases[] = {
      {{}, "Total", "column of the row containing \"Order 1\" and \"open\"",
       "Cell { column: \"Total\", anchor: \"Order 1\", also: [\"open\"] }"},
      {{}, "css:td.x", "COLUMN IN THE ROW CONTAINING \"Order 1\"",
       "Cell { column: \"css:td.x\", anchor: \"Order 1\", also: [] }"},
      {{}, "Delete", "in the ITEM containing \"Order 42\"",
       "Scoped { container: \"item\", anchor: \"Order 42\", also: [], inner: Text(\"Delete\") }"},
      {{}, "css:.del", "inside the \"id:cart\" containing \"A\" and \"B\" button",
       "Scoped { container: \"id:cart\", anchor: \"A\", also: [\"B\"], inner: Css(\".del\") }",
       "button"},
      // A later " containing " of the same candidate may still yield a
      // container after an earlier one did not.
      {{}, "x", "in the \"css:.a containing \" containing \"A\"",
       "Scoped { container: \"css:.a containing \", anchor: \"A\", also: [], inner: Text(\"x\") }"},
      {{}, "Pay", "big in the iframe \"Checkout\" now",
       "Framed { frame: \"Checkout\", inner: Text(\"Pay\") }", "big now"},
      {{}, "Pay", "in the iframe \"css:#pay\"",
       "Framed { frame: \"css:#pay\", inner: Text(\"Pay\") }"},
      // An iframe word without a space after it is no iframe scope.
      {{}, "Pay", "in the iframe\"Checkout\"", "Text(\"Pay\")", "in the iframe\"Checkout\""},
      {{}, "Save", "button", "Text(\"Save\")", "button"},
      {2, "Save", "", "Nth(2, Text(\"Save\"))"},
      {2, "Total", "column of the row containing \"A\"",
       "refused: an ordinal cannot address a cell: a cell is identified by its column and row "
       "anchor, not by position"},
      {2, "Delete", "in the item containing \"A\"",
       "refused: an ordinal cannot address a scoped target: the target is identified by its "
       "container and anchor, not by position"},
      {{}, "Delete", "in the 2nd item containing \"A\"",
       "refused: an ordinal cannot address a scoped target: the target is identified by its "
       "container and anchor, not by position"},
      {2, "Pay", "in the iframe \"Checkout\"",
       "refused: an ordinal cannot address an iframe: name the frame by its title, name, or id, "
       "not by position"},
      {{}, "Delete", "in the \"Cart\" containing \"A\"",
       "refused: a container must be the word `item` or a quoted \"css:<selector>\" / "
       "\"id:<id>\" - a plain quoted name does not identify a container"},
      {{}, "Pay", "in the iframe Checkout",
       "refused: an iframe must be named: `in the iframe \"<title>\"` or `in the iframe "
       "\"css:<selector>\"`"},
      {{}, "Pay", "in the iframe \"  \"",
       "refused: an iframe must be named: `in the iframe \"<title>\"` or `in the iframe "
       "\"css:<selector>\"`"},
      {{}, "Pay", "in the iframe \"Checkout", "refused: unterminated iframe name"},
      {{}, "Pay", "in the iframe \"\"", "refused: unterminated iframe name"},
      {{}, "Total", "column of the row containing \"\"", "refused: unterminated row anchor"},
      {{}, "Total", "column of the row containing A",
       "refused: expected a quoted row anchor after 'containing'"},
      {{}, "Delete", "in the item containing \"A\" and \"\"",
       "refused: unterminated container anchor"},
      // The iframe phrase wins over a container phrase before it, and the
      // leftover container phrase is then a nesting.
      {{}, "Pay", "in the item containing \"A\" in the iframe \"Checkout\"",
       "refused: a scoped target cannot be nested: name ONE container (or one cell) and address "
       "the element inside it"},
      {{}, "Total", "column of the row containing \"A\" in the item containing \"B\"",
       "refused: a scoped target cannot be nested: name ONE container (or one cell) and address "
       "the element inside it"},
      {{}, "x", "in the item containing \"A\" in the \"Cart\" containing \"B\"",
       "refused: a scoped target cannot be nested: name ONE container (or one cell) and address "
       "the element inside it"},
  };
  for (const auto& c : cases) {
    // Deliberately unlike any tail, so the check below proves that errors carry the step passed in
    // and not the fragment being parsed.
    std::string step = "step under test";
    auto read = split_scope(step, c.tail);
    // A refusal can come from either stage. Wrapping the split error in the same result type lets
    // one column of the table cover both.
    RulesResult<Target> target = read.ok()
                                     ? scoped_target(step, c.ordinal, c.label, read->scope)
                                     : RulesResult<Target>(err(read.error()));
    EXPECT_EQ(outcome(target), c.target) << c.tail;
    if (!target.ok()) {
      EXPECT_EQ(target.error().step, step);
      // outcome() prints "refused: " for any error, but these are of kind Unresolvable, not
      // Refused; the text alone would not show the difference.
      EXPECT_EQ(target.error().kind, RulesError::Kind::Unresolvable);
    } else {
      EXPECT_EQ(read->rest, c.rest) << c.tail;
    }
  }
}

TEST(Scopes, ManyKeywordsStayBounded) {
  // Thousands of scope keywords: one level of nesting search, no recursion.
  std::string tail;
  // This builds 135,000 bytes holding 5000 complete scope phrases. Finding a second scope beside
  // the first is enough to refuse the step, so the search need not go deeper for the rest.
  for (int i = 0; i < 5000; ++i) tail += "in the item containing \"a\" ";
  auto read = split_scope("s", tail);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().reason,
            "a scoped target cannot be nested: name ONE container (or one cell) and address the "
            "element inside it");
}

}  // namespace
}  // namespace vs::grammar
