// Table cells and scoped containers: marking the one cell or container,
// finding the target in it, the recorder's hints, and the fixed messages
// for ambiguity, duplicate headers and unusable containers.
#include <gtest/gtest.h>

#include "locate_fixture.h"

namespace vs::web {
namespace {

using driver::CellQuery;
using driver::DriverError;
using driver::ScopeQuery;
using driver::UiaSelector;
using testing::driver_on;
using testing::FixtureServer;

// The trimmed text of the element a lookup finds, "<none>" or the error.
std::string found_text(const WebAppDriver& d, const WebLocator& loc) {
  auto r = try_find(d, loc);
  if (!r) return "<error: " + r.error().text() + ">";
  if (!*r) return "<none>";
  auto t = call_on_element(d.tab().value(), **r, "function() { return this.textContent.trim(); }");
  return t && t->value && t->value->is_string() ? t->value->as_string() : "<unreadable>";
}

WebLocator cell(std::string col, std::string anchor, std::vector<std::string> also = {},
                std::optional<std::string> field = {}, std::optional<std::string> row = {}) {
  WebLocator l;
  l.cell = CellQuery{std::move(col), std::move(anchor), std::move(also), std::move(field),
                     std::move(row)};
  return l;
}

TEST(Cells, MarkTheCellAtTheColumnOfTheAnchoredRow) {
  FixtureServer server;
  auto d = driver_on(server, "/cells.html");
  ASSERT_TRUE(d);
  struct Case {
    WebLocator loc;
    std::string text;
  } cases[] = {
      // The first table has no headers and is skipped.
      {cell("Amount", "Invoice 4711"), "12.50"},
      // One partial header match is used.
      {cell("amount due", "Invoice 4711"), "15.00"},
      // The column field when the text matches nothing.
      {cell("Amt", "Invoice 4711", {}, "amount"), "12.50"},
      // A header row opening with a stub cell: Tue is the third cell.
      {cell("Tue", "Alice"), "6h"},
      {cell("Qty", "Bolts"), "3"},
      // All anchors in the same row.
      {cell("Amount", "Widget", {"Blue"}), "1.00"},
      // A row id whose row lacks the anchor: the one anchored row wins;
      // with no anchored row the id row is used.
      {cell("Amount", "Invoice 4712", {}, {}, "r7"), "7.00"},
      {cell("Amount", "Gizmo", {}, {}, "r7"), "1.00"},
      // Not there (yet): not found, so find keeps polling.
      {cell("Amount", "Invoice 9999"), "<none>"},
      {cell("Nope", "Invoice 4711"), "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_text(*d, c.loc), c.text) << c.loc.display();

  // One marker at a time.
  (void)try_find(*d, cell("Amount", "Invoice 4711"));
  (void)try_find(*d, cell("Qty", "Bolts"));
  EXPECT_EQ(
      testing::eval(d->tab().value(), "document.querySelectorAll('[data-vornstead-cell]').length"),
      json::Value(1));
}

TEST(Cells, AmbiguityAndDuplicateHeadersFailAtOnce) {
  FixtureServer server;
  auto d = driver_on(server, "/cells.html");
  ASSERT_TRUE(d);
  struct Case {
    WebLocator loc;
    std::string message;
  } cases[] = {
      {cell("Amount", "Widget"), "row anchor 'Widget' matches 2 rows - use a more specific anchor"},
      {cell("Price", "Gadget"),
       "column header 'Price' is not unique - use a `css:` selector for this table"},
  };
  for (const auto& c : cases) {
    auto r = find(*d, c.loc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DriverError::browser(c.message));
  }
}

TEST(Cells, APageWithoutHeadersSaysSo) {
  FixtureServer server;
  auto d = driver_on(server, "/locate.html");
  ASSERT_TRUE(d);
  auto v = tag_cell(*d, CellQuery{"Amount", "x", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "no_header");
}

TEST(Cells, HintsNameTheColumnFieldAndRowId) {
  FixtureServer server;
  auto d = driver_on(server, "/cells.html");
  ASSERT_TRUE(d);
  UiaSelector invoice;
  invoice.cell = CellQuery{"Amount", "Invoice 4711", {}, std::nullopt, std::nullopt};
  UiaSelector grid;
  grid.cell = CellQuery{"Item", "Bolts", {}, std::nullopt, std::nullopt};
  UiaSelector missing;
  missing.cell = CellQuery{"Amount", "Invoice 9999", {}, std::nullopt, std::nullopt};
  struct Case {
    UiaSelector sel;
    std::optional<driver::CellHints> hints;
  } cases[] = {
      {invoice, driver::CellHints{"amount", "r1"}},
      {grid, driver::CellHints{std::nullopt, "g1"}},
      {missing, std::nullopt},
      {UiaSelector::by_css("td"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = d->cell_hints(c.sel);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(*h, c.hints);
  }
}

WebLocator scoped(std::string container, std::string anchor, std::optional<std::string> css,
                  std::optional<std::string> id = {}, std::optional<std::string> text = {},
                  std::vector<std::string> also = {}) {
  WebLocator l;
  l.scope = ScopeQuery{std::move(container), std::move(anchor), std::move(also), std::move(css),
                       std::move(id),        std::move(text),   std::nullopt};
  return l;
}

// "{container id}/{target text or id}" of what a scoped lookup finds.
std::string found_in(const WebAppDriver& d, const WebLocator& loc) {
  auto r = try_find(d, loc);
  if (!r) return "<error: " + r.error().text() + ">";
  if (!*r) return "<none>";
  auto t =
      call_on_element(d.tab().value(), **r,
                      "function() { const c = this.closest('[data-vornstead-scope]'); "
                      "return (c ? c.id : '-') + '/' + (this.id || this.textContent.trim()); }");
  return t && t->value && t->value->is_string() ? t->value->as_string() : "<unreadable>";
}

TEST(Scopes, FindTheTargetInsideTheAnchoredContainer) {
  FixtureServer server;
  auto d = driver_on(server, "/scope.html");
  ASSERT_TRUE(d);
  struct Case {
    WebLocator loc;
    std::string found;
  } cases[] = {
      {scoped("item", "Order 42", ".del"), "o42/Delete"},
      {scoped("item", "Order 42", {}, "qty"), "o42/qty"},
      {scoped("item", "Order 42", {}, {}, "Delete"), "o42/Delete"},
      // A selector list stays inside the container as a whole.
      {scoped("item", "Order 42", "span.note, button"), "o42/Delete"},
      // The innermost of nested matching items.
      {scoped("item", "Alpha", "button"), "inner/Open"},
      {scoped("item", "Order 44", ".del", {}, {}, {"Red"}), "o45/Delete"},
      // Ids are escaped in the container selector.
      {scoped("id:a.b", "Gamma", {}, {}, "Pick"), "a.b/Pick"},
      {scoped("css:.card", "Gamma", "button"), "a.b/Pick"},
      // A text holding " | //" still finds its control inside the scope.
      {scoped("item", "Order 46", {}, {}, "a | //b"), "o46/pipe"},
      // Not found yet: the anchor outside every item, or nowhere.
      {scoped("item", "Omega", "button"), "<none>"},
      {scoped("item", "Order 99", "button"), "<none>"},
      // The target must be inside the container.
      {scoped("item", "Order 43", ".note"), "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_in(*d, c.loc), c.found) << c.loc.display();
}

TEST(Scopes, AmbiguousOrUnusableContainersFailAtOnce) {
  FixtureServer server;
  auto d = driver_on(server, "/scope.html");
  ASSERT_TRUE(d);
  struct Case {
    WebLocator loc;
    std::string message;
  } cases[] = {
      {scoped("item", "Order 44", ".del"),
       "container anchor 'Order 44' matches 2 items - use a more specific anchor or a css: "
       "container"},
      {scoped("Orders", "Order 42", ".del"),
       "'Orders' is not a usable container - use the word `item` or a \"css:<selector>\""},
      {scoped("css:[[", "Order 42", ".del"),
       "'css:[[' is not a usable container - use the word `item` or a \"css:<selector>\""},
      {scoped("item", "Order 42", {}), "a scoped target needs an inner css, id, or text"},
  };
  for (const auto& c : cases) {
    auto r = find(*d, c.loc);
    ASSERT_FALSE(r.ok()) << c.loc.display();
    EXPECT_EQ(r.error(), DriverError::browser(c.message));
  }
}

TEST(Scopes, HintsNameTheContainerOrAnAnchorOutsideAnyContainer) {
  FixtureServer server;
  auto d = driver_on(server, "/scope.html");
  ASSERT_TRUE(d);
  auto sel = [](std::string anchor, std::optional<std::string> container_id = {}) {
    UiaSelector s;
    s.scope = ScopeQuery{"item", std::move(anchor), {}, "button", {}, {}, std::move(container_id)};
    return s;
  };
  struct Case {
    UiaSelector sel;
    std::optional<driver::ScopeHints> hints;
  } cases[] = {
      {sel("Order 41"), driver::ScopeHints{"o41", false}},
      {sel("Omega"), driver::ScopeHints{std::nullopt, true}},
      {sel("Order 99"), std::nullopt},
      // A container id whose item lacks the anchor yields to the one item
      // holding it.
      {sel("Order 42", "o43"), driver::ScopeHints{"o42", false}},
      {UiaSelector::by_css("li"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = d->scope_hints(c.sel);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(*h, c.hints) << c.sel.display();
  }
}

}  // namespace
}  // namespace vs::web
