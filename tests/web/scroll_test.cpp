// The web driver's scroll operation against headless Chromium: the page
// and elements to an edge, to a pixel offset and into view, each proved by
// reading the position back.
#include <gtest/gtest.h>

#include "live_page.h"

namespace vs::web {
namespace {

using driver::ScrollTarget;
using testing::css;
using testing::failure;
using testing::framed;
using testing::LivePage;

// The tests call scroll() on a live page, then read the position themselves through p.js, so a
// reported success is checked against the page. A null selector means the page, any other one an
// element, and refusals are compared by their full text.
TEST(WebScroll, ThePageGoesToItsBottomTopAndOffsets) {
  // document.scrollingElement is the html element in standards mode and the body in quirks mode,
  // so the same checks serve both pages.
  for (const char* page : {"scroll.html", "scroll_quirks.html"}) {
    SCOPED_TRACE(page);
    LivePage p(page);
    ASSERT_TRUE(p.ok());
    // The order gives each step a distance to cover: bottom leaves the start, top undoes that, and
    // 700 is reached from 0. A scroll that did nothing would fail.
    auto bottom = p->scroll(nullptr, ScrollTarget::bottom());
    ASSERT_TRUE(bottom.ok()) << failure(bottom);
    // Two pixels of slack, because scrollY can be fractional while scrollHeight is a rounded whole
    // number.
    EXPECT_EQ(p.js("scrollY + innerHeight >= document.scrollingElement.scrollHeight - 2"),
              json::Value(true));
    auto top = p->scroll(nullptr, ScrollTarget::top());
    ASSERT_TRUE(top.ok()) << failure(top);
    EXPECT_EQ(p.js("scrollY"), json::Value(0));
    auto offset = p->scroll(nullptr, ScrollTarget::to_px(700));
    ASSERT_TRUE(offset.ok()) << failure(offset);
    EXPECT_EQ(p.js("scrollY"), json::Value(700));
  }
}

TEST(WebScroll, ThePageRefusesWhatItCannotDo) {
  LivePage p("scroll.html");
  ASSERT_TRUE(p.ok());
  // Read from the page rather than written down, since it depends on the window's height.
  const double max = p.js("document.scrollingElement.scrollHeight - innerHeight").to_f64();
  // One pixel past the end is the smallest offset that must be refused.
  auto beyond = p->scroll(nullptr, ScrollTarget::to_px(static_cast<uint32_t>(max) + 1));
  EXPECT_EQ(failure(beyond), "browser driver failed: the page cannot scroll to " +
                                 std::to_string(static_cast<uint32_t>(max) + 1) +
                                 "px - it stops at " + std::to_string(static_cast<uint32_t>(max)) +
                                 "px");
  // Still 0: the refusal did not leave the page at the nearest offset it could reach.
  EXPECT_EQ(p.js("scrollY"), json::Value(0));
  auto into_view = p->scroll(nullptr, ScrollTarget::into_view());
  EXPECT_EQ(failure(into_view),
            "browser driver failed: scrolling into view needs a target element, and this scroll "
            "names none");
}

TEST(WebScroll, AnElementScrollsToOffsetsWithinItsRange) {
  LivePage p("scroll.html");
  ASSERT_TRUE(p.ok());
  const auto box = css("#box"), smooth = css("#smooth"), fits = css("#fits");
  // `sel` points at the selectors declared above, which must outlive the table.
  struct Case {
    const driver::UiaSelector* sel;
    uint32_t px;
    const char* failure;  // null: succeeds
  } cases[] = {
      {&box, 120, nullptr},
      {&box, 400, nullptr},  // exactly the largest offset
      {&box, 401, "browser driver failed: [css=#box] cannot scroll to 401px - it stops at 400px"},
      // Smooth scrolling is overridden, so the position is read where it ends.
      {&smooth, 250, nullptr},
      {&fits, 0,
       "browser driver failed: [css=#fits] is not a scroll container (its content fits), so "
       "scrolling it to 0px would pass without moving anything"},
  };
  // The cases share one page and run in order, and the check after the loop relies on it: #box
  // goes to 120, then 400, and 401 is refused. A later case that moved #box would change the 400
  // expected there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sel->display() + " " + std::to_string(c.px));
    auto r = p->scroll(c.sel, ScrollTarget::to_px(c.px));
    if (c.failure) {
      EXPECT_EQ(failure(r), c.failure);
      continue;
    }
    ASSERT_TRUE(r.ok()) << failure(r);
    // The element is found again by the same CSS, written as a quoted script string, and its own
    // scrollTop is read.
    EXPECT_EQ(
        p.js("document.querySelector(" + json::write(json::Value(*c.sel->css)) + ").scrollTop"),
        json::Value(c.px));
  }
  // The refused offset left the box where it was.
  EXPECT_EQ(p.js("document.getElementById('box').scrollTop"), json::Value(400));
}

TEST(WebScroll, AnElementGoesToItsEdges) {
  LivePage p("scroll.html");
  ASSERT_TRUE(p.ok());
  const auto box = css("#box");
  // 400 is the same limit that the offset cases meet from both sides.
  auto bottom = p->scroll(&box, ScrollTarget::bottom());
  ASSERT_TRUE(bottom.ok()) << failure(bottom);
  EXPECT_EQ(p.js("document.getElementById('box').scrollTop"), json::Value(400));
  auto top = p->scroll(&box, ScrollTarget::top());
  ASSERT_TRUE(top.ok()) << failure(top);
  EXPECT_EQ(p.js("document.getElementById('box').scrollTop"), json::Value(0));

  // The body stands for the page.
  const auto body = css("body");
  auto page_bottom = p->scroll(&body, ScrollTarget::bottom());
  ASSERT_TRUE(page_bottom.ok()) << failure(page_bottom);
  // A lower bound is enough here, as the exact bottom depends on the window's height.
  EXPECT_EQ(p.js("scrollY > 3000"), json::Value(true));
  // Starts from the bottom, so this offset is reached by scrolling upwards.
  auto page_offset = p->scroll(&body, ScrollTarget::to_px(500));
  ASSERT_TRUE(page_offset.ok()) << failure(page_offset);
  EXPECT_EQ(p.js("scrollY"), json::Value(500));
}

TEST(WebScroll, IntoViewBringsAnElementOnScreenAndProvesIt) {
  LivePage p("scroll.html");
  ASSERT_TRUE(p.ok());
  const auto deep = css("#deep"), box = css("#box");
  auto r = p->scroll(&deep, ScrollTarget::into_view());
  ASSERT_TRUE(r.ok()) << failure(r);
  // The whole rectangle has to lie within the window; a partly visible element would not pass.
  EXPECT_EQ(p.js("(r => r.top >= 0 && r.bottom <= innerHeight)(document.getElementById('deep')"
                 ".getBoundingClientRect())"),
            json::Value(true));
  // Already visible: nothing moves.
  ASSERT_TRUE(p->scroll(nullptr, ScrollTarget::top()).ok());
  auto still = p->scroll(&box, ScrollTarget::into_view());
  ASSERT_TRUE(still.ok()) << failure(still);
  EXPECT_EQ(p.js("scrollY"), json::Value(0));
}

TEST(WebScroll, AFramedElementScrollsInsideItsFrame) {
  LivePage p("pointer_frame.html");
  ASSERT_TRUE(p.ok());
  const auto list = framed("Shop", "#list");
  auto r = p->scroll(&list, ScrollTarget::to_px(300));
  ASSERT_TRUE(r.ok()) << failure(r);
  // Reads through the frame's contentDocument, which a page gets only for a frame of its own
  // origin.
  EXPECT_EQ(p.js("document.getElementById('shop').contentDocument.getElementById('list')"
                 ".scrollTop"),
            json::Value(300));
  // 501 is one past the list's limit of 500, and the message names the iframe instead of the
  // selector.
  EXPECT_EQ(failure(p->scroll(&list, ScrollTarget::to_px(501))),
            "browser driver failed: the target inside iframe 'Shop' stops at 500px");
}

}  // namespace
}  // namespace vs::web
