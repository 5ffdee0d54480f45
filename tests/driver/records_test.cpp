// Selector display forms, the setup-record conversions and key modifiers.
#include "driver/records.h"

#include <gtest/gtest.h>

#include "trace/refs.h"

namespace vs::driver {
namespace {

// `display` joins automation_id, name, control_type, css and nth, in that order. `all` also sets
// relation, role, the ancestor fields, cell and frame, and its expected text shows none of them,
// so two selectors that differ only there read the same.
TEST(UiaSelectorDisplay, PartsInOrderJoinedByCommas) {
  UiaSelector all;
  all.automation_id = "save";
  all.name = "Save";
  all.control_type = "Button";
  all.css = "#save";
  all.nth = 2;
  all.relation = "right_of";
  all.role = "button";
  all.ancestor_role = "dialog";
  all.ancestor_name = "Order";
  all.cell = CellQuery{"Total", "Order 1", {}, std::nullopt, std::nullopt};
  all.frame = FrameQuery{"pay", "#card", std::nullopt, std::nullopt};

  UiaSelector css_nth = UiaSelector::by_css("#save");
  css_nth.nth = 2;

  // The fourth to sixth values name the target inside the scope. `by_css` sets all three and
  // prints ".edit", so the fourth wins over "7" and "Edit". `by_id` prints its fifth value with a
  // leading #, and `by_text` prints its sixth as it stands. "r1" in `no_inner` is not shown, which
  // leaves empty quotes.
  ScopeQuery by_id{"item", "Total", {}, std::nullopt, "7", std::nullopt, std::nullopt};
  ScopeQuery by_css{"css:.row", "Ann", {"x"}, ".edit", "7", "Edit", std::nullopt};
  ScopeQuery by_text{"item", "Bob", {}, std::nullopt, std::nullopt, "Delete", std::nullopt};
  ScopeQuery no_inner{"item", "Bob", {}, std::nullopt, std::nullopt, std::nullopt, "r1"};
  // A selector can carry a css and a scope together. The css part then comes first and the scope
  // phrase follows after a comma, as in the "css=main" case.
  auto scoped = [](ScopeQuery q, std::optional<std::string> css = std::nullopt) {
    UiaSelector s;
    s.scope = std::move(q);
    s.css = std::move(css);
    return s;
  };

  const std::pair<UiaSelector, const char*> cases[] = {
      {UiaSelector{}, ""},
      {css_nth, "css=#save,nth=2"},
      {all, "automation_id=save,name=Save,control_type=Button,css=#save,nth=2"},
      {scoped(by_id), "\"#7\" in the item containing \"Total\""},
      {scoped(by_css, "main"), "css=main,\".edit\" in the css:.row containing \"Ann\""},
      {scoped(by_text), "\"Delete\" in the item containing \"Bob\""},
      {scoped(no_inner), "\"\" in the item containing \"Bob\""},
  };
  for (const auto& [sel, text] : cases) EXPECT_EQ(sel.display(), text);
}

// Web texts name a field found by its text as a field; the desktop form
// keeps its control type, and every other selector reads as in `display`.
TEST(UiaSelectorDisplay, TheWebFormNamesAFieldAsAField) {
  // The name together with control type Edit makes the web form say "field=". `button` below has a
  // name too but another control type, so it keeps both parts as `display` writes them.
  UiaSelector field = UiaSelector::by_name("Title");
  field.control_type = "Edit";
  UiaSelector second = field;
  second.nth = 2;
  UiaSelector button = UiaSelector::by_name("Save");
  button.control_type = "Button";
  const std::pair<UiaSelector, const char*> cases[] = {
      {field, "field=Title"},
      {second, "field=Title,nth=2"},
      {button, "name=Save,control_type=Button"},
      {UiaSelector::by_css("#q"), "css=#q"},
  };
  for (const auto& [sel, text] : cases) EXPECT_EQ(sel.web_display(), text);
  EXPECT_EQ(field.display(), "name=Title,control_type=Edit");
}

// A given content type wins over the one derived from the body. Without one, a string or absent
// body gives text/plain, and an object or number gives application/json. A string body is sent
// raw, so "ok" gains no JSON quotes, while the number 5 is serialized to "5".
TEST(WebMockFromRule, BodyMethodAndContentType) {
  struct Case {
    std::optional<std::string> method;
    std::optional<std::string> content_type;
    std::optional<json::Value> body;
    std::optional<std::string> want_method;
    const char* want_type;
    const char* want_body;
  };
  json::Object obj;
  obj["a"] = json::Value(1);
  // An absent method stays absent rather than turning into GET. A given one is upper-cased in its
  // ASCII letters only: the bytes C3 A9 after "pAtch" come out unchanged.
  const Case cases[] = {
      {std::nullopt, std::nullopt, json::Value("ok"), std::nullopt, "text/plain", "ok"},
      {std::nullopt, std::nullopt, json::Value(obj), std::nullopt, "application/json", "{\"a\":1}"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "text/plain", ""},
      {std::nullopt, std::nullopt, json::Value(5), std::nullopt, "application/json", "5"},
      {std::nullopt, "text/csv", json::Value(obj), std::nullopt, "text/csv", "{\"a\":1}"},
      {"post", std::nullopt, std::nullopt, "POST", "text/plain", ""},
      {"pAtch\xC3\xA9", std::nullopt, std::nullopt, "PATCH\xC3\xA9", "text/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_body);
    const WebMock m = WebMock::from_rule_parts("/api/orders", c.method, 201, c.content_type, c.body);
    EXPECT_EQ(m.url_contains, "/api/orders");
    EXPECT_EQ(m.status, 201);
    EXPECT_EQ(m.method, c.want_method);
    EXPECT_EQ(m.content_type, c.want_type);
    EXPECT_EQ(m.body, c.want_body);
  }

  // The same conversion, entered through a whole rule. No status is set on the rule, and the mock
  // answers 200.
  trace::MockRule rule;
  rule.url_contains = "/x";
  rule.method = "get";
  rule.body = json::Value("hi");
  EXPECT_EQ(WebMock::from_rule(rule), (WebMock{"/x", "GET", 200, "text/plain", "hi"}));
}

// Optional viewport parts left unset become scale 1.0 and two false flags. The other arguments
// must arrive in the config unchanged.
TEST(WebBrowserConfigFromSetup, ViewportDefaultsAndCopiedParts) {
  trace::ViewportSetup small{390, 844, std::nullopt, std::nullopt, std::nullopt};
  auto c = WebBrowserConfig::from_setup_parts(small, "bot", {"--lang=de"},
                                              WebClock{"2026-01-15T09:00:00Z", "Europe/Berlin"}, 7,
                                              "/tmp/dl");
  // Has to be an ASSERT, because the next line dereferences the optional, which is undefined when
  // it is empty.
  ASSERT_TRUE(c.viewport);
  EXPECT_EQ(*c.viewport, (WebViewport{390, 844, 1.0, false, false}));
  EXPECT_EQ(c.user_agent, "bot");
  EXPECT_EQ(c.args, std::vector<std::string>{"--lang=de"});
  EXPECT_EQ(c.clock, (WebClock{"2026-01-15T09:00:00Z", "Europe/Berlin"}));
  EXPECT_EQ(c.random_seed, 7u);
  EXPECT_EQ(c.downloads_dir, "/tmp/dl");

  // Values that are set must not be overwritten by the defaults, so each optional part here
  // differs from its default.
  trace::ViewportSetup phone{390, 844, 3.0, true, true};
  EXPECT_EQ(*WebBrowserConfig::from_setup_parts(phone, {}, {}, {}, {}, {}).viewport,
            (WebViewport{390, 844, 3.0, true, true}));
  // With nothing supplied, the result equals a default-constructed config: the conversion adds no
  // viewport of its own.
  EXPECT_EQ(WebBrowserConfig::from_setup_parts(std::nullopt, {}, {}, {}, {}, {}),
            WebBrowserConfig{});
}

// Vector equality depends on order, so swapped cookies would fail. The second cookie has no third
// value and must keep it empty, not inherit "a.test" from the first.
TEST(WebSessionFromResolved, KeepsOrder) {
  trace::ResolvedSession r;
  r.cookies = {{"sid", "s3cret", "a.test"}, {"lang", "de", std::nullopt}};
  r.local_storage = {{"a", "1"}, {"b", "2"}};
  const WebSession s = WebSession::from_resolved(r);
  EXPECT_EQ(s.cookies,
            (std::vector<WebCookie>{{"sid", "s3cret", "a.test"}, {"lang", "de", std::nullopt}}));
  EXPECT_EQ(s.local_storage, r.local_storage);
}

// On this platform the shortcut modifier `mod` is Ctrl; `win` stays Meta.
TEST(KeyMods, TraceModifiersMapWithModAsCtrl) {
  using M = trace::KeyModifier;
  // Ctrl and Mod both end as Ctrl, so the mapping cannot be reversed to recover the trace
  // modifier.
  const std::pair<M, KeyMod> cases[] = {
      {M::Ctrl, KeyMod::Ctrl}, {M::Alt, KeyMod::Alt}, {M::Shift, KeyMod::Shift},
      {M::Win, KeyMod::Meta},  {M::Mod, KeyMod::Ctrl},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(key_mod(from), to);
  // The list is converted element by element in the order given: Mod, Shift becomes Ctrl, Shift.
  EXPECT_EQ(key_mods({M::Mod, M::Shift}), (std::vector<KeyMod>{KeyMod::Ctrl, KeyMod::Shift}));
}

// Each modifier has a bit of its own, so a set combines by OR without loss: Ctrl with Shift is 2 |
// 8 = 10.
TEST(KeyMods, ProtocolBits) {
  EXPECT_EQ(key_mod_bit(KeyMod::Alt), 1u);
  EXPECT_EQ(key_mod_bit(KeyMod::Ctrl), 2u);
  EXPECT_EQ(key_mod_bit(KeyMod::Meta), 4u);
  EXPECT_EQ(key_mod_bit(KeyMod::Shift), 8u);
}

}  // namespace
}  // namespace vs::driver
