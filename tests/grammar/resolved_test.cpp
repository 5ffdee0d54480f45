/*
 * Checks the values the grammar produces and the small parsers that stand beside them. Time
 * limits, capture names and capture references are read from text by tables whose failing rows
 * matter as much as the good ones. The later tests cover error texts, the resolving of a dialog
 * reply, and the targets and actions themselves: copying, comparing, debug text and access to an
 * action's target. The debug texts are written out in full, so adding or renaming a field means
 * changing the expected strings.
 */
#include <gtest/gtest.h>

#include <limits>

#include "grammar/resolved.h"
#include "printers.h"
#include "support/scoped_env.h"
#include "trace/leak_scan.h"

namespace vs::grammar {
namespace {

// The budget comes back in milliseconds, and the text loses the clause only if a budget was read.
// Callers can thus use the returned text without asking whether there was a clause.
TEST(SplitWithin, ReadsTheLastClauseAndItsUnits) {
  struct Case {
    std::string_view text;
    std::string_view rest;
    std::optional<uint64_t> budget;
  };
  // A missing unit means seconds. Short units may touch the number, as in "5s" and "5sec", but
  // "5seconds" does not read. The clause needs text before it, so "within 5 seconds" alone stays
  // whole. For saturation, 18446744073709552 times 1000 is 18446744073709552000, just above the
  // uint64_t maximum of 18446744073709551615, so the result is held at that maximum.
  const Case cases[] = {
      {"Wait until page shows Done within 5 seconds", "Wait until page shows Done", 5000},
      {"x within 1 second", "x", 1000},
      {"x within 5s", "x", 5000},
      {"x within 5 sec", "x", 5000},
      {"x within 5sec", "x", 5000},
      {"x within 5", "x", 5000},
      {"x within +7 s", "x", 7000},
      {"x   WITHIN 5 Seconds  ", "x", 5000},
      // Only the last " within " is the clause; the first stays in the text.
      {"arrive within 3 days within 7 seconds", "arrive within 3 days", 7000},
      // A clause that does not read leaves the whole text.
      {"x within 0 seconds", "x within 0 seconds", std::nullopt},
      {"x within 2.5 seconds", "x within 2.5 seconds", std::nullopt},
      {"x within -5 seconds", "x within -5 seconds", std::nullopt},
      {"x within 5seconds", "x within 5seconds", std::nullopt},
      {"x within 0x5", "x within 0x5", std::nullopt},
      {"x within five seconds", "x within five seconds", std::nullopt},
      {"x within 18446744073709551616", "x within 18446744073709551616", std::nullopt},
      {"within 5 seconds", "within 5 seconds", std::nullopt},
      {"x within ", "x within ", std::nullopt},
      // A huge number of seconds saturates instead of wrapping.
      {"x within 18446744073709551615 s", "x", std::numeric_limits<uint64_t>::max()},
      {"x within 18446744073709552 s", "x", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    auto w = split_within(c.text);
    EXPECT_EQ(w.text, c.rest) << c.text;
    EXPECT_EQ(w.budget_ms, c.budget) << c.text;
  }
}

TEST(TimeoutForIntent, ClauseThenWaitUntilThenDefault) {
  EXPECT_EQ(timeout_ms_for_intent("Click \"Save\" within 3s"), 3000u);
  EXPECT_EQ(timeout_ms_for_intent("  wait until the spinner goes  "), 60000u);
  // "2.5" is no valid clause, so the step is treated as having none and gets the 60000 of a wait,
  // not an error.
  EXPECT_EQ(timeout_ms_for_intent("WAIT UNTIL page shows x within 2.5 seconds"), 60000u);
  // The no-break space at the end has to be trimmed along with the plain one, or the unit would
  // not match and the step would wait 60000 instead of 12000.
  EXPECT_EQ(timeout_ms_for_intent("Wait until page shows x within 12 seconds \u00a0"), 12000u);
  // Zero does not read as a budget either; a step that is no wait then falls to 10000.
  EXPECT_EQ(timeout_ms_for_intent("Click \"Save\" within 0 seconds"), 10000u);
  EXPECT_EQ(timeout_ms_for_intent("waituntil x"), 10000u);
}

TEST(CaptureNames, LowercaseLetterThenLettersDigitsUnderscores) {
  for (auto ok : {"a", "total", "order_id2", "x_"}) EXPECT_TRUE(valid_capture_name(ok)) << ok;
  // The last name shows that letters means ASCII letters: the bytes of an accented letter are
  // refused.
  for (auto bad : {"", "Total", "2nd", "_x", "a-b", "a b", "é"})
    EXPECT_FALSE(valid_capture_name(bad)) << bad;
}

TEST(CaptureRefs, NameAndSignedOffset) {
  struct Case {
    std::string_view text;
    std::optional<CaptureRef> ref;
  };
  // The whole text must be one reference, apart from surrounding spaces, which include the
  // no-break space. The sign belongs to the offset, so " - 0.5" gives -0.5, and no offset stays
  // distinct from an offset of zero. Exponents, units and a second point make the whole text no
  // reference, not a reference with a shortened number.
  const Case cases[] = {
      {"${captured.total}", CaptureRef{"total", std::nullopt}},
      {"  ${captured.total}\u00a0", CaptureRef{"total", std::nullopt}},
      {"${captured.total} + 5", CaptureRef{"total", 5.0}},
      {"${captured.total}+5", CaptureRef{"total", 5.0}},
      {"${captured.total} - 0.5", CaptureRef{"total", -0.5}},
      {"${captured.n_2}-12.25", CaptureRef{"n_2", -12.25}},
      // Letters after the brace, a number without a sign, a number that
      // starts or ends with a point: no reference at all.
      {"${captured.total}abc", std::nullopt},
      {"${captured.total} 5", std::nullopt},
      {"${captured.total} + .5", std::nullopt},
      {"${captured.total} + 5.", std::nullopt},
      {"${captured.total} + 1.2.3", std::nullopt},
      {"${captured.total} + 5px", std::nullopt},
      {"${captured.total} + 1e3", std::nullopt},
      {"${captured.total} +", std::nullopt},
      {"${captured.Total}", std::nullopt},
      {"${captured.}", std::nullopt},
      {"${captured.", std::nullopt},
      {"${captured.total", std::nullopt},
      {"${CAPTURED.total}", std::nullopt},
      {"x ${captured.total}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_capture_ref(c.text), c.ref) << c.text;
}

TEST(RulesErrors, DisplayTexts) {
  EXPECT_EQ(unresolvable("Click it", "expected more").display(),
            "cannot resolve step 'Click it': expected more");
  // Refused and Unresolvable display with the same opening words, so code that must tell them
  // apart has to look at the kind.
  auto r = refused("do x until y", "no loops");
  EXPECT_EQ(r.kind, RulesError::Kind::Refused);
  EXPECT_EQ(r.display(), "cannot resolve step 'do x until y': no loops");
  auto n = no_rules_for_app("api");
  EXPECT_EQ(n.kind, RulesError::Kind::NoRulesForApp);
  EXPECT_EQ(n.display(),
            "no rules for app 'api' (supported: calc, notepad, web, sap, vision, windows)");
  // The step text is inserted as it is, never read as a template.
  EXPECT_EQ(unresolvable("{} ${x}", "{}").display(), "cannot resolve step '{} ${x}': {}");
}

TEST(DialogArm, ResolvesTheReplyOnly) {
  vs::test::ScopedEnv env("VS_GRAMMAR_TEST_REPLY", "s3cret-reply");
  trace::SecretSet secrets;
  trace::Dialog d;
  d.disposition = trace::DialogDisposition::Dismiss;
  // This variable is unset on purpose. If the message were resolved like the reply, arming the
  // dialog would fail here; instead the placeholder has to come through unchanged.
  d.message = "Sure ${VS_GRAMMAR_TEST_UNSET}?";
  d.match = "exact";
  d.reply = "name: ${VS_GRAMMAR_TEST_REPLY}";
  auto arm = dialog_arm(d, secrets);
  ASSERT_TRUE(arm.ok());
  EXPECT_EQ(arm->disposition, trace::DialogDisposition::Dismiss);
  EXPECT_EQ(arm->message, std::optional<std::string>("Sure ${VS_GRAMMAR_TEST_UNSET}?"));
  EXPECT_EQ(arm->reply, std::optional<std::string>("name: s3cret-reply"));
  // Resolving the reply also records the variable's value in the set passed in. The value alone is
  // recorded here, without needing the "name: " around it, so it can be recognised in other text.
  EXPECT_TRUE(secrets.contains("s3cret-reply"));

  d.reply = "${VS_GRAMMAR_TEST_UNSET}";
  auto missing = dialog_arm(d, secrets);
  ASSERT_FALSE(missing.ok());
  // The error names the variable without its braces, and the unset variable is a failure instead
  // of an empty reply.
  EXPECT_EQ(missing.error().name, "VS_GRAMMAR_TEST_UNSET");

  // With no reply there is nothing to resolve, and the arm keeps it absent instead of turning it
  // into an empty string.
  d.reply.reset();
  auto no_reply = dialog_arm(d, secrets);
  ASSERT_TRUE(no_reply.ok());
  EXPECT_FALSE(no_reply->reply.has_value());
}

TEST(Targets, CopyDeeplyAndCompareByValue) {
  Target t = Target::scoped("item", "Order 42", {"open"}, Target::text("Delete"));
  Target copy = t;
  EXPECT_EQ(copy, t);
  // Changes the copy through its nested box. If copies shared the inner target, this would change
  // t as well, and both the inequality and the debug text below would fail.
  std::get<target::Scoped>(copy.form).inner = Box<Target>(Target::css("#x"));
  EXPECT_NE(copy, t);
  EXPECT_EQ(debug_text(t),
            "Scoped { container: \"item\", anchor: \"Order 42\", also: [\"open\"], "
            "inner: Text(\"Delete\") }");
  EXPECT_EQ(debug_text(Target::nth(2, Target::text("Row"))), "Nth(2, Text(\"Row\"))");
  EXPECT_EQ(debug_text(Target::cell("Total", "Order 1", {})),
            "Cell { column: \"Total\", anchor: \"Order 1\", also: [] }");
  EXPECT_EQ(debug_text(Target::framed("pay", Target::automation_id("card"))),
            "Framed { frame: \"pay\", inner: AutomationId(\"card\") }");
  EXPECT_EQ(debug_text(Target::surface()), "Surface");
}

TEST(Actions, DebugFormsAndTargets) {
  ResolvedAction nav = action::Navigate{"/x"};
  EXPECT_EQ(debug_text(nav), "Navigate { path: \"/x\" }");
  // A null pointer is the answer for actions that address no element, so callers must test it
  // before use.
  EXPECT_EQ(nav.target(), nullptr);
  ResolvedAction reload = action::Reload{};
  EXPECT_EQ(debug_text(reload), "Reload");

  // Left at its defaults, which the expected text spells out: accept, no message, "contains"
  // matching and no reply.
  trace::Dialog d;
  ResolvedAction press = action::Press{Target::text("OK"), "OK", d};
  EXPECT_EQ(debug_text(press),
            "Press { target: Text(\"OK\"), label: \"OK\", dialog: Some(Dialog { disposition: "
            "Accept, message: None, match: \"contains\", reply: None }) }");
  ASSERT_NE(press.target(), nullptr);
  EXPECT_EQ(*press.target(), Target::text("OK"));

  ResolvedAction check = action::AssertText{Target::surface(), "sid",
                                            TextMatch::cookie_fact(CookieFact::HttpOnly), 10000};
  EXPECT_EQ(debug_text(check),
            "AssertText { target: Surface, expected: \"sid\", matcher: Cookie(HttpOnly), "
            "timeout_ms: 10000 }");
  // Scroll may have a target, but here it is absent and the page itself is meant. target() then
  // gives null, as it does for actions that have no such field.
  ResolvedAction page_scroll = action::Scroll{std::nullopt, ScrollTo::pixels(147)};
  EXPECT_EQ(page_scroll.target(), nullptr);
  EXPECT_EQ(debug_text(page_scroll), "Scroll { target: None, to: Offset(147) }");
  // The modifiers keep the order in which they were given; Ctrl and Mod remain two separate
  // values.
  ResolvedAction key = action::PressKey{"v", {trace::KeyModifier::Ctrl, trace::KeyModifier::Mod}};
  EXPECT_EQ(debug_text(key), "PressKey { key: \"v\", modifiers: [Ctrl, Mod] }");
  EXPECT_EQ(key.kind(), ResolvedAction::Kind::PressKey);
  EXPECT_EQ(ResolvedAction(action::AssertSpreadsheet{}).kind(),
            ResolvedAction::Kind::AssertSpreadsheet);
}

}  // namespace
}  // namespace vs::grammar
