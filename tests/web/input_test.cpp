// Text entry and keys against pages in headless Chromium: typing with real
// key events, choosing select options by typing, SAP WebGUI commits, typing
// into iframes, clearing, key chords and their failure texts.
#include <gtest/gtest.h>

#include "live_page.h"
#include "trace/leak_scan.h"

namespace vs::web {
namespace {

using driver::KeyMod;
using testing::css;
using testing::failure;
using testing::framed;
using testing::LivePage;
using testing::str;

TEST(TypeText, ReplacesWhatTheFieldHeldWithTrustedKeys) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->type_text(css("#user"), "alice").ok());
  EXPECT_EQ(p.js("document.getElementById('user').value"), str("alice"));
  EXPECT_EQ(p.js("keyLog.map(k => k.key).join('')"), str("alice"));
  EXPECT_EQ(p.js("keyLog.every(k => k.trusted && k.target === 'user')"), json::Value(true));
  EXPECT_EQ(p.js("events.filter(e => e === 'input:user:trusted').length"), json::Value(5));
}

TEST(TypeText, FindsTheFieldByItsLabelAndEnterSubmits) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  auto typed = p->type_text(driver::UiaSelector::by_name("Username"), "bob");
  ASSERT_TRUE(typed.ok()) << failure(typed);
  ASSERT_TRUE(p->press_key("Enter", {}).ok());
  EXPECT_EQ(p.js("window.submitted"), str("bob"));
}

TEST(TypeText, ChoosesASelectOptionByValueTextOrPrefixWithoutKeys) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string typed;
    std::string value;
  };
  // By trimmed text, by value, by trimmed-text prefix; the empty text
  // chooses the option whose value is empty.
  for (const Case& c : {Case{"Germany", "DE"}, Case{"FR", "FR"}, Case{"Gh", "GH"},
                        Case{" Germany ", "DE"}, Case{"", ""}}) {
    (void)p.js("events.length = 0");
    auto r = p->type_text(css("#country"), c.typed);
    ASSERT_TRUE(r.ok()) << c.typed << ": " << failure(r);
    EXPECT_EQ(p.js("document.getElementById('country').value"), str(c.value)) << c.typed;
    EXPECT_EQ(p.js("events.join(' ')"), str("input:country:script change:country:script"))
        << c.typed;
  }
  EXPECT_EQ(p.js("keyLog.length"), json::Value(0));
}

TEST(TypeText, ANameNoOptionHasLeavesTheSelectAsItWas) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->type_text(css("#country"), "France").ok());
  auto r = p->type_text(css("#country"), "  Spain ");
  EXPECT_EQ(failure(r),
            "browser driver failed: no option matching 'Spain' in [css=#country] - the options "
            "are matched by value, then by visible text; nothing was selected");
  EXPECT_EQ(p.js("document.getElementById('country').value"), str("FR"));
}

TEST(TypeText, EmptyTextClearsTheField) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->type_text(css("#user"), "").ok());
  EXPECT_EQ(p.js("document.getElementById('user').value"), str(""));
  // Deleted by a real Backspace over the selected text.
  EXPECT_EQ(p.js("keyLog.map(k => k.key).join(',')"), str("Backspace"));
  EXPECT_EQ(p.js("events.includes('input:user:trusted')"), json::Value(true));
}

TEST(TypeText, TextBeyondTheKeyboardArrivesWhole) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  const std::string text = "Zoë 日本 ok";
  ASSERT_TRUE(p->type_text(css("#notes"), text).ok());
  EXPECT_EQ(p.js("document.getElementById('notes').value"), str(text));
}

TEST(TypeText, ReplacesTheContentOfAnEditableElement) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->type_text(css("#editable"), "fresh").ok());
  EXPECT_EQ(p.js("document.getElementById('editable').textContent"), str("fresh"));
}

TEST(TypeText, ADateLikeFieldTakesItsIsoFormAsItsValue) {
  LivePage p("typed.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string id, typed;
  } cases[] = {
      {"due", "2027-03-15"}, {"at", "13:45"}, {"month", "2027-03"}, {"week", "2027-W11"}, {"when", "2027-03-15T13:45"},
  };
  for (const Case& c : cases) {
    (void)p.js("events.length = 0");
    auto r = p->type_text(css("#" + c.id), c.typed);
    ASSERT_TRUE(r.ok()) << c.id << ": " << failure(r);
    EXPECT_EQ(p.js("document.getElementById('" + c.id + "').value"), str(c.typed)) << c.id;
    // The page's code sees the new value arrive, as from a browser's form
    // filling.
    EXPECT_EQ(p.js("events.join(' ')"),
              str("input:" + c.id + ":" + c.typed + ":script change:" + c.id + ":" + c.typed + ":script"))
        << c.id;
  }
}

// A typing step fails when its field does not hold what was typed, and
// names what it holds. What a browser or a page does to a text on its way
// in is no failure: the field holds the text in the form they give it.
TEST(TypeText, AFieldThatDoesNotHoldTheTextFailsNamingWhatItHolds) {
  auto secrets = std::make_shared<trace::SecretSet>();
  secrets->add("tok-4711-x");
  WebDriverOptions options;
  options.secrets = secrets;
  LivePage p("typed.html", std::nullopt, nullptr, options);
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string id, typed, failure;
  } cases[] = {
      {"stubborn", "hello", "[css=#stubborn] holds \"\" after \"hello\" was typed into it"},
      {"due", "next Friday", "[css=#due] holds \"\" after \"next Friday\" was typed into it"},
      {"digits", "ab12", "[css=#digits] holds \"12\" after \"ab12\" was typed into it"},
      {"frozen", "fresh", "[css=#frozen] holds \"old words\" after \"fresh\" was typed into it"},
      // A password field's value, and a value typed from a secret, are
      // never shown.
      {"pin", "pa55word", "[css=#pin] holds <masked> after <masked> was typed into it"},
      {"digits", "tok-4711-x", "[css=#digits] holds <masked> after <masked> was typed into it"},
  };
  for (const Case& c : cases) {
    auto r = p->type_text(css("#" + c.id), c.typed);
    EXPECT_EQ(failure(r), "input injection failed: " + c.failure) << c.id;
  }

  struct Taken {
    std::string id, typed, held;
  } taken[] = {
      {"qty", "1.50", "1.50"},           {"mail", " ann@example.test ", "ann@example.test"},
      {"code", "ABCDEFG", "ABCD"},       {"phone", "5551234", "555-1234"},
      {"upper", "abc", "ABC"},           {"tags", "red, green", " green"},
      {"box1", "123", "1"},
  };
  for (const Taken& c : taken) {
    auto r = p->type_text(css("#" + c.id), c.typed);
    ASSERT_TRUE(r.ok()) << c.id << ": " << failure(r);
    EXPECT_EQ(p.js("document.getElementById('" + c.id + "').value"), str(c.held)) << c.id;
  }
  ASSERT_TRUE(p->type_text(css("#editor"), "fresh words").ok());
  EXPECT_EQ(p.js("document.getElementById('editor').innerText.trim()"), str("fresh words"));
}

// Typing into an element that is neither a field nor editable text fails
// before any key is sent, naming the element's kind; a widget whose click
// focuses its own text control takes the text there.
TEST(TypeText, AnElementThatTakesNoTextIsRefusedBeforeAnyKey) {
  LivePage p("targets.html", std::nullopt, [](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/targets.html") return std::nullopt;
    return test::Reply::make(
        200,
        R"html(<!doctype html><div id="box">static text</div> <span id="chip" role="button">chip</span>
           <div id="widget" onclick="this.querySelector('textarea').focus()">code here
             <textarea style="position:absolute; opacity:0; width:1px; height:1px"></textarea></div>
           <input id="earlier" value="kept">
           <script>window.keyLog = []; document.addEventListener('keydown', e => keyLog.push(e.key), true);</script>)html",
        {}, "text/html");
  });
  ASSERT_TRUE(p.ok());
  // The focus sits in a field first: keys must not land there either.
  (void)p.js("document.getElementById('earlier').focus()");
  EXPECT_EQ(failure(p->type_text(css("#box"), "hello-typed")),
            "input injection failed: [css=#box] is a div, not a field or editable text, so typing cannot change it; "
            "nothing was typed");
  EXPECT_EQ(failure(p->type_text(css("#chip"), "")),
            "input injection failed: [css=#chip] is a span[role=button], not a field or editable text, so typing "
            "cannot change it; nothing was typed");
  EXPECT_EQ(p.js("keyLog.length"), json::Value(0));
  EXPECT_EQ(p.js("document.getElementById('earlier').value"), str("kept"));

  auto typed = p->type_text(css("#widget"), "let x");
  ASSERT_TRUE(typed.ok()) << failure(typed);
  EXPECT_EQ(p.js("document.querySelector('#widget textarea').value"), str("let x"));
}

TEST(TypeText, SapFieldIsCommittedWithTabAndFocusedAgain) {
  LivePage p("sap.html");
  ASSERT_TRUE(p.ok());
  auto r = p->type_text(css("#field"), "4711");
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(p.js("committed.join(',')"), str("4711"));
  EXPECT_EQ(p.js("keyLog.join(' ')"), str("field:4 field:7 field:1 field:1 field:Tab"));
  EXPECT_EQ(p.js("document.activeElement.id"), str("field"));

  // The command field is typed like an ordinary field: no Tab.
  (void)p.js("keyLog.length = 0");
  ASSERT_TRUE(p->type_text(css("#ToolbarOkCode"), "/n").ok());
  EXPECT_EQ(p.js("keyLog.join(' ')"), str("ToolbarOkCode:/ ToolbarOkCode:n"));
}

TEST(TypeText, FramedFieldGetsRealKeys) {
  LivePage p("frame_input.html");
  ASSERT_TRUE(p.ok());
  auto r = p->type_text(framed("inner", "#name"), "carol");
  ASSERT_TRUE(r.ok()) << failure(r);
  const std::string frame_js = "document.querySelector('iframe').contentWindow.";
  EXPECT_EQ(p.js(frame_js + "document.getElementById('name').value"), str("carol"));
  // Every key was trusted (a script-made one would carry "!").
  EXPECT_EQ(p.js(frame_js + "keys.join('')"), str("carol"));

  ASSERT_TRUE(p->type_text(framed("inner", "#name"), "").ok());
  EXPECT_EQ(p.js(frame_js + "document.getElementById('name').value"), str(""));

  EXPECT_EQ(failure(p->type_text(framed("inner", "#locked"), "x")),
            "browser driver failed: the target inside iframe 'inner' is read-only");
}

TEST(ClearText, EmptiesTheFieldAndTellsThePage) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->clear_text(css("#user")).ok());
  EXPECT_EQ(p.js("document.getElementById('user').value"), str(""));
  EXPECT_EQ(p.js("events.join(' ')"), str("input:user:script change:user:script"));

  auto missing = p->clear_text(driver::UiaSelector{});
  EXPECT_EQ(failure(missing),
            "browser driver failed: selector [] has no css, automation_id, or text");
}

TEST(PressKey, ChordsCarryTheirModifiers) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  (void)p.js("document.getElementById('notes').focus()");
  ASSERT_TRUE(p->type_focused("hello world").ok());
  // Ctrl+A selects all, Backspace deletes it.
  ASSERT_TRUE(p->press_key("a", {KeyMod::Ctrl}).ok());
  ASSERT_TRUE(p->press_key("Backspace", {}).ok());
  EXPECT_EQ(p.js("document.getElementById('notes').value"), str(""));

  ASSERT_TRUE(p->press_key("Enter", {KeyMod::Ctrl, KeyMod::Shift}).ok());
  EXPECT_EQ(p.js("(k => [k.key, k.ctrl, k.shift, k.alt, k.meta, k.trusted])(keyLog.at(-1))"),
            json::Value(json::Array{str("Enter"), json::Value(true), json::Value(true),
                                    json::Value(false), json::Value(false), json::Value(true)}));
  // A chord types nothing.
  EXPECT_EQ(p.js("document.getElementById('notes').value"), str(""));

  ASSERT_TRUE(p->press_key("Space", {}).ok());
  ASSERT_TRUE(p->press_key("a", {KeyMod::Shift}).ok());
  EXPECT_EQ(p.js("document.getElementById('notes').value"), str(" A"));
}

TEST(PressKey, FailuresNameTheKeyAsGiven) {
  LivePage p("input.html");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(failure(p->press_key("Nope", {})),
            "browser driver failed: pressing key 'Nope': unknown key 'Nope'");

  auto fresh = testing::new_driver();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(failure(fresh->press_key("Space", {})),
            "browser driver failed: pressing key 'Space': browser driver failed: no page open: "
            "call launch first");
  EXPECT_EQ(failure(fresh->type_focused("x")),
            "browser driver failed: no page open: call launch first");
  EXPECT_EQ(failure(fresh->type_text(css("#user"), "x")),
            "browser driver failed: no page open: call launch first");
}

}  // namespace
}  // namespace vs::web
