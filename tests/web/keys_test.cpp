// The US keyboard table, and what its keys do on a real page.
#include "web/web_keys.h"

#include <gtest/gtest.h>

#include "live_page.h"

namespace vs::web {
namespace {

using testing::css;
using testing::LivePage;

// Checks the keyboard table directly, by comparing what key_definition returns for a name and
// modifiers, and through a real page, where type_on and press_key_on must leave the right entries
// in the page's keyLog. The table test needs no browser. The other two each open their own
// LivePage, so neither sees keys logged by the other.
TEST(KeyTable, NamesCodesAndCharactersFindTheirKeys) {
  struct Case {
    std::string name;
    uint32_t modifiers;
    KeyDefinition want;
  };
  // Each wanted value reads key, code, key code, text, location. A shifted character finds its key
  // without any modifier, so "%" with 0 gives Digit5 and 53 just as "5" does, while "1" becomes
  // "!" only with kModShift.
  const std::vector<Case> cases = {
      {"Enter", 0, {"Enter", "Enter", 13, "\r", 0}},
      {"\n", 0, {"Enter", "Enter", 13, "\r", 0}},
      {"enter", 0, {"Enter", "Enter", 13, "\r", 0}},
      {"NumpadEnter", 0, {"Enter", "NumpadEnter", 13, "\r", 3}},
      {"Tab", 0, {"Tab", "Tab", 9, "", 0}},
      {"\t", 0, {"Tab", "Tab", 9, "", 0}},
      {" ", 0, {" ", "Space", 32, " ", 0}},
      {"Backspace", 0, {"Backspace", "Backspace", 8, "", 0}},
      {"Escape", 0, {"Escape", "Escape", 27, "", 0}},
      {"ArrowDown", 0, {"ArrowDown", "ArrowDown", 40, "", 0}},
      {"F12", 0, {"F12", "F12", 123, "", 0}},
      {"Shift", 0, {"Shift", "ShiftLeft", 16, "", 1}},
      {"Meta", 0, {"Meta", "MetaLeft", 91, "", 1}},
      {"a", 0, {"a", "KeyA", 65, "a", 0}},
      {"A", 0, {"A", "KeyA", 65, "A", 0}},
      {"KeyZ", 0, {"z", "KeyZ", 90, "z", 0}},
      {"a", kModShift, {"A", "KeyA", 65, "A", 0}},
      // A chord with Ctrl, Alt or Meta types nothing.
      {"a", kModCtrl, {"a", "KeyA", 65, "", 0}},
      {"a", kModMeta | kModShift, {"A", "KeyA", 65, "", 0}},
      {"5", 0, {"5", "Digit5", 53, "5", 0}},
      {"%", 0, {"%", "Digit5", 53, "%", 0}},
      {"1", kModShift, {"!", "Digit1", 49, "!", 0}},
      {"Numpad5", 0, {"5", "Numpad5", 101, "5", 3}},
      {"?", 0, {"?", "Slash", 191, "?", 0}},
      {"\"", 0, {"\"", "Quote", 222, "\"", 0}},
      {"~", 0, {"~", "Backquote", 192, "~", 0}},
  };
  for (const Case& c : cases) {
    auto k = key_definition(c.name, c.modifiers);
    ASSERT_TRUE(k.has_value()) << c.name;
    EXPECT_EQ(*k, c.want) << c.name << " with modifiers " << c.modifiers;
  }
  // A bare prefix such as "Key" is not enough to name a key, and the empty name finds nothing
  // either.
  for (std::string_view unknown : {"Nope", "é", "", "Key", "ctrl"})
    EXPECT_FALSE(key_definition(unknown).has_value()) << unknown;
}

TEST(KeyTable, EveryPrintableCharacterTypesItself) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  std::string all;
  // Runs from space (0x20) to "~" (0x7e), 95 characters, and stops before the DEL control
  // character.
  for (char c = 0x20; c < 0x7f; ++c) all += c;
  (void)p.js("document.getElementById('notes').focus()");
  auto tab = p->tab();
  ASSERT_TRUE(tab.ok());
  ASSERT_TRUE(type_on(*tab, all).ok());
  EXPECT_EQ(p.js("document.getElementById('notes').value"), json::Value(all));
  // One trusted key-down per character, each with its own key.
  EXPECT_EQ(p.js("keyLog.map(k => k.key).join('')"), json::Value(all));
  EXPECT_EQ(p.js("keyLog.every(k => k.trusted)"), json::Value(true));
  // "(" is Shift+9 on this layout, so its code must name the physical key Digit9.
  EXPECT_EQ(p.js("keyLog.find(k => k.key === '(').code"), json::Value("Digit9"));
}

TEST(KeyTable, AKeyWithoutADefinitionSendsNothing) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  auto tab = p->tab();
  ASSERT_TRUE(tab.ok());
  auto r = press_key_on(*tab, "Hyper", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unknown key 'Hyper'");
  EXPECT_EQ(r.error().code, cdp::CdpError::Code::Protocol);
  // The name is looked up before anything is sent, so the failure leaves no partial key press on
  // the page.
  EXPECT_EQ(p.js("keyLog.length"), json::Value(0));
}

}  // namespace
}  // namespace vs::web
