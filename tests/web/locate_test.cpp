// Element location: selectors to locators, their display texts, one
// lookup attempt, the five-second wait, the page-side resolvers and
// element_exists, against headless Chromium and fixture pages on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "locate_fixture.h"
#include "web/web_locate.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using driver::DriverError;
using driver::UiaSelector;
using testing::css_loc;
using testing::driver_on;
using testing::FixtureServer;
using testing::found_id;
using testing::text_loc;

// Follows a selector through the lookup chain: locator_of turns it into a WebLocator, try_find
// makes one attempt to resolve that on the page, find repeats attempts until the element appears
// or the wait ends, and with_element runs an action on the found element, repeating it after a
// lost connection. Translation, display text, CSS escaping and js_resolver are checked as plain
// functions without a browser. The other tests create their own driver, and all but one of them
// launch it on a fixture page.
TEST(LocatorOf, TheFirstRuleThatAppliesWins) {
  UiaSelector css_and_id;
  css_and_id.css = "#a";
  css_and_id.automation_id = "b";
  EXPECT_EQ(locator_of(css_and_id), css_loc("#a"));
  EXPECT_EQ(locator_of(UiaSelector::by_id("b")), css_loc("#b"));
  // Ids are CSS-escaped, so they keep naming the one element.
  EXPECT_EQ(locator_of(UiaSelector::by_id("a.b")), css_loc("#a\\.b"));

  // Role and name together outrank css, so "#x" does not reach the locator. The ancestor name goes
  // into the query, while nth stays on the locator itself.
  UiaSelector a11y;
  a11y.role = "button";
  a11y.name = "Save";
  a11y.css = "#x";
  a11y.ancestor_name = "Edit order";
  a11y.nth = 2;
  WebLocator want;
  want.a11y = A11yQuery{"button", "Save", "Edit order", std::nullopt};
  want.nth = 2;
  EXPECT_EQ(locator_of(a11y), want);

  // A role without a name, or a control type alone, gives no locator at all. That is an empty
  // optional rather than an error, and callers decide what it means.
  UiaSelector role_only;
  role_only.role = "button";
  EXPECT_EQ(locator_of(role_only), std::nullopt);
  UiaSelector control_type_only;
  control_type_only.control_type = "Button";
  EXPECT_EQ(locator_of(control_type_only), std::nullopt);

  UiaSelector name_only = UiaSelector::by_name("Save");
  name_only.nth = 3;
  EXPECT_EQ(locator_of(name_only), text_loc("Save", 3));

  // A cell query outranks a scope query, and the selector's nth of 2 is dropped for cells.
  UiaSelector both;
  both.cell = driver::CellQuery{"Amount", "Invoice 4711", {}, std::nullopt, std::nullopt};
  both.scope = driver::ScopeQuery{"item", "Order 42", {}, ".del", {}, {}, {}};
  both.nth = 2;
  auto cell = locator_of(both);
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->cell);
  EXPECT_FALSE(cell->scope);
  EXPECT_EQ(cell->nth, std::nullopt);

  // require_locator turns the empty optional into a browser error that quotes the selector, for
  // callers that cannot go on without a locator.
  auto e = require_locator(control_type_only);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), DriverError::browser(
                           "selector [control_type=Button] has no css, automation_id, or text"));
}

TEST(LocatorDisplay, ReadsAsTheMessagesShowIt) {
  WebLocator cell;
  cell.cell = driver::CellQuery{"Amount", "Invoice 4711", {}, std::nullopt, std::nullopt};
  WebLocator scope;
  // Both "qty" and "Delete" are given here. The display names the target by the first, written as
  // the CSS id "#qty".
  scope.scope = driver::ScopeQuery{"item", "Order 42", {}, std::nullopt, "qty", "Delete", {}};
  WebLocator a11y;
  // Neither "dialog" nor the nth of 2 appears in the expected text. Among these cases only css,
  // text and empty locators carry the "(match #n)" suffix.
  a11y.a11y = A11yQuery{"button", "Save", "Edit order", "dialog"};
  a11y.nth = 2;
  WebLocator empty;
  empty.nth = 4;
  struct Case {
    WebLocator loc;
    std::string text;
  } cases[] = {
      {cell, "the \"Amount\" column of the row containing \"Invoice 4711\""},
      {scope, "the \"#qty\" in the item containing \"Order 42\""},
      {a11y, "a11y role 'button' name 'Save' inside 'Edit order'"},
      {css_loc("#a"), "css '#a'"},
      {css_loc(".item", 2), "css '.item' (match #2)"},
      {text_loc("Save"), "text 'Save'"},
      {text_loc("Save", 3), "text 'Save' (match #3)"},
      {WebLocator{}, "empty locator"},
      {empty, "empty locator (match #4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.loc.display(), c.text);
}

// A leading digit cannot start a CSS identifier, so it becomes its hex code point: "1" is 0x31,
// and "1st" turns into "\31 st". The space ends the escape, otherwise following hex digits would
// be read as part of it. Punctuation just gets a backslash, and non-ASCII bytes pass through
// unchanged.
TEST(CssEscape, EscapesLikeTheBrowser) {
  struct Case {
    std::string in, out;
  } cases[] = {{"plain-id_2", "plain-id_2"},
               {"a.b", "a\\.b"},
               {"1st", "\\31 st"},
               {"-1x", "-\\31 x"},
               {"-", "\\-"},
               {"a b:c", "a\\ b\\:c"},
               {"caf\xC3\xA9", "caf\xC3\xA9"},
               {"tab\t", "tab\\9 "}};
  for (const auto& c : cases) EXPECT_EQ(css_escape_ident(c.in), c.out) << c.in;
}

TEST(TryFind, CssAndTextLookupsOnThePage) {
  // Declared before the driver, so it is destroyed after it and the browser never outlives the
  // server of its page.
  FixtureServer server;
  auto d = driver_on(server, "/locate.html");
  ASSERT_TRUE(d);
  // nth counts from 1, and 0 means the same as no nth, the first match. The page has two .item
  // elements, so 3 finds nothing.
  struct Case {
    WebLocator loc;
    std::string id;
  } cases[] = {
      {css_loc(".item"), "first"},
      {css_loc(".item", 2), "second"},
      {css_loc(".item", 0), "first"},
      {css_loc(".item", 3), "<none>"},
      {css_loc("#nope"), "<none>"},
      // A selector the browser rejects matches nothing; it is no error.
      {css_loc("##bad["), "<none>"},
      {css_loc("##bad[", 1), "<none>"},
      {*locator_of(UiaSelector::by_id("a.b")), "a.b"},
      {*locator_of(UiaSelector::by_id("1st")), "1st"},
      {text_loc("Two"), "second"},
      {text_loc("Plain text"), "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_id(*d, c.loc), c.id) << c.loc.display();

  // The handle carries all three ids.
  auto el = try_find(*d, css_loc("#second"));
  // Two separate outcomes are checked: ok() says the lookup ran without an error, and the inner
  // optional says that it found an element.
  ASSERT_TRUE(el.ok() && *el);
  EXPECT_FALSE((*el)->object_id.empty());
  EXPECT_GT((*el)->backend_node_id, 0);
  EXPECT_GT((*el)->node_id, 0);

  auto n = count_matches(*d, css_loc(".item"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
}

TEST(Find, WaitsForALateElementAndFailsAfterFiveSecondsWithItsText) {
  FixtureServer server;
  auto d = driver_on(server, "/locate.html");
  ASSERT_TRUE(d);
  auto late = find(*d, css_loc("#late"));
  ASSERT_TRUE(late.ok()) << late.error().text();
  EXPECT_EQ(testing::id_of(*d, *late), "late");

  // with_element over a missing element: find's own wait, then its text
  // under the action's context.
  const auto start = std::chrono::steady_clock::now();
  // Counts calls of the action, which must stay at 0 because there is no element to hand it.
  int runs = 0;
  auto r = with_element(*d, css_loc("#nope"), "clicking [css=#nope]",
                        [&](const cdp::Tab&, const ElementHandle&) -> Result<void, std::string> {
                          ++runs;
                          return {};
                        });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The message is nested: the action's context comes first, then the full text of find's own
  // error, including its "browser driver failed" prefix.
  EXPECT_EQ(r.error(), DriverError::browser("clicking [css=#nope]: browser driver failed: no "
                                            "element for css '#nope'"));
  EXPECT_EQ(runs, 0);
  EXPECT_GE(waited, 5s);
  // One wait, not two: a loaded machine may add seconds to the last poll.
  EXPECT_LT(waited, 9500ms);
}

// The action may run four times in all, once plus three retries, so an action passed to
// with_element must tolerate being repeated after a lost connection.
TEST(WithElement, RetriesTransportFaultsThreeTimes) {
  FixtureServer server;
  auto d = driver_on(server, "/locate.html");
  ASSERT_TRUE(d);
  const std::string lost(cdp::kConnectionClosed);
  const cdp::CdpError closed = cdp::CdpError::closed();

  int runs = 0;
  auto start = std::chrono::steady_clock::now();
  auto ok = with_element(
      *d, css_loc("#first"), "pressing [css=#first]",
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<std::string, WebCause> {
        // Runs 1 to 3 report a closed connection without touching the page. Run 4 makes a real
        // call, which shows that the element handle passed to it is usable.
        if (++runs < 4) return err(closed);
        auto id = call_on_element(tab, el, "function() { return this.id; }");
        if (!id) return err(id.error());
        return id->value->as_string();
      });
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, "first");
  EXPECT_EQ(runs, 4);
  // Pauses of 300, 600 and 900 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1800ms);

  runs = 0;
  auto failed = with_element(*d, css_loc("#first"), "pressing [css=#first]",
                             [&](const cdp::Tab&, const ElementHandle&) -> Result<void, WebCause> {
                               ++runs;
                               return err(closed);
                             });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(runs, 4);
  // Once the retries are used up the error keeps its transport fault kind, so callers can still
  // tell a lost connection from a failed action.
  EXPECT_EQ(failed.error(), DriverError::transport_fault("pressing [css=#first]: " + lost));

  // Other failures are not retried.
  runs = 0;
  // A plain string as the cause becomes an ordinary browser error after a single run.
  auto plain = with_element(*d, css_loc("#first"), "pressing [css=#first]",
                            [&](const cdp::Tab&, const ElementHandle&) -> Result<void, WebCause> {
                              ++runs;
                              return err(std::string("it broke"));
                            });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(plain.error(), DriverError::browser("pressing [css=#first]: it broke"));

  // Nor is a page whose script does not yield: asking again only waits
  // again. It stays a transport fault.
  runs = 0;
  const std::string busy = "the page's script did not yield within 30s (a script that loops or blocks)";
  auto silent = with_element(*d, css_loc("#first"), "pressing [css=#first]",
                             [&](const cdp::Tab&, const ElementHandle&) -> Result<void, WebCause> {
                               ++runs;
                               // This ends as a transport fault too, yet it runs once. The retry
                               // therefore depends on the CDP error itself and not on the kind of
                               // the final DriverError.
                               return err(cdp::CdpError::unresponsive(busy));
                             });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(silent.error(), DriverError::transport_fault("pressing [css=#first]: " + busy));
}

TEST(ElementExists, AnswersWithoutWaiting) {
  FixtureServer server;
  auto d = driver_on(server, "/locate.html");
  ASSERT_TRUE(d);
  // With no name, locator_of yields nothing for this selector. element_exists answers false where
  // require_locator would fail.
  UiaSelector role_only;
  role_only.role = "button";
  UiaSelector a11y;
  a11y.role = "button";
  a11y.name = "Two";
  struct Case {
    UiaSelector sel;
    bool exists;
  } cases[] = {
      {UiaSelector::by_css("#first"), true},
      {UiaSelector::by_css("#nope"), false},
      {UiaSelector::by_id("a.b"), true},
      {UiaSelector::by_name("One"), true},
      {UiaSelector::by_name("Plain text"), false},
      {a11y, true},
      // Nothing to look for is no error here.
      {role_only, false},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto r = d->element_exists(c.sel);
    ASSERT_TRUE(r.ok()) << c.sel.display() << ": " << r.error().text();
    EXPECT_EQ(*r, c.exists) << c.sel.display();
  }
  // Two cases search for something absent, "#nope" and "Plain text". Waiting five seconds for each
  // would take 10 s and break this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// A text recorded as found by one rule is found again by that rule or a
// stricter one, never by a looser one; without a recorded rule every rule
// applies. The driver tells which rule finds a text now.
TEST(TextRules, ARecordedRuleAdmitsNoLooserMatch) {
  using trace::TextMatch;
  FixtureServer server;
  auto d = driver_on(server, "/text_rules.html");
  ASSERT_TRUE(d);
  // Prefix and CaseFolded do not include each other. "Save" is found by Prefix but not under a
  // recorded CaseFolded, and "ok" is found by CaseFolded but not under a recorded Prefix.
  // CaseFoldedPrefix is the loosest rule, needed to find "cart".
  struct Case {
    std::string text;
    std::optional<TextMatch> recorded;
    std::string id;
  } cases[] = {
      {"Save", std::nullopt, "addanother"},
      {"Save", TextMatch::Exact, "<none>"},
      {"Save", TextMatch::CaseFolded, "<none>"},
      {"Save", TextMatch::Prefix, "addanother"},
      {"Cart", TextMatch::Prefix, "cart"},
      {"Cart", TextMatch::Exact, "<none>"},
      {"OK", TextMatch::Exact, "ok"},
      {"ok", TextMatch::Exact, "<none>"},
      {"ok", TextMatch::Prefix, "<none>"},
      {"ok", TextMatch::CaseFolded, "ok"},
      {"cart", TextMatch::CaseFolded, "<none>"},
      {"cart", TextMatch::CaseFoldedPrefix, "cart"},
  };
  for (const auto& c : cases) {
    UiaSelector sel = UiaSelector::by_name(c.text);
    sel.text_match = c.recorded;
    // Failure labels show the rule as its enum number, with -1 for no recorded rule.
    const std::string label = c.text + " " + std::to_string(c.recorded ? static_cast<int>(*c.recorded) : -1);
    auto loc = locator_of(sel);
    ASSERT_TRUE(loc);
    EXPECT_EQ(found_id(*d, *loc), c.id) << label;
    // element_exists and count_matches must apply the recorded rule just as try_find does. "Save"
    // recorded as Exact therefore neither exists nor counts, although a looser rule would match
    // it.
    auto exists = d->element_exists(sel);
    ASSERT_TRUE(exists.ok()) << exists.error().text();
    EXPECT_EQ(*exists, c.id != "<none>") << label;
    auto n = count_matches(*d, *loc);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.id != "<none>" ? 1u : 0u) << label;
  }

  // text_match reports the strictest rule that finds the text: "OK" also fits the looser rules,
  // but the answer is Exact. A css selector has no text rule, so it gives an empty optional and no
  // error.
  struct Rule {
    UiaSelector sel;
    std::optional<TextMatch> rule;
  } rules[] = {
      {UiaSelector::by_name("OK"), TextMatch::Exact},
      {UiaSelector::by_name("Save"), TextMatch::Prefix},
      {UiaSelector::by_name("ok"), TextMatch::CaseFolded},
      {UiaSelector::by_name("cart"), TextMatch::CaseFoldedPrefix},
      {UiaSelector::by_name("Publish"), std::nullopt},
      {UiaSelector::by_css("#ok"), std::nullopt},
  };
  for (const auto& r : rules) {
    auto m = d->text_match(r.sel);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(*m, r.rule) << r.sel.display();
  }
}

TEST(ElementExists, NeedsAPage) {
  // The driver is created but never launched, so there is no tab. element_exists, try_find and
  // find must all report the same error.
  auto d = WebAppDriver::create();
  ASSERT_TRUE(d.ok()) << d.error().text();
  const DriverError no_page = DriverError::browser("no page open: call launch first");
  auto r = (*d)->element_exists(UiaSelector::by_css("#a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), no_page);
  auto t = try_find(**d, css_loc("#a"));
  ASSERT_FALSE(t.ok());
  // A missing page is an error, unlike a missing element, which try_find returns as an empty
  // optional.
  EXPECT_EQ(t.error(), no_page);
  // find does not wait for a tab.
  auto f = find(**d, css_loc("#a"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), no_page);
}

TEST(JsResolver, OnlyCssAndTextHaveOne) {
  // The resolver is JavaScript source with its arguments already filled in. Here nth is 2, so it
  // reads index 1 of the matches, and "|| null" turns an index past the end into null. An nth of 0
  // is falsy and falls through to querySelector, which agrees with the lookup cases above.
  EXPECT_EQ(js_resolver(css_loc("#a", 2)),
            "((css, nth) => nth ? (document.querySelectorAll(css)[nth - 1] || null) : "
            "document.querySelector(css))(\"#a\", 2)");
  EXPECT_TRUE(js_resolver(text_loc("Save")));
  WebLocator a11y;
  a11y.a11y = A11yQuery{"button", "Save", std::nullopt, std::nullopt};
  WebLocator cell;
  // Even an empty query marks the locator as a cell or scope locator, and that kind alone rules
  // out a resolver.
  cell.cell = driver::CellQuery{};
  WebLocator scope;
  scope.scope = driver::ScopeQuery{};
  EXPECT_EQ(js_resolver(a11y), std::nullopt);
  EXPECT_EQ(js_resolver(cell), std::nullopt);
  EXPECT_EQ(js_resolver(scope), std::nullopt);
}

}  // namespace
}  // namespace vs::web
