/*
 * Checks how a recorded ladder of selectors turns into live lookups, and how that ladder is walked
 * against a driver. Table tests hand one rung, a tier with its JSON payload, to selector_to_uia
 * and compare the whole lookup or its absence. The walking tests script a driver first, then call
 * resolve_target or resolve_settled and read both the answer and the script's log, so the order
 * and number of probes count as much as the element found. Tables also cover the small text and
 * index helpers. Each test that needs a driver builds its own, but within one test the log keeps
 * growing until it is cleared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "replay/relocate.h"
#include "replay/steps.h"
#include "step_fixture.h"

namespace vs::replay {
namespace {

using driver::CellQuery;
using driver::FrameQuery;
using driver::ScopeQuery;
using driver::UiaSelector;
using testing::rung;
using testing::Scripted;

// An expected value of nullopt means the rung yields no lookup at all, which differs from a lookup
// with empty fields. The text in what is printed on failure, because the payloads alone are hard
// to tell apart.
struct TranslationCase {
  const char* what;
  const char* tier;
  const char* payload;
  std::optional<UiaSelector> expected;
};

// Starts from a default UiaSelector and sets only what the case names, so a field the translation
// fills by mistake shows up as a difference when the two are compared.
UiaSelector sel(std::function<void(UiaSelector&)> fill) {
  UiaSelector s;
  fill(s);
  return s;
}

TEST(SelectorToUia, ReadsEachTiersKeys) {
  const std::vector<TranslationCase> cases = {
      {"visual template is never offered", "visual_template", R"({"css":"#a","automation_id":"x"})", std::nullopt},
      {"ai relocation is never offered", "ai_relocation", R"({"css":"#a","name":"Save"})", std::nullopt},
      {"a11y without name", "a11y", R"({"role":"button","ancestor_name":"Form"})", std::nullopt},
      {"a11y name alone", "a11y", R"({"name":"Save"})", sel([](auto& s) { s.name = "Save"; })},
      {"a11y all keys", "a11y", R"({"role":"button","name":"Save","ancestor_name":"F","ancestor_role":"form"})",
       sel([](auto& s) {
         // The ancestor's role is kept here because a usable ancestor name comes with it;
         // ABlankAncestorNameIsNoHint shows both dropped together when the name is blank.
         s.role = "button";
         s.name = "Save";
         s.ancestor_name = "F";
         s.ancestor_role = "form";
       })},
      {"a11y ignores css", "a11y", R"({"css":"#a"})", std::nullopt},
      {"native id from id when automation_id is no text", "native_id", R"({"automation_id":42,"id":"login"})",
       sel([](auto& s) { s.automation_id = "login"; })},
      {"automation_id wins over id", "native_id", R"({"automation_id":"a","id":"b"})",
       sel([](auto& s) { s.automation_id = "a"; })},
      {"native id keys", "native_id", R"({"name":"N","control_type":"Button","css":"button.x"})", sel([](auto& s) {
         // The css key that an a11y rung ignores is read on this tier, and one lookup may carry
         // several keys side by side.
         s.name = "N";
         s.control_type = "Button";
         s.css = "button.x";
       })},
      {"texts are copied as written", "native_id", R"({"css":"  #a ${X} "})",
       sel([](auto& s) { s.css = "  #a ${X} "; })},
      {"bare cell kind", "structural", R"({"kind":"cell"})", sel([](auto& s) { s.cell = CellQuery{}; })},
      {"cell with its keys", "structural",
       R"({"kind":"cell","column_text":"Qty","row_anchor":"A-1","row_anchor_also":["a",3,"b"],"column_field":"qty","row_id":"r1"})",
       sel([](auto& s) {
         // The 3 in row_anchor_also is no text and is dropped, while "a" and "b" keep their order;
         // one bad entry does not spoil the list or the rung.
         s.cell = CellQuery{"Qty", "A-1", {"a", "b"}, "qty", "r1"};
       })},
      {"kind compared exactly (Cell)", "structural", R"({"kind":"Cell","column_text":"Qty"})", std::nullopt},
      {"kind compared exactly (frame)", "structural", R"({"kind":"frame","css":"#x"})",
       sel([](auto& s) { s.css = "#x"; })},
      {"framed", "structural", R"({"kind":"framed","frame":"pay","inner_css":"#card","inner_id":"c","inner_text":"T"})",
       sel([](auto& s) {
         s.frame = FrameQuery{"pay", "#card", "c", "T"};
       })},
      {"bare framed", "native_id", R"({"kind":"framed"})", sel([](auto& s) { s.frame = FrameQuery{}; })},
      {"scoped prefers inner_text", "structural",
       R"({"kind":"scoped","container":"item","container_anchor":"Order 7","anchor_also":[1,"open"],"inner_text":"Edit","inner_name":"Other","container_id":"o7"})",
       sel([](auto& s) {
         // From [1,"open"] only "open" remains. The two nullopt values are the places of inner_css
         // and inner_id, as the next case shows by filling them with "a" and "e". There,
         // anchor_also is a bare text instead of a list and gives an empty list, and the absent
         // container_anchor gives an empty text.
         s.scope = ScopeQuery{"item", "Order 7", {"open"}, std::nullopt, std::nullopt, "Edit", "o7"};
       })},
      {"scoped falls back to inner_name", "structural",
       R"({"kind":"scoped","container":"css:li.row","inner_name":"Edit","inner_css":"a","inner_id":"e","anchor_also":"x"})",
       sel([](auto& s) { s.scope = ScopeQuery{"css:li.row", "", {}, "a", "e", "Edit", std::nullopt}; })},
      {"text anchor takes text before name", "text_anchor", R"({"text":"Save","name":"Other","relation":"right_of"})",
       sel([](auto& s) {
         s.name = "Save";
         s.relation = "right_of";
       })},
      {"text anchor name alone", "text_anchor", R"({"name":"Other"})", sel([](auto& s) { s.name = "Other"; })},
      // How the text matched when recorded binds the lookup; a rule this
      // reader does not know, or another tier, binds nothing.
      {"text anchor with its recorded rule", "text_anchor", R"({"text":"Save","match":"exact"})",
       sel([](auto& s) {
         s.name = "Save";
         s.text_match = trace::TextMatch::Exact;
       })},
      {"text anchor prefix rule", "text_anchor", R"({"text":"Cart","match":"prefix"})",
       sel([](auto& s) {
         s.name = "Cart";
         s.text_match = trace::TextMatch::Prefix;
       })},
      {"text anchor unknown rule", "text_anchor", R"({"text":"Save","match":"fuzzy"})",
       sel([](auto& s) { s.name = "Save"; })},
      {"a11y ignores a rule", "a11y", R"({"role":"button","name":"Save","match":"exact"})",
       sel([](auto& s) {
         s.role = "button";
         s.name = "Save";
       })},
      {"text anchor relation alone", "text_anchor", R"({"relation":"inside","nth":2})", std::nullopt},
      {"nth alone locates nothing", "native_id", R"({"nth":1})", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, so one run shows
  // every broken translation.
  for (const auto& c : cases) {
    EXPECT_EQ(selector_to_uia(rung(c.tier, c.payload)), c.expected) << c.what;
  }
}

// An nth that cannot be used is left out of the lookup, but the rung itself stays usable. The way
// the number is written matters: 2.0 and 2e0 equal two, yet count as fractions and are dropped.
// 4294967296 is one more than a uint32_t holds and becomes 4294967295, as does the largest 64-bit
// value.
TEST(SelectorToUia, NthOnlyFromNonNegativeIntegers) {
  const std::vector<std::pair<const char*, std::optional<uint32_t>>> cases = {
      {"2", 2u},
      {"0", 0u},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"2.0", std::nullopt},
      {"2e0", std::nullopt},
      {"\"2\"", std::nullopt},
      {"null", std::nullopt},
      // Past the 32-bit range the index saturates: it addresses a match that
      // is not there instead of quietly falling back to the first.
      {"4294967296", 4294967295u},
      {"18446744073709551615", 4294967295u}};
  for (const auto& [nth, expected] : cases) {
    for (const char* tier : {"a11y", "native_id", "text_anchor"}) {
      // The nth text is spliced in as raw JSON, so "\"2\"" arrives as a string and null as a JSON
      // null. The name is needed in the payload because a rung with nth alone gives no lookup, and
      // then there would be nothing to read nth from.
      auto s = selector_to_uia(rung(tier, std::string(R"({"name":"x","nth":)") + nth + "}"));
      ASSERT_TRUE(s.has_value()) << nth;
      EXPECT_EQ(s->nth, expected) << nth << " " << tier;
    }
  }
}

TEST(ResolveTarget, FirstLiveRungWins) {
  Scripted t;
  // This element is known to the script but not present, so its probe answers no instead of
  // failing.
  t.add_css("#b", {.present = false});
  t.add_css("#c");
  std::vector<trace::Selector> ladder = {rung("visual_template", R"({"css":"#a"})"),
                                         rung("native_id", R"({"css":"#b"})"), rung("text_anchor", R"({"css":"#c"})")};
  auto r = resolve_target(t.driver, ladder);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->selector, UiaSelector::by_css("#c"));
  // The index counts every rung of the ladder, including the visual template that was passed over.
  // Counted among the rungs actually asked, #c would be 1.
  EXPECT_EQ((*r)->rung, 2u);
  EXPECT_EQ((*r)->tier, trace::SelectorTier::TextAnchor);
  EXPECT_TRUE((*r)->degraded);
  // The missing entry for #a proves that the visual template caused no driver call, although its
  // payload holds a css key.
  EXPECT_EQ(t.script->log, (std::vector<std::string>{"element_exists(css=#b)", "element_exists(css=#c)"}));
}

// Being degraded is not the same as having an index above 0. An a11y rung in front of the author's
// selector does not make that selector a fallback; only a hit behind the author's selector is one.
TEST(ResolveTarget, FirstRungIsNotDegraded) {
  Scripted t;
  t.add_css("#a");
  auto r = resolve_target(t.driver, {rung("a11y", R"({"name":"x"})"), testing::css_rung("#a")});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  // The a11y rung was asked and missed: the css rung at index 1, the
  // author's own selector behind it, found the element; no fallback.
  EXPECT_EQ((*r)->rung, 1u);
  EXPECT_FALSE((*r)->degraded);
  // A rung behind the author's selector is one.
  auto behind = resolve_target(t.driver, {rung("a11y", R"({"name":"x"})"), testing::css_rung("#old"),
                                          testing::css_rung("#a", "text_anchor")});
  ASSERT_TRUE(behind.ok() && behind->has_value());
  // Nothing named #old is scripted, so the author's rung at index 1 misses and the text anchor at
  // index 2 answers.
  EXPECT_EQ((*behind)->rung, 2u);
  EXPECT_TRUE((*behind)->degraded);

  auto first = resolve_target(t.driver, {testing::css_rung("#a"), rung("a11y", R"({"name":"x"})")});
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->rung, 0u);
  EXPECT_FALSE((*first)->degraded);
  // css_rung builds a native_id rung when no tier is given, which is why the other tests can use
  // it as the author's selector.
  EXPECT_EQ((*first)->tier, trace::SelectorTier::NativeId);
}

TEST(ResolveTarget, DriverFailureEndsTheWalk) {
  Scripted t;
  t.add_css("#b");
  // The failure is used up by the first probe, the one for #a. #b is live, so a walk that took the
  // failure for a plain miss would go on and succeed.
  t.script->fail_next("element_exists", driver::DriverError::browser("socket closed"));
  auto r = resolve_target(t.driver, {testing::css_rung("#a"), testing::css_rung("#b")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "driver error: browser driver failed: socket closed");
  // The failed call leaves no entry, so an empty log shows that #b was not asked either.
  EXPECT_TRUE(t.script->log.empty());
}

// Finding nothing is a successful result without a value; an error is kept for a driver that
// fails. Callers must therefore check ok() first and has_value() second.
TEST(ResolveTarget, NothingLiveOrNothingToAsk) {
  Scripted t;
  auto none = resolve_target(t.driver, {testing::css_rung("#gone")});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // The probe for #gone is still in the log, and the check for an empty log below would fail on
  // it.
  t.script->log.clear();
  auto empty = resolve_target(t.driver, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  EXPECT_TRUE(t.script->log.empty());
}

// A timeout in milliseconds as the third argument repeats the whole walk after a miss. When the
// time runs out, the result is the same empty success as a single walk gives, not an error.
TEST(ResolveTarget, WithATimeoutWalksAgainUntilARungAppears) {
  Scripted t;
  t.add_css("#late", {.hidden_probes = 2});
  const auto start = std::chrono::steady_clock::now();
  auto r = resolve_target(t.driver, {testing::css_rung("#late")}, 2000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(t.calls("element_exists").size(), 3u);
  // Two hidden probes and one hit make three walks with two pauses between them, so 400 ms asks
  // for pauses of 200 ms on average. A shorter polling interval would break this bound.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));

  Scripted never;
  auto miss = resolve_target(never.driver, {testing::css_rung("#x")}, 300);
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(miss->has_value());
  // Only a lower bound is checked, since the number of walks that fit into 300 ms depends on the
  // machine.
  EXPECT_GE(never.calls("element_exists").size(), 2u);
}

// A fallback rung stands for the recorded control only on an element of
// its kind: the same tag (an input of the same role), or the same role.
TEST(SameKind, ByTagOrRole) {
  struct Case {
    const char* observed;
    const char* seen;
    bool same;
  };
  // "a" and "a[role=button]" pass on the tag although their roles differ, and "div[role=button]"
  // and "button" pass on the role although their tags differ. For inputs the tag is not enough:
  // "input[submit]" acts as a button and "input[text]" as a text field, so that pair fails, while
  // "button" and "input[submit]" match.
  const Case cases[] = {
      {"button", "button", true},
      {"button", "a", false},
      {"button", "input[submit]", true},
      {"input[submit]", "input[text]", false},
      {"input[text]", "input[search]", true},
      {"input[text]", "textarea", true},
      {"a", "a[role=button]", true},
      {"div[role=button]", "button", true},
      {"div[role=button]", "span[role=link]", false},
      {"select", "input[text]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_kind(c.observed, c.seen), c.same) << c.observed << " / " << c.seen;
}

// A link is found again by the caption that holds its old words as whole
// words, case and runs of white space aside.
TEST(HoldsWords, WholeWordsOnly) {
  struct Case {
    const char* caption;
    const char* words;
    bool holds;
  };
  // A hyphen ends a word, so "Re-apply" holds "apply" while "Reapply" does not. "Cart (" is held
  // by "Cart (3)" because words that end in a punctuation mark need no boundary after it. Empty
  // words are held by no caption; otherwise a link without old words would match everything.
  const Case cases[] = {
      {"Apply filters", "Apply", true},
      {"Re-apply  FILTERS now", "apply filters", true},
      {"Reapply", "Apply", false},
      {"Applying", "Apply", false},
      {"Site Name", "Site Title", false},
      {"Cart (3)", "Cart (", true},
      {"Café au lait", "Café", true},
      {"Apply", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(holds_words(c.caption, c.words), c.holds) << c.caption << " / " << c.words;
}

// A lookup as a flow names it, its ordinal in words: 11th to 13th end in
// "th" whatever their last digit.
TEST(TargetPhrase, OrdinalsAndLabels) {
  struct Case {
    driver::UiaSelector lookup;
    std::optional<uint32_t> nth;
    const char* phrase;
  };
  // An nth of 1 reads the same as none. The last two digits decide before the last one does: 112
  // ends in 12 and takes "th", while 122 ends in 22 and takes "nd". Names stand bare inside the
  // quotes, and css and id lookups carry their prefix.
  const Case cases[] = {
      {driver::UiaSelector::by_name("Go"), std::nullopt, "\"Go\""},
      {driver::UiaSelector::by_name("Go"), 1, "\"Go\""},
      {driver::UiaSelector::by_name("Go"), 2, "the 2nd \"Go\""},
      {driver::UiaSelector::by_css(".save"), 3, "the 3rd \"css:.save\""},
      {driver::UiaSelector::by_id("ok"), 4, "the 4th \"id:ok\""},
      {driver::UiaSelector::by_name("Go"), 11, "the 11th \"Go\""},
      {driver::UiaSelector::by_name("Go"), 12, "the 12th \"Go\""},
      {driver::UiaSelector::by_name("Go"), 13, "the 13th \"Go\""},
      {driver::UiaSelector::by_name("Go"), 21, "the 21st \"Go\""},
      {driver::UiaSelector::by_name("Go"), 112, "the 112th \"Go\""},
      {driver::UiaSelector::by_name("Go"), 122, "the 122nd \"Go\""},
  };
  for (const Case& c : cases) {
    driver::UiaSelector lookup = c.lookup;
    lookup.nth = c.nth;
    EXPECT_EQ(target_phrase(lookup), c.phrase);
  }
  // A role next to the name has no place in such a phrase, so the result is empty instead of a
  // phrase that silently drops the role.
  driver::UiaSelector a11y = driver::UiaSelector::by_name("Go");
  a11y.role = "button";
  EXPECT_EQ(target_phrase(a11y), "");
}

// A count is taken on the author's rung, never on the accessibility rung
// built from the first element.
TEST(SetRung, PassesOverAnAccessibilityRung) {
  const std::vector<trace::Selector> ladder = {rung("a11y", R"({"role":"cell","name":"Widget"})"),
                                               rung("native_id", R"({"css":"table.t td"})")};
  // The second argument is the index to start from. From 0 the a11y rung is passed over and 1
  // comes back; a start that is already on the author's rung stays there.
  EXPECT_EQ(set_rung(ladder, 0), 1u);
  EXPECT_EQ(set_rung(ladder, 1), 1u);
  const std::vector<trace::Selector> only = {rung("a11y", R"({"role":"cell","name":"Widget"})")};
  // With no other rung to move to, the start index comes back, so the result can still be used to
  // index the ladder.
  EXPECT_EQ(set_rung(only, 0), 0u);
}

// A blank ancestor name (an older trace kept an untitled dialog's name as
// " ") names nothing: the rung is read without it and its role.
TEST(SelectorToUia, ABlankAncestorNameIsNoHint) {
  // As JSON texts: a space, a non-breaking space, a space-tab-space.
  for (const char* blank : {" ", "\\u00a0", " \\t "}) {
    // The blank goes between JSON quotes, so the escapes are decoded by the JSON parser and the
    // blank test sees the real characters, among them one outside ASCII.
    auto s = selector_to_uia(rung(
        "a11y", std::string(R"({"role":"textbox","name":"Username","ancestor_role":"dialog","ancestor_name":")") +
                    blank + "\"}"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->ancestor_name, std::nullopt);
    EXPECT_EQ(s->ancestor_role, std::nullopt);
    EXPECT_EQ(s->name, "Username");
  }
  // The same shape with a real name keeps both hints, which shows that the blank alone caused the
  // drop above.
  auto named = selector_to_uia(rung("a11y", R"({"name":"Username","ancestor_role":"dialog","ancestor_name":"Log in"})"));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->ancestor_name, "Log in");
  EXPECT_EQ(named->ancestor_role, "dialog");
}

// A lower rung counts only once the page has settled: the first rung that
// was missing while the page was being drawn is tried again and wins.
TEST(ResolveSettled, AFirstRungThatAppearsSoonWins) {
  Scripted t;
  // #a answers on the third walk, while #b is live from the first, where a single walk would
  // settle for it. The two misses must fit inside the settling time, so raising this number far
  // enough would make #b the right answer.
  t.add_css("#a", {.hidden_probes = 2});
  t.add_css("#b");
  auto r = resolve_settled(t.driver, {testing::css_rung("#a"), testing::css_rung("#b")},
                           polling::deadline_after(5000));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->rung, 0u);
  EXPECT_FALSE((*r)->degraded);
}

// A lower rung that stays the answer counts once it has stayed so for the
// settling time, or when the step's budget ends first; the first rung
// answering at once costs one walk.
TEST(ResolveSettled, ASteadyLowerRungCountsAfterTheSettlingTimeOrTheBudget) {
  Scripted t;
  t.add_css("#b");
  const auto start = std::chrono::steady_clock::now();
  auto r = resolve_settled(t.driver, {testing::css_rung("#a"), testing::css_rung("#b")},
                           polling::deadline_after(5000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->rung, 1u);
  EXPECT_TRUE((*r)->degraded);
  // The lower bound shows that the fallback was not taken at once, and the upper bound that the
  // wait ended with the settling time and not with the 5000 ms budget.
  EXPECT_GE(elapsed, kLadderSettle);
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));

  const auto short_start = std::chrono::steady_clock::now();
  auto budget = resolve_settled(t.driver, {testing::css_rung("#a"), testing::css_rung("#b")},
                                polling::deadline_after(300));
  ASSERT_TRUE(budget.ok() && budget->has_value());
  EXPECT_EQ((*budget)->rung, 1u);
  // This holds only while kLadderSettle is well above the 300 ms budget; shortening the constant
  // means shortening the budget here too.
  EXPECT_LT(std::chrono::steady_clock::now() - short_start, kLadderSettle);

  // Both earlier calls left probes in the log, and the count below is meant for one walk only.
  t.script->log.clear();
  auto first = resolve_settled(t.driver, {testing::css_rung("#b"), testing::css_rung("#a")},
                               polling::deadline_after(5000));
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->rung, 0u);
  // One probe means that neither a second walk nor a look at #a behind the hit took place.
  EXPECT_EQ(t.calls("element_exists").size(), 1u);
}

}  // namespace
}  // namespace vs::replay
