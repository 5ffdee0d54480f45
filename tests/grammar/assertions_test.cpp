/*
 * Feeds assertion sentences to assertions::resolve and compares one printed line per sentence with
 * the wording expected. The outcome helper turns an accepted sentence into the debug form of its
 * action and a rejected one into "refused: " plus the reason, so a single string column covers
 * both. The three table tests go by the start of the sentence: page, cookie, or a target named
 * after "the". The last two tests look at what that string leaves out: the step text and kind kept
 * in an error, and split_count called on its own. No state passes between tests.
 */
#include <gtest/gtest.h>

#include "grammar/assertions.h"
#include "outcome.h"
#include "printers.h"

namespace vs::grammar {
namespace {

using test::outcome;

// Expected when a sentence fits neither a cookie form nor a target form, such as "heading shows
// x", and also when a page form is cut short, such as "page shows" with no text after it. The
// comparison is exact, so a change to the grammar's help wording has to be made here too.
constexpr std::string_view kGeneral =
    "refused: expected '[the ]page shows <text>[ N times]', '[the ]page url is|contains <url>', "
    "'[the ]page title is|contains <title>', 'the \"<target>\" checkbox is [not] checked', '[the "
    "]page does not show <text>', 'the \"<label>\" field contains <text>', 'the \"<target>\" "
    "shows <text>', 'the \"<target>\" is [not] visible', 'the \"<target>\" is enabled|disabled', "
    "'the \"<target>\" attribute <name> is [not] <value>', 'the \"<target>\" has|does not have "
    "attribute <name>', or 'the \"<target>\" style <prop> is [not] <value>' (an optional role "
    "noun field|button|link|dropdown|checkbox may precede 'is [not] visible', 'is "
    "enabled|disabled', and 'is [not] empty'; see docs/authoring.md for the full grammar)";
// Expected when a sentence starts with "the" but does not go on to a page form, so the refusal
// lists only ways to address a target. "the sky is blue" lands here, while "heading shows x",
// which lacks the article, gets kGeneral.
constexpr std::string_view kTargetForms =
    "refused: expected 'the \"<label>\" field contains <text>', 'the <id> field contains "
    "<text>', 'the \"<target>\" shows <text>', 'the \"<target>\" is [not] visible', 'the "
    "\"<target>\" is enabled|disabled', 'the \"<target>\" attribute <name> is [not] <value>', "
    "'the \"<target>\" has|does not have attribute <name>', or 'the \"<target>\" style <prop> is "
    "[not] <value>' (an optional role noun field|button|link|dropdown|checkbox may precede 'is "
    "[not] visible', 'is enabled|disabled', and 'is [not] empty')";
// Expected once the cookie's name has been read but the words after it are not one of the four
// facts, as in `has value abc`. Problems with the name itself have refusals of their own in the
// table below.
constexpr std::string_view kCookieFacts =
    "refused: expected `cookie \"<name>\" exists`, `is httpOnly`, `is secure`, or `is "
    "persistent`. A cookie's VALUE cannot be asserted: it is a credential, and vornstead never "
    "puts one in a trace or a failure";

// One sentence and the exact line it must produce, whether an action or a refusal. Both members
// are views onto string literals, which live as long as the program, so rows can be copied freely.
struct AssertionCase {
  std::string_view text;
  std::string_view outcome;
};

// Page sentences share the target Surface; the words after "page" pick the matcher, and the
// remaining text becomes the expected value.
TEST(Assertions, PageForms) {
  // Keywords match in either case and the leading "the" is optional. The value is trimmed and a
  // trailing wait is taken off it: "contains  /orders/7  within 3 seconds" gives "/orders/7" with
  // 3000 ms, while a sentence without a wait gets 10000 ms. "Saved 3 times" is split into the text
  // "Saved" and CountEquals(3), but "3 times" has no text before the number and stays a plain
  // Contains.
  const AssertionCase cases[] = {
      {"page url is /orders",
       "AssertText { target: Surface, expected: \"/orders\", matcher: UrlEquals, timeout_ms: "
       "10000 }"},
      {"The Page URL contains  /orders/7  within 3 seconds",
       "AssertText { target: Surface, expected: \"/orders/7\", matcher: UrlContains, timeout_ms: "
       "3000 }"},
      {"page title is Orders",
       "AssertText { target: Surface, expected: \"Orders\", matcher: TitleEquals, timeout_ms: "
       "10000 }"},
      {"the page title contains Ord",
       "AssertText { target: Surface, expected: \"Ord\", matcher: TitleContains, timeout_ms: "
       "10000 }"},
      {"page shows Order saved",
       "AssertText { target: Surface, expected: \"Order saved\", matcher: Contains, timeout_ms: "
       "10000 }"},
      {"page shows Saved 3 times",
       "AssertText { target: Surface, expected: \"Saved\", matcher: CountEquals(3), timeout_ms: "
       "10000 }"},
      {"page shows Saved 1 TIME",
       "AssertText { target: Surface, expected: \"Saved\", matcher: CountEquals(1), timeout_ms: "
       "10000 }"},
      // Only a number with a space before it is a count.
      {"page shows 3 times",
       "AssertText { target: Surface, expected: \"3 times\", matcher: Contains, timeout_ms: "
       "10000 }"},
      {"page shows Saved 2.5 times",
       "AssertText { target: Surface, expected: \"Saved 2.5 times\", matcher: Contains, "
       "timeout_ms: 10000 }"},
      {"page does not show Error",
       "AssertText { target: Surface, expected: \"Error\", matcher: NotContains, timeout_ms: "
       "10000 }"},
      {"page url is", kGeneral},
      {"page shows", kGeneral},
      {"the sky is blue", kTargetForms},
      {"heading shows x", kGeneral},
  };
  // EXPECT_EQ keeps the loop going after a mismatch, so one run reports each wrong row, and the
  // streamed sentence tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(outcome(assertions::resolve(c.text)), c.outcome) << c.text;
}

// The cookie's name travels in the expected field and the fact asked about goes into the matcher,
// so no cookie value appears in the action.
TEST(Assertions, Cookies) {
  // The refusals follow the order of reading: a name without an opening quote, then a quote that
  // is not closed, then a name that is blank, then an unknown fact. An empty pair of quotes shares
  // the refusal for an unclosed name, while a name made of spaces gets "no cookie name". The fact
  // is matched in either case, as HTTPONLY shows, and a name may contain a space.
  const AssertionCase cases[] = {
      {"cookie \"session id\" is HTTPONLY",
       "AssertText { target: Surface, expected: \"session id\", matcher: Cookie(HttpOnly), "
       "timeout_ms: 10000 }"},
      {"cookie  \"sid\" exists",
       "AssertText { target: Surface, expected: \"sid\", matcher: Cookie(Exists), timeout_ms: "
       "10000 }"},
      {"Cookie \"sid\" is secure",
       "AssertText { target: Surface, expected: \"sid\", matcher: Cookie(Secure), timeout_ms: "
       "10000 }"},
      {"cookie \"sid\" is persistent",
       "AssertText { target: Surface, expected: \"sid\", matcher: Cookie(Persistent), "
       "timeout_ms: 10000 }"},
      {"cookie sid is secure", "refused: a cookie must be named: `cookie \"<name>\" is httpOnly`"},
      {"cookie \"sid is secure", "refused: unterminated cookie name"},
      {"cookie \"\" is secure", "refused: unterminated cookie name"},
      {"cookie \"sid\" has value abc", kCookieFacts},
      {"cookie \"  \" exists", "refused: no cookie name"},
  };
  // The sentence is streamed because several rows differ only in the quotes around the name, which
  // the refusal text alone would not reveal.
  for (const auto& c : cases) EXPECT_EQ(outcome(assertions::resolve(c.text)), c.outcome) << c.text;
}

// These sentences are read in two parts, the target after "the" and the check that follows it. A
// refusal can come from either part, or from a pair that does not go together, such as an ordinal
// with a count.
TEST(Assertions, TargetForms) {
  // A quoted name becomes a Text target, "css:" inside the quotes makes it Css, and "2nd" wraps it
  // as Nth(2, ...). The unquoted id form is stricter: it needs lower-case "field contains" and
  // takes no ordinal. After "shows", `${captured.total} + 5` is a comparison with offset 5.0, but
  // without the plus sign the whole text is matched literally. "attribute aria-label is not" has
  // no value after "not", so "not" itself becomes the value and negate stays false. The property
  // name Color is lower-cased in the action, whereas the refused Width is quoted as written.
  const AssertionCase cases[] = {
      {"the order-total field contains 42",
       "AssertText { target: AutomationId(\"order-total\"), expected: \"42\", matcher: Contains, "
       "timeout_ms: 10000 }"},
      {"the 2nd total field contains 42", kTargetForms},
      {"the total Field Contains 42", kTargetForms},
      {"the \"Total\" field contains 42",
       "AssertText { target: Text(\"Total\"), expected: \"42\", matcher: Contains, timeout_ms: "
       "10000 }"},
      {"The 2nd \"Total\" SHOWS 42 within 5s",
       "AssertText { target: Nth(2, Text(\"Total\")), expected: \"42\", matcher: Contains, "
       "timeout_ms: 5000 }"},
      {"the \"Total\" shows ${captured.total} + 5",
       "AssertCaptured { target: Text(\"Total\"), name: \"total\", offset: Some(5.0), "
       "timeout_ms: 10000 }"},
      {"the \"Total\" shows ${captured.total}",
       "AssertCaptured { target: Text(\"Total\"), name: \"total\", offset: None, timeout_ms: "
       "10000 }"},
      {"the \"Total\" shows ${captured.total} 5",
       "AssertText { target: Text(\"Total\"), expected: \"${captured.total} 5\", matcher: "
       "Contains, timeout_ms: 10000 }"},
      {"the \"Total\" column of the row containing \"Order 7\" shows 42",
       "AssertText { target: Cell { column: \"Total\", anchor: \"Order 7\", also: [] }, "
       "expected: \"42\", matcher: Contains, timeout_ms: 10000 }"},
      {"the \"Row\" appears 3 times",
       "AssertCount { target: Text(\"Row\"), count: 3, timeout_ms: 10000 }"},
      {"the \"Row\" appears 0 time",
       "AssertCount { target: Text(\"Row\"), count: 0, timeout_ms: 10000 }"},
      {"the \"Pay\" in the iframe \"Checkout\" appears 1 times",
       "AssertCount { target: Framed { frame: \"Checkout\", inner: Text(\"Pay\") }, count: 1, "
       "timeout_ms: 10000 }"},
      {"the \"Row\" appears 2.5 times", "refused: '2.5' is not a whole number of times"},
      {"the \"Row\" appears often", "refused: expected 'appears <N> times'"},
      {"the 2nd \"Row\" appears 3 times",
       "refused: an ordinal cannot be counted: drop the `Nth` and count the anchor itself"},
      {"the \"Row\" in the item containing \"A\" appears 3 times",
       "refused: `appears <N> times` cannot be scoped to a container yet: count the anchor "
       "itself, or assert on one container"},
      {"the \"Name\" field is empty",
       "AssertText { target: Text(\"Name\"), expected: \"\", matcher: Empty(true), timeout_ms: "
       "10000 }"},
      {"the \"Name\" is not empty",
       "AssertText { target: Text(\"Name\"), expected: \"\", matcher: Empty(false), timeout_ms: "
       "10000 }"},
      {"the \"Save\" field is visible",
       "AssertPresence { target: Text(\"Save\"), present: true, timeout_ms: 10000 }"},
      {"the \"Save\" button IS NOT VISIBLE",
       "AssertPresence { target: Text(\"Save\"), present: false, timeout_ms: 10000 }"},
      {"the \"Save\" link is enabled",
       "AssertEnabled { target: Text(\"Save\"), enabled: true, timeout_ms: 10000 }"},
      {"the \"css:#save\" is disabled",
       "AssertEnabled { target: Css(\"#save\"), enabled: false, timeout_ms: 10000 }"},
      {"the \"Terms\" checkbox is checked",
       "AssertChecked { target: Text(\"Terms\"), checked: true, timeout_ms: 10000 }"},
      {"the \"Terms\" checkbox is not checked",
       "AssertChecked { target: Text(\"Terms\"), checked: false, timeout_ms: 10000 }"},
      {"the \"Terms\" is checked", kTargetForms},
      {"the \"Save\" button is not enabled", kTargetForms},
      {"the \"Save\" is visible.", kTargetForms},
      {"the \"Save\" has attribute disabled",
       "AssertAttribute { target: Text(\"Save\"), name: \"disabled\", check: Present(true), "
       "timeout_ms: 10000 }"},
      {"the \"Save\" does not have attribute disabled",
       "AssertAttribute { target: Text(\"Save\"), name: \"disabled\", check: Present(false), "
       "timeout_ms: 10000 }"},
      {"the \"Save\" attribute aria-label is not Close",
       "AssertAttribute { target: Text(\"Save\"), name: \"aria-label\", check: Value { value: "
       "\"Close\", negate: true }, timeout_ms: 10000 }"},
      {"the \"Save\" attribute aria-label is not",
       "AssertAttribute { target: Text(\"Save\"), name: \"aria-label\", check: Value { value: "
       "\"not\", negate: false }, timeout_ms: 10000 }"},
      {"the \"Save\" attribute aria-label is",
       "refused: expected 'attribute <name> is <value>' or 'attribute <name> is not <value>'"},
      {"the \"Save\" attribute aria-label", "refused: expected 'attribute <name> is [not] <value>'"},
      {"the \"Save\" attribute title is ${captured.t}",
       "refused: captures compare against visible text with `shows`, not against an attribute "
       "value"},
      {"the \"Save\" style Color is rgb(0, 0, 0)",
       "AssertStyle { target: Text(\"Save\"), prop: \"color\", value: \"rgb(0, 0, 0)\", negate: "
       "false, timeout_ms: 10000 }"},
      {"the \"Save\" style text-transform is not uppercase",
       "AssertStyle { target: Text(\"Save\"), prop: \"text-transform\", value: \"uppercase\", "
       "negate: true, timeout_ms: 10000 }"},
      {"the \"Save\" style Width is 10px",
       "refused: 'Width' is not an asserted style property: only color, background-color, and "
       "text-transform are supported (geometry belongs in assert_screenshot, visibility in 'is "
       "visible')"},
      {"the \"Save\" style color", "refused: expected 'style <prop> is [not] <value>'"},
      {"the \"Save\" style color was red",
       "refused: expected 'style <prop> is <value>' or 'style <prop> is not <value>'"},
      {"the \"Save\" in the item containing \"A\" in the item containing \"B\" is visible",
       "refused: a scoped target cannot be nested: name ONE container (or one cell) and address "
       "the element inside it"},
      {"the \"Save", kTargetForms},
  };
  // Comparing the full debug text also pins the fields a sentence does not mention, such as the
  // default 10000 ms and an empty "also" list.
  for (const auto& c : cases) EXPECT_EQ(outcome(assertions::resolve(c.text)), c.outcome) << c.text;
}

// Checks which text an error carries. It is the sentence after the grammar has prepared it, not
// the raw input, so callers that show or compare the step must expect the shorter form.
TEST(Assertions, ErrorsNameTheWorkingText) {
  // Four changes are visible in this one input: the outer spaces go, the wait clause goes, the
  // article before "page" goes, and "Page" comes back in lower case.
  auto r = assertions::resolve("  The Page sings  within 4 seconds ");
  // Must stop the test here, because error() is read on the next lines and is meaningful only for
  // a failed result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, "page sings");
  EXPECT_EQ(r.error().kind, RulesError::Kind::Unresolvable);
  // Here the article belongs to a target sentence, so it stays in the step and only "within 2s" is
  // removed. The refusal comes from the target part, which shows that the wait is taken off before
  // targets are read.
  auto scoped = assertions::resolve("the 2nd \"x\" in the item containing \"A\" is visible within 2s");
  ASSERT_FALSE(scoped.ok());
  EXPECT_EQ(scoped.error().step, "the 2nd \"x\" in the item containing \"A\" is visible");
}

// Calls split_count directly, since the resolved action alone would not show whether a missing
// count came from this split or from a later step.
TEST(Assertions, TrailingCounts) {
  struct C {
    std::string_view text;
    // What is left for matching. When no count is found this must be the input unchanged, with the
    // number and the word "times" still in it.
    std::string_view rest;
    // Empty means that no count was written, which differs from a count of zero.
    std::optional<uint64_t> count;
  };
  // A count needs text before it, a space on both sides of the number, and "time" or "times" in
  // either case. "+3" reads as 3 and the extra space before it is dropped. 18446744073709551616 is
  // 2^64, one more than uint64_t can hold; it is left in the text as ordinary words, neither
  // clamped nor wrapped to 0.
  const C cases[] = {
      {"Saved 3 times", "Saved", 3},   {"Saved  +3 Time", "Saved", 3},
      {"3 times", "3 times", {}},      {"Saved 3times", "Saved 3times", {}},
      {"Saved x times", "Saved x times", {}}, {"a b 18446744073709551616 times", "a b 18446744073709551616 times", {}},
  };
  for (const auto& c : cases) {
    auto s = split_count(c.text);
    // Text and count are checked separately so that a failure shows which half of the split went
    // wrong.
    EXPECT_EQ(s.text, c.rest) << c.text;
    EXPECT_EQ(s.count, c.count) << c.text;
  }
}

}  // namespace
}  // namespace vs::grammar
