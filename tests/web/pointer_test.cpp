// Pointer actions of the web driver against headless Chromium: real mouse
// events at the element's point, the refusals that keep a click off a
// covering element, clicks inside a bordered, padded iframe, drags, the
// SAP WebGUI grid's own scrollbar and element rectangles.
#include <gtest/gtest.h>

#include "live_page.h"
#include "web/web_pointer.h"

namespace vs::web {
namespace {

using testing::css;
using testing::failure;
using testing::framed;
using testing::LivePage;

json::Value num(int v) { return json::Value(v); }
json::Value arr(std::initializer_list<json::Value> items) {
  return json::Value(json::Array(items));
}

TEST(WebPointer, AClickOnSaveIsATrustedClickThatChangesThePage) {
  LivePage p("pointer.html");
  ASSERT_TRUE(p.ok());
  auto r = p->invoke(css("#save"));
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(p.js("document.getElementById('status').textContent"), json::Value("saved"));
  // Move, press, release: one trusted left click at the button's centre.
  EXPECT_EQ(p.js("events.filter(e => e.type !== 'mousemove')"
                 ".map(e => [e.type, e.target, e.trusted, e.button, e.detail, e.x, e.y])"),
            arr({arr({"mousedown", "save", true, num(0), num(1), num(80), num(40)}),
                 arr({"mouseup", "save", true, num(0), num(1), num(80), num(40)}),
                 arr({"click", "save", true, num(0), num(1), num(80), num(40)})}));
}

TEST(WebPointer, AClickScrollsAnElementBelowTheFoldIntoView) {
  LivePage p("pointer.html");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->invoke(css("#far")).ok());
  EXPECT_EQ(p.js("document.getElementById('status').textContent"), json::Value("far clicked"));
  EXPECT_EQ(p.js("scrollY > 1500"), json::Value(true));
}

TEST(WebPointer, FailuresNameTheOperationAndTheSelector) {
  LivePage p("pointer.html");
  ASSERT_TRUE(p.ok());
  driver::UiaSelector nothing;
  nothing.control_type = "Button";
  struct Case {
    driver::DriverResult<void> result;
    std::string text;
  };
  const Case cases[] = {
      {p->invoke(nothing),
       "browser driver failed: selector [control_type=Button] has no css, automation_id, or text"},
      {p->hover(nothing),
       "browser driver failed: selector [control_type=Button] has no css, automation_id, or text"},
      {p->invoke(css("#gone")),
       "browser driver failed: clicking [css=#gone]: tried to get the midpoint of an element "
       "which is not visible"},
      {p->double_click(css("#gone")),
       "browser driver failed: double-clicking [css=#gone]: tried to get the midpoint of an "
       "element which is not visible"},
      {p->context_click(css("#gone")),
       "browser driver failed: right-clicking [css=#gone]: tried to get the midpoint of an "
       "element which is not visible"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.result), c.text);
  // None of them reached the page.
  EXPECT_EQ(p.js("events.length"), json::Value(0));
}

// The search lasts the driver's find limit: the whole of it, and no more
// than about one more attempt.
TEST(WebPointer, AMissingElementFailsAfterTheSearch) {
  LivePage p("pointer.html", std::nullopt, nullptr, testing::short_find());
  ASSERT_TRUE(p.ok());
  auto started = std::chrono::steady_clock::now();
  auto r = p->invoke(css("#nowhere"));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, testing::kShortFindLimit);
  EXPECT_LT(waited, kFindLimit);
  EXPECT_EQ(failure(r),
            "browser driver failed: clicking [css=#nowhere]: browser driver failed: no element "
            "for css '#nowhere'");
}

TEST(WebPointer, DoubleAndRightClicksSendTheirButtonEvents) {
  LivePage p("pointer.html");
  ASSERT_TRUE(p.ok());
  auto d = p->double_click(css("#dbl"));
  ASSERT_TRUE(d.ok()) << failure(d);
  EXPECT_EQ(p.js("events.filter(e => e.target === 'dbl' && e.type !== 'mousemove')"
                 ".map(e => e.type + ':' + e.detail + ':' + e.trusted)"),
            arr({"mousedown:1:true", "mouseup:1:true", "click:1:true", "mousedown:2:true",
                 "mouseup:2:true", "click:2:true", "dblclick:2:true"}));

  ASSERT_TRUE(p.js("(window.events = [], true)").is_bool());
  auto c = p->context_click(css("#ctx"));
  ASSERT_TRUE(c.ok()) << failure(c);
  // A right button press and release, with no move before them (the menu
  // opens on the press on this platform).
  EXPECT_EQ(p.js("events.map(e => e.type + ':' + e.target + ':' + e.button)"),
            arr({"mousedown:ctx:2", "contextmenu:ctx:2", "mouseup:ctx:2"}));
}

TEST(WebPointer, HoverMovesThePointerAndConfirmsTheHoverState) {
  LivePage p("pointer.html");
  ASSERT_TRUE(p.ok());
  auto r = p->hover(css("#hoverme"));
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(p.js("document.getElementById('hoverme').matches(':hover')"), json::Value(true));
  EXPECT_EQ(p.js("events.map(e => e.type + ':' + e.target)"), arr({"mousemove:hoverme"}));

  // Behind a transparent veil: refused before any event is sent.
  auto veiled = p->hover(css("#veiled"));
  EXPECT_EQ(failure(veiled),
            "browser driver failed: hovering [css=#veiled]: the element is obscured; a hover "
            "would land on the occluder");
  EXPECT_EQ(p.js("events.length"), json::Value(1));
}

TEST(WebPointer, ClickAtAimsAtAPercentagePointAndRefusesAPointOnAnotherElement) {
  LivePage p("pointer.html");
  ASSERT_TRUE(p.ok());
  // #pad spans 20..220 × 220..320; #pad-child sits in its bottom-right
  // corner, #pad-over covers its bottom-left corner.
  struct Case {
    double x, y;
    const char* landed;  // null: refused
    int cx, cy;
  } cases[] = {
      {0, 0, "pad", 20, 220},
      {50, 50, "pad", 120, 270},
      {90, 90, "pad-child", 200, 310},
      {10, 90, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_TRUE(p.js("(window.events = [], true)").is_bool());
    auto r = p->click_at(css("#pad"), c.x, c.y);
    if (!c.landed) {
      EXPECT_EQ(failure(r),
                "browser driver failed: 10%,90% of [css=#pad] is not on the element - the point "
                "lands on something else, so the click would go to the wrong target");
      EXPECT_EQ(p.js("events.length"), json::Value(0));
      continue;
    }
    ASSERT_TRUE(r.ok()) << failure(r);
    EXPECT_EQ(p.js("events.filter(e => e.type === 'click').map(e => [e.target, e.x, e.y])"),
              arr({arr({c.landed, num(c.cx), num(c.cy)})}));
  }
}

TEST(WebPointer, DragPressesOnTheSourceAndReleasesOverTheTarget) {
  LivePage p("pointer.html");
  ASSERT_TRUE(p.ok());
  auto r = p->drag(css("#source"), css("#target"));
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(p.js("[dropped.on, dropped.moves]"), arr({"target", num(25)}));
  EXPECT_EQ(p.js("events.filter(e => e.type === 'mousedown' || e.type === 'mouseup')"
                 ".map(e => [e.type, e.x, e.y])"),
            arr({arr({"mousedown", num(330), num(250)}), arr({"mouseup", num(650), num(270)})}));
}

TEST(WebPointer, AClickInsideABorderedPaddedFrameLandsOnTheTarget) {
  LivePage p("pointer_frame.html");
  ASSERT_TRUE(p.ok());
  auto r = p->invoke(framed("Shop", "#buy"));
  ASSERT_TRUE(r.ok()) << failure(r);
  // A trusted click at the button's centre: the frame's border (9 px) and
  // padding (23 px left, 17 px top) were added to the page point, and the
  // frame below the fold was scrolled into view first.
  EXPECT_EQ(p.js("(w => (c => (r => [c.trusted, c.x - (r.left + r.width / 2), "
                 "c.y - (r.top + r.height / 2)])(w.document.getElementById('buy')"
                 ".getBoundingClientRect()))(w.clicked))(document.getElementById('shop')"
                 ".contentWindow)"),
            arr({true, num(0), num(0)}));
  EXPECT_EQ(p.js("scrollY > 0"), json::Value(true));
}

TEST(WebPointer, ElementRectIsInScreenshotPixels) {
  driver::WebBrowserConfig config;
  config.viewport = driver::WebViewport{800, 600, 2.0, false, false};
  LivePage p("pointer.html", config);
  ASSERT_TRUE(p.ok());
  auto r = p->element_rect(css("#target"));
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(*r, (driver::Rect{1200, 440, 200, 200}));

  // Fractional CSS corners: floor of the origin, ceiling of the size.
  ASSERT_TRUE(p.js("(s => { s.left = '10.3px'; s.top = '5.6px'; s.width = '20.2px'; "
                   "s.height = '7.1px'; return true; })(document.getElementById('target').style)")
                  .is_bool());
  auto frac = p->element_rect(css("#target"));
  ASSERT_TRUE(frac.ok()) << failure(frac);
  EXPECT_EQ(*frac, (driver::Rect{20, 11, 41, 15}));

  // Nothing to measure: no answer rather than an error.
  auto none = p->element_rect(css("#nowhere"));
  ASSERT_TRUE(none.ok()) << failure(none);
  EXPECT_FALSE(none->has_value());
  driver::UiaSelector nothing;
  auto no_locator = p->element_rect(nothing);
  ASSERT_TRUE(no_locator.ok());
  EXPECT_FALSE(no_locator->has_value());

  auto hidden = p->element_rect(css("#gone"));
  EXPECT_EQ(failure(hidden),
            "browser driver failed: box model of [css=#gone]: Method call error -32000: Could "
            "not compute box model.");
}

TEST(WebPointer, TheGridScrollbarRevealsACellOffToTheSide) {
  LivePage p("sap_grid.html");
  ASSERT_TRUE(p.ok());
  // Already inside its pane: nothing moves.
  const auto near_cell = css("#near"), off_cell = css("#off"), stuck_cell = css("#stuck");
  auto near = p->scroll(&near_cell, driver::ScrollTarget::into_view());
  ASSERT_TRUE(near.ok()) << failure(near);
  EXPECT_EQ(p.js("gridMoves"), json::Value(0));

  // Off to the side: the thumb is dragged with real mouse events and
  // released before the plan is asked again.
  auto off = p->scroll(&off_cell, driver::ScrollTarget::into_view());
  ASSERT_TRUE(off.ok()) << failure(off);
  EXPECT_EQ(p.js("gridMoves"), json::Value(8));
  EXPECT_EQ(p.js("thumbEvents"), arr({json::Value(json::Object{{"buttons", json::Value(0)},
                                                               {"trusted", json::Value(true)}})}));
  EXPECT_EQ(p.js("(r => r.left >= 0 && r.right <= 300)(document.getElementById('off')"
                 ".getBoundingClientRect())"),
            json::Value(true));

  // A thumb that fills its bar cannot move: a fixed failure, no drag.
  auto stuck = p->scroll(&stuck_cell, driver::ScrollTarget::into_view());
  EXPECT_EQ(failure(stuck),
            "browser driver failed: scrolling the target: SAP grid's horizontal scrollbar "
            "cannot expose the target cell");
  EXPECT_EQ(p.js("gridMoves"), json::Value(8));
}

TEST(WebPointer, NativeScrollIntoViewRefusesDetachedNodes) {
  LivePage p("pointer.html");
  ASSERT_TRUE(p.ok());
  auto tab = p->tab().value();
  auto el = locate(p.d(), css("#save"));
  ASSERT_TRUE(el.ok()) << failure(el);
  ASSERT_TRUE(p.js("(document.getElementById('save').remove(), true)").is_bool());
  auto r = native_scroll_into_view(tab, *el);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Scrolling element into view failed: Node is detached from document");
}

}  // namespace
}  // namespace vs::web
