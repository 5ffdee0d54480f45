// Accessibility-tree lookup: elements by role and accessible name, inside
// a named ancestor, by index; and the recorder's hints, given only when
// they lead back to the same element.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "locate_fixture.h"
#include "web/cdp.h"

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

// What one lookup gives, told by element: its id, or "<node N>" for an
// element without one (a text node, generated content), "<none>", or the
// error.
std::string outcome(const WebAppDriver& d,
                    const driver::DriverResult<std::optional<ElementHandle>>& r) {
  if (!r) return "<error: " + r.error().text() + ">";
  if (!*r) return "<none>";
  std::string id = testing::id_of(d, **r);
  return id.empty() ? "<node " + std::to_string((*r)->backend_node_id) + ">" : id;
}

// The narrow lookup answers as a reading of the whole tree does: the same
// element without an index (exactly one candidate), the same element at
// every index (the same candidates in the same order), and the same count.
TEST(A11yLookup, NarrowLookupAnswersAsTheWholeTree) {
  FixtureServer server;
  auto d = driver_on(server, "/a11y_lookup.html");
  ASSERT_TRUE(d);
  const cdp::Tab tab = d->tab().value();
  struct Case {
    A11yQuery query;
    // The whole tree's first candidate (or the start of its outcome), so
    // that the table is checked against something known, not only itself.
    std::string first;
    // How many indexes to try.
    uint32_t indexes = 2;
  } cases[] = {
      // One name at several depths and in several containers, hidden ones
      // left out; the tree's order puts the shallow button first.
      {{"button", "Save", {}, {}}, "top-save", 9},
      {{"button", "Save", "Edit order", {}}, "dialog-save", 3},
      {{"button", "Save", "Edit order", "group"}, "group-save"},
      {{"button", "Save", "Edit order", "dialog"}, "dialog-save"},
      {{"button", "Save", "Deep", {}}, "deep-save"},
      {{"button", "Save", "Plain", {}}, "plain-save"},
      {{"button", "Save", "Owner", "list"}, "owned-save"},
      {{"button", "Save", "Nowhere", {}}, "<none>"},
      {{"Button", "Save", {}, {}}, "<none>"},
      {{"option", "Save", {}, {}}, "opt-save"},
      {{"textbox", "Note", {}, {}}, "note"},
      // Text nodes, one of them generated content (no element of its own):
      // a role the page's elements cannot be searched for.
      {{"StaticText", "Keep", {}, {}}, "<none>", 4},
      // An ancestor more than 64 levels up is out of reach.
      {{"button", "Keep", "Far", {}}, "<none>"},
      {{"button", "Keep", {}, {}}, "far-save"},
      // Shared link names, one hidden, told apart by their rows.
      {{"link", "Open", {}, {}}, "open-1", 4},
      {{"link", "Open", "Order 2", "row"}, "open-2"},
      {{"link", "Open", "Order 3", "row"}, "<none>"},
      // A shadow root inside a table cell, among elements the page's walk
      // for shadow roots leaves out.
      {{"button", "Save", "Order 4", "row"}, "cell-save"},
  };
  for (const auto& c : cases) {
    WebLocator loc;
    loc.a11y = c.query;
    const std::string label = loc.display();
    const std::string first = outcome(*d, resolve_a11y_whole_tree(tab, c.query, 1));
    EXPECT_EQ(first.substr(0, c.first.size()), c.first) << label;
    EXPECT_EQ(outcome(*d, resolve_a11y(tab, c.query, std::nullopt)),
              outcome(*d, resolve_a11y_whole_tree(tab, c.query, std::nullopt)))
        << label;
    // Each index up to past the last candidate where several share the
    // name (two in a row that find nothing: a candidate of generated
    // content is found by neither reading, it has no element).
    uint32_t candidates = 0;
    for (uint32_t nth = 0, misses = 0; nth <= c.indexes && misses < 2; ++nth) {
      const std::string whole = outcome(*d, resolve_a11y_whole_tree(tab, c.query, nth));
      EXPECT_EQ(outcome(*d, resolve_a11y(tab, c.query, nth)), whole) << label << " #" << nth;
      misses = nth > 0 && whole == "<none>" ? misses + 1 : 0;
      if (whole != "<none>" && nth > 0) candidates = nth;
    }
    auto n = count_a11y(tab, c.query);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (candidates < c.indexes) {
      EXPECT_EQ(*n, candidates) << label;
    }
  }
}

// A lookup reads what the element needs, not the page's whole tree: no
// call for the whole tree.
TEST(A11yLookup, LookupDoesNotReadTheWholeTree) {
  FixtureServer server;
  auto d = driver_on(server, "/a11y_lookup.html");
  ASSERT_TRUE(d);
  const cdp::Tab tab = d->tab().value();
  auto whole_calls = [] {
    auto counts = cdp::command_counts();
    auto it = counts.find("Accessibility.getFullAXTree");
    return it == counts.end() ? uint64_t{0} : it->second;
  };
  const uint64_t before = whole_calls();
  EXPECT_EQ(found_id(*d, a11y("button", "Save", "Edit order", "group")), "group-save");
  EXPECT_EQ(found_id(*d, a11y("link", "Open", {}, {}, 2)), "open-2");
  EXPECT_EQ(found_id(*d, a11y("textbox", "Note")), "note");
  EXPECT_EQ(whole_calls(), before);
}

}  // namespace
}  // namespace vs::web
