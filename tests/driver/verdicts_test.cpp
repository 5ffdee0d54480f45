// The verdict helpers, case by case.
#include "driver/verdicts.h"

#include <gtest/gtest.h>

namespace vs::driver {
namespace {

// The UTF-8 bytes of U+00AD, the soft hyphen. It is a std::string so that it can be joined to the
// literals around it with +.
const std::string kShy = "\xC2\xAD";

// Ordinary spaces survive at both ends, so normalising does not trim: callers that need trimmed
// text must do it themselves.
TEST(VisibleText, NormaliseRemovesOnlySoftHyphens) {
  EXPECT_EQ(normalize_visible_text(" To" + kShy + "tal " + kShy), " Total ");
}

// Both sides are lowercased before the search. The Greek case needs the word-final rule: the last
// Σ of ΟΔΟΣ has to become ς, and a character-by-character mapping to σ would miss the match. An
// empty expected text is contained in anything, even in an empty text.
TEST(VisibleText, Contains) {
  struct Case {
    std::string text, expected;
    bool want;
  };
  const Case cases[] = {
      {"Grand To" + kShy + "tal", "total", true},
      {"Grand Total", "GRAND", true},
      {"ΣΑΣ ΟΔΟΣ", "οδος", true},  // full Unicode lowercase
      {"Grand Total", "", true},
      {"", "", true},
      {"Grand Total", "Totals", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_contains(c.text, c.expected), c.want) << c.expected;
}

// The expected text comes first here, the reverse of text_contains. Case is folded only when the
// exact spelling does not occur, so "save" finds 2 in "SAVE SAVE". Matches do not overlap: "aa"
// fits twice in "aaaa" and once in "aaa". An empty expected text counts the positions around the
// characters, so "abc" gives 3 + 1 = 4.
TEST(VisibleText, Occurrences) {
  struct Case {
    std::string expected, text;
    uint64_t want;
  };
  const Case cases[] = {
      {"Save", "Save save", 1},  // an exact match exists: case is not folded
      {"save", "SAVE SAVE", 2},
      {"aa", "aaaa", 2},
      {"aa", "aaa", 1},
      {"", "abc", 4},
      {"", "é" + kShy, 2},  // characters, after normalising
      {"x", "abc", 0},
      {"Total", "To" + kShy + "tal", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_occurrences(c.expected, c.text), c.want) << c.expected << " in " << c.text;
  }
}

// Commas are dropped as grouping marks and the dot is the decimal point, whatever the currency:
// "1.234,50" reads as 1.23450 and "5,00" as 500. A piece that does not parse whole is passed over,
// so "8x" leaves the 7 before it as the answer.
TEST(VisibleText, NumericValueTakesTheLastNumberLikePiece) {
  // The pound and yen literals are split in two because a hex escape takes in every hex digit that
  // follows; written in one piece, \xA3 would swallow the 7.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"\xE2\x82\xAC 1.234,50", 1.2345},
      {"total: n/a", std::nullopt},
      {"-$5", -5.0},
      {"3 items for $1,234.50", 1234.5},
      {"Page 2 of 10", 10.0},
      {"5,00", 500.0},
      {"\xC2\xA3" "7 \xC2\xA5" "8x", 7.0},
      {"1e3", 1000.0},
      {"", std::nullopt},
      {"$", std::nullopt},
      {"12\xC2\xA0items", 12.0},  // U+00A0 separates pieces
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(numeric_value(text), want) << text;
}

// With an offset the comparison is numeric: 41 + 1 must equal the number found in the live text,
// here the 42 of "Qty: 42". Without one it is a caseless containment check, as "Order 7" in "order
// 7 shipped" shows.
TEST(VisibleText, CaptureMatches) {
  EXPECT_EQ(capture_matches("41", 1.0, "Qty: 42").value(), true);
  EXPECT_EQ(capture_matches("41", 1.0, "42.0001").value(), false);
  EXPECT_EQ(capture_matches("0", 0.0, "0.0000009").value(), true);  // tolerance is at least 1e-6
  EXPECT_EQ(capture_matches("Order 7", std::nullopt, "order 7 shipped").value(), true);
  // A side without a number is an error rather than a false verdict, and the message tells the
  // captured value from the live text.
  EXPECT_EQ(capture_matches("abc", 1.0, "2").error(),
            "the captured value 'abc' is not numeric, so it cannot be offset");
  EXPECT_EQ(capture_matches("1", 1.0, "n/a").error(), "the live text 'n/a' is not numeric");
}

// The origin keeps the scheme, host and port and drops the path and query. An address without a
// host part, such as about:blank, has none.
TEST(Addresses, OriginAndAbsoluteUrl) {
  EXPECT_EQ(url_origin("https://a.test:8080/app/home?x=1"), "https://a.test:8080");
  EXPECT_EQ(url_origin("https://a.test"), "https://a.test");
  EXPECT_EQ(url_origin("about:blank"), std::nullopt);

  // Links are joined to the origin of the base and not to its folder, so "reports/7" seen from
  // /app/home becomes /reports/7 and not /app/reports/7. When the base has no origin the link
  // comes back as it was.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"reports/7", "https://a.test/app/home", "https://a.test/reports/7"},
      {"/x", "https://a.test/app/home", "https://a.test/x"},
      {"/x", "about:blank", "/x"},
      {"http://b.test/y", "https://a.test/", "http://b.test/y"},
      {"", "https://a.test/app", "https://a.test/"},
  };
  for (const auto& [link, base, want] : cases) EXPECT_EQ(absolute_url(link, base), want) << link;
}

// In exact mode an expectation starting with a slash may leave out the query, the fragment or
// both, but a part it does give must agree. A full address gets no such freedom and must match
// whole. Without exact mode any substring will do, including the empty one.
TEST(Addresses, UrlMatches) {
  const char* actual = "https://shop.test/orders?id=7#top";
  struct Case {
    const char* expected;
    bool exact;
    bool want;
  };
  const Case cases[] = {
      {"/orders", true, true},
      {"/orders?id=7", true, true},
      {"/orders#top", true, true},
      {"/orders?id=7#top", true, true},
      {"/orders?id=8", true, false},
      {"https://shop.test/orders", true, false},
      {"https://shop.test/orders?id=7#top", true, true},
      {"/orders/", true, false},
      {"", true, false},
      {"orders", true, false},
      {"orders?id", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(url_matches(c.expected, c.exact, actual), c.want) << c.expected;
  // An address that ends after its host counts as having the path "/".
  EXPECT_TRUE(url_matches("/", true, "https://shop.test"));
  // An actual address without an origin is itself taken as a path, and its query may still be left
  // out.
  EXPECT_TRUE(url_matches("/a", true, "/a?b"));
}

// Color properties are compared as parsed colors, others as trimmed, caseless text, and the
// property name ignores case too. Alpha takes part: 0.99 × 255 rounds to 252, so that red is not
// the opaque one. Negation flips the finished comparison.
TEST(Styles, Matches) {
  struct Case {
    const char* property;
    const char* expected;
    bool negated;
    const char* computed;
    bool want;
  };
  const Case cases[] = {
      {"color", "red", false, "rgb(255, 0, 0)", true},
      {"color", "red", false, "rgba(255, 0, 0, 0.99)", false},
      {"Background-Color", "transparent", false, "rgba(0, 0, 0, 0)", true},
      {"color", "#f00", true, "rgb(255, 0, 0)", false},
      {"font-weight", "700", false, " 700 ", true},
      {"font-weight", "700", true, " 700 ", false},
      {"text-align", "Center", false, "center", true},
      {"text-align", "left", true, "center", true},
  };
  for (const auto& c : cases) {
    // The assertions below do not show which row they belong to, so the trace adds the property
    // and computed value to a failure.
    SCOPED_TRACE(std::string(c.property) + " " + c.computed);
    auto r = style_matches(c.property, c.expected, c.negated, c.computed);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.want);
  }
  EXPECT_EQ(style_matches("color", "red", false, "currentcolor").error(),
            "the computed color is 'currentcolor', which is not a color value");
  // Negation does not turn an unreadable expected color into a pass: "reddish" is an error
  // although it surely differs from red.
  EXPECT_EQ(style_matches("Color", "reddish", true, "red").error(),
            "'reddish' is not a color value");
}

// Channels round to the nearest integer with halves going up, so 50% of 255 is 127.5 and becomes
// 128. Out-of-range channels are clamped, 300 to 255 and -4 to 0, and nan becomes 0. Hex colors
// need three or six digits; the forms with alpha are refused.
TEST(Styles, ParseCssColor) {
  const std::pair<const char*, std::optional<CssColor>> cases[] = {
      {"rgb(255 0 0 / 50%)", CssColor{255, 0, 0, 128}},
      {"rgb(50%,0,0)", CssColor{128, 0, 0, 255}},
      {"#ff000080", std::nullopt},
      {"hsl(0, 100%, 50%)", std::nullopt},
      {" Transparent ", CssColor{0, 0, 0, 0}},
      {"#F0a", CssColor{255, 0, 170, 255}},
      {"#0a0B0c", CssColor{10, 11, 12, 255}},
      {"#ff00", std::nullopt},
      {"#ggg", std::nullopt},
      {"rgba(1,2,3)", CssColor{1, 2, 3, 255}},
      {"rgb(1,2,3,0.5)", CssColor{1, 2, 3, 128}},
      {"RGB (300, -4, 2.5)", CssColor{255, 0, 3, 255}},
      {"rgb(nan, 1, 2)", CssColor{0, 1, 2, 255}},
      {"rgb(1, 2)", std::nullopt},
      {"rgb(1, 2, 3, 4, 5)", std::nullopt},
      {"rgb(1, x, 3)", std::nullopt},
      {"rgb(1, 2, 3", std::nullopt},
      {"rgbred", std::nullopt},
      {"RebeccaPurple", CssColor{0x66, 0x33, 0x99, 255}},
      {"grey", CssColor{128, 128, 128, 255}},
      {"lightgoldenrodyellow", CssColor{0xfa, 0xfa, 0xd2, 255}},
      {"currentcolor", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_css_color(text), want) << text;
}

TEST(BrowserFacts, VerifyDialog) {
  using trace::DialogDisposition;
  // The first field is the text the dialog must contain; nullopt accepts any text.
  const DialogArm accept_delete{"Delete order?", std::nullopt, DialogDisposition::Accept};
  const DialogArm dismiss_any{std::nullopt, std::nullopt, DialogDisposition::Dismiss};
  const FiredDialog accepted{"confirm", "Delete order? It cannot be undone.", std::nullopt, true};
  const FiredDialog dismissed_other{"confirm", "Leave page?", std::nullopt, false};

  EXPECT_EQ(verify_dialog(accept_delete, std::nullopt), "the declared dialog did not open");
  // An arm that accepts any text still requires a dialog to have opened.
  EXPECT_EQ(verify_dialog(dismiss_any, std::nullopt), "the declared dialog did not open");
  EXPECT_EQ(verify_dialog(accept_delete, accepted), std::nullopt);
  // Both the text and the disposition are wrong here, and the text is the one reported, so it is
  // checked first.
  EXPECT_EQ(verify_dialog(accept_delete, dismissed_other),
            "the dialog said 'Leave page?', which does not contain the declared 'Delete order?'");
  EXPECT_EQ(verify_dialog(dismiss_any, accepted),
            "the dialog was accepted but the step declared dismiss");
  const DialogArm accept_leave{"Leave", std::nullopt, DialogDisposition::Accept};
  EXPECT_EQ(verify_dialog(accept_leave, dismissed_other),
            "the dialog was dismissed but the step declared accept");
  // The disposition agrees, so only the letter case can cause the failure: unlike text_contains,
  // this search is case-sensitive.
  const DialogArm case_differs{"leave", std::nullopt, DialogDisposition::Dismiss};
  EXPECT_TRUE(verify_dialog(case_differs, dismissed_other).has_value());
}

// A missing cookie is reported before the fact is looked at, and the message lists the cookies
// that are there. Fact names are matched exactly: "http_only" is known, while "httpOnly", the
// spelling used in the message, is not.
TEST(BrowserFacts, CookieVerdict) {
  const auto all = CookieProbe::found(true, true, true);
  const auto none = CookieProbe::found(false, false, false);
  struct Case {
    const char* fact;
    CookieProbe probe;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"secure", CookieProbe::missing({}), "cookie 'sid' was never set (no cookies are set on this page)"},
      {"exists", CookieProbe::missing({"lang", "theme"}),
       "cookie 'sid' was never set (cookies present: lang, theme)"},
      {"exists", none, std::nullopt},
      {"secure", all, std::nullopt},
      {"http_only", all, std::nullopt},
      {"persistent", all, std::nullopt},
      {"secure", none, "cookie 'sid' is set, but not secure"},
      {"http_only", none, "cookie 'sid' is set, but not httpOnly"},
      {"persistent", none, "cookie 'sid' is set, but not persistent"},
      {"httpOnly", all, "unknown cookie fact 'httpOnly'"},
      {"Secure", all, "unknown cookie fact 'Secure'"},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_verdict("sid", c.fact, c.probe), c.want) << c.fact;
}

TEST(BrowserFacts, SecureOverHttpWarning) {
  const std::string tail =
      ", not https - browsers exempt localhost from the secure requirement, so this run does not "
      "certify production behaviour";
  EXPECT_EQ(secure_over_http_warning("secure", "https://shop.test/a"), std::nullopt);
  EXPECT_EQ(secure_over_http_warning("secure", "HTTPS://shop.test/a"),
            "warning: `is secure` passed over HTTPS://shop.test" + tail);
  EXPECT_EQ(secure_over_http_warning("secure", "http://localhost:8080/a/b?c"),
            "warning: `is secure` passed over http://localhost:8080" + tail);
  EXPECT_EQ(secure_over_http_warning("secure", "http:"), "warning: `is secure` passed over http:" + tail);
  EXPECT_EQ(secure_over_http_warning("http_only", "http://localhost/"), std::nullopt);
}

// Each probe outcome has its own text, so a target missing inside a frame is not confused with a
// missing frame or one that cannot be read.
TEST(BrowserFacts, FrameMiss) {
  EXPECT_EQ(frame_miss("pay", FrameProbe::reached(false, "", false)),
            "the target was not found inside iframe 'pay'");
  EXPECT_EQ(frame_miss("pay", FrameProbe::no_frame({"a", "b"})),
            "iframe 'pay' was never found (iframes present: a, b)");
  EXPECT_EQ(frame_miss("pay", FrameProbe::no_frame({})),
            "iframe 'pay' was never found (no iframes are on the page)");
  EXPECT_EQ(frame_miss("pay", FrameProbe::cross_origin()),
            "iframe 'pay' is cross-origin: vornstead reads same-origin frames only, so this step "
            "cannot be checked (it was not silently passed)");
}

TEST(ApplicationNames, ResolveApp) {
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma.
  // Names are matched exactly, so neither "Notepad" nor "calc.exe" resolves below.
  EXPECT_EQ(resolve_app("notepad"), (AppTarget{"notepad.exe", "Notepad"}));
  EXPECT_EQ(resolve_app("calc"), (AppTarget{"calc.exe", "Calculator"}));
  EXPECT_EQ(resolve_app("Notepad"), std::nullopt);
  EXPECT_EQ(resolve_app("calc.exe"), std::nullopt);
}

}  // namespace
}  // namespace vs::driver
