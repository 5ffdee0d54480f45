// Accessibility-tree lookup: elements by role and accessible name, inside
// a named ancestor, by index; and the recorder's hints, given only when
// they lead back to the same element.
#include <gtest/gtest.h>

#include "locate_fixture.h"

namespace vs::web {
namespace {

using driver::A11yHints;
using driver::UiaSelector;
using testing::driver_on;
using testing::FixtureServer;
using testing::found_id;

WebLocator a11y(std::string role, std::string name, std::optional<std::string> ancestor = {},
                std::optional<std::string> ancestor_role = {},
                std::optional<uint32_t> nth = std::nullopt) {
  WebLocator l;
  l.a11y =
      A11yQuery{std::move(role), std::move(name), std::move(ancestor), std::move(ancestor_role)};
  l.nth = nth;
  return l;
}

TEST(A11yLookup, MatchesRoleNameAndAncestorExactly) {
  FixtureServer server;
  auto d = driver_on(server, "/a11y.html");
  ASSERT_TRUE(d);
  struct Case {
    WebLocator loc;
    std::string id;
  } cases[] = {
      // Three buttons read Save: ambiguity is "not found", an index picks.
      {a11y("button", "Save"), "<none>"},
      {a11y("button", "Save", {}, {}, 2), "save-2"},
      {a11y("button", "Save", {}, {}, 0), "save-1"},
      {a11y("button", "Save", {}, {}, 4), "<none>"},
      {a11y("button", "Save", "Edit order"), "save-dialog"},
      {a11y("button", "Save", "Edit order", "dialog"), "save-dialog"},
      {a11y("button", "Save", "Edit order", "group"), "<none>"},
      // The ancestor role alone is not looked at.
      {a11y("button", "Close", {}, "group"), "close-dialog"},
      // Roles compare with their case.
      {a11y("Button", "Close"), "<none>"},
      // A node hidden from the tree is no candidate.
      {a11y("button", "Publish"), "Publish"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_id(*d, c.loc), c.id) << c.loc.display();

  auto n = count_matches(*d, a11y("button", "Save"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);

  // The selector road: role and name make an accessibility locator.
  UiaSelector sel;
  sel.role = "button";
  sel.name = "Save";
  sel.ancestor_name = "Edit order";
  auto el = locate(*d, sel);
  ASSERT_TRUE(el.ok()) << el.error().text();
  EXPECT_EQ(testing::id_of(*d, *el), "save-dialog");
}

TEST(A11yHint, OnlyHintsThatLeadBackToTheElement) {
  FixtureServer server;
  auto d = driver_on(server, "/a11y.html");
  ASSERT_TRUE(d);
  UiaSelector framed = UiaSelector::by_css("#close-dialog");
  framed.frame = driver::FrameQuery{"x", {}, {}, {}};
  struct Case {
    UiaSelector sel;
    std::optional<A11yHints> hints;
  } cases[] = {
      {UiaSelector::by_css("#close-dialog"), A11yHints{"button", "Close", "dialog", "Edit order"}},
      // The dialog's name tells this Save apart from the other two.
      {UiaSelector::by_css("#save-dialog"), A11yHints{"button", "Save", "dialog", "Edit order"}},
      // Shared role and name, and no ancestor that tells them apart.
      {UiaSelector::by_css("#save-1"), std::nullopt},
      // The page title names the record shown: the document is never the
      // ancestor, so the hint holds on a page about another record.
      {UiaSelector::by_css("#store"), A11yHints{"button", "Store", std::nullopt, std::nullopt}},
      {UiaSelector::by_name("Store"), A11yHints{"button", "Store", std::nullopt, std::nullopt}},
      // No accessible name.
      {UiaSelector::by_css("#unnamed"), std::nullopt},
      {UiaSelector::by_css("#missing"), std::nullopt},
      {framed, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = d->a11y_hint(c.sel);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(*h, c.hints) << c.sel.display();
  }
}

}  // namespace
}  // namespace vs::web
