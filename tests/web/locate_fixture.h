// Shared pieces of the element-location tests: a launched driver on one of
// the fixture pages, and the id of a found element.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "web/web_driver.h"
#include "web/web_locate.h"
#include "web_fixture.h"

namespace vs::driver {
// gtest shows driver errors by their text (DriverError compares kind and
// message itself).
inline void PrintTo(const DriverError& e, std::ostream* os) { *os << e.text(); }
}  // namespace vs::driver

namespace vs::web::testing {

inline std::unique_ptr<WebAppDriver> driver_on(const FixtureServer& server, std::string_view page) {
  auto d = WebAppDriver::create();
  if (!d.ok()) {
    ADD_FAILURE() << d.error().text();
    return nullptr;
  }
  auto r = (*d)->launch(server.url(page), "", std::chrono::seconds(10));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().text();
    return nullptr;
  }
  return std::move(d).value();
}

// The id attribute of an element, "" when it has none.
inline std::string id_of(const WebAppDriver& d, const ElementHandle& el) {
  auto r = call_on_element(d.tab().value(), el, "function() { return this.id; }");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok() || !r->value || !r->value->is_string()) return "";
  return r->value->as_string();
}

// The id of the element one lookup attempt finds; "<none>" when there is
// none, "<error: ...>" on an error.
inline std::string found_id(const WebAppDriver& d, const WebLocator& loc) {
  auto r = try_find(d, loc);
  if (!r) return "<error: " + r.error().text() + ">";
  if (!*r) return "<none>";
  return id_of(d, **r);
}

inline WebLocator css_loc(std::string css, std::optional<uint32_t> nth = std::nullopt) {
  WebLocator l;
  l.css = std::move(css);
  l.nth = nth;
  return l;
}

inline WebLocator text_loc(std::string text, std::optional<uint32_t> nth = std::nullopt) {
  WebLocator l;
  l.text = std::move(text);
  l.nth = nth;
  return l;
}

}  // namespace vs::web::testing
