// The web driver's actionability gate against headless Chromium: the fixed
// reasons for disabled, moving, covered, hidden and vanished targets, the
// label rule for styled checkboxes, and what covers a target.
#include <gtest/gtest.h>

#include "driver/counting.h"
#include "live_page.h"

namespace vs::web {
namespace {

using testing::css;
using testing::failure;
using testing::LivePage;

constexpr const char* kObscured = "obscured (another element would receive the click)";
constexpr const char* kHidden = "hidden (not shown on the page, so no input can reach it)";

// The reason's text, after checking that its code is the one of that fixed
// text.
std::optional<std::string> text_of(const std::optional<driver::GateReason>& r) {
  if (!r) return std::nullopt;
  EXPECT_EQ(*r, driver::gate_reason(r->code));
  return r->text;
}

driver::UiaSelector role_name(std::string role, std::string name) {
  driver::UiaSelector s;
  s.role = std::move(role);
  s.name = std::move(name);
  return s;
}

TEST(WebActionability, ThePageSideGateGivesItsFixedReasons) {
  LivePage p("actionability.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* css;
    const char* reason;  // null: actionable
  } cases[] = {
      {"#ok-btn", nullptr},  // the hit is the label's child span
      {"#modal-btn", kObscured},
      {"#disabled-btn", "disabled"},
      {"#aria-off", "disabled"},
      {"#in-fieldset", "disabled"},
      {"#hidden-btn", kHidden},  // not rendered: nothing covers it
      {"#zero", kObscured},
      {"#moving", "unstable (still moving/animating)"},
      {"#fancy-box", nullptr},     // reached through its own label
      {"#twin-a", kObscured},      // the hit is the other input in the label
      {"#linked-box", kObscured},  // the hit is a link inside the label
      {"#vanished", "no longer present (was removed from the DOM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.css);
    auto r = p->actionability_gate(css(c.css));
    ASSERT_TRUE(r.ok()) << failure(r);
    if (c.reason)
      EXPECT_EQ(text_of(*r), std::optional<std::string>(c.reason));
    else
      EXPECT_EQ(*r, std::nullopt);
  }
}

TEST(WebActionability, AnElementBelowTheFoldIsScrolledToNotReportedCovered) {
  LivePage p("actionability.html");
  ASSERT_TRUE(p.ok());
  auto r = p->actionability_gate(css("#below"));
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(p.js("scrollY > 1000"), json::Value(true));
}

TEST(WebActionability, TheComposedGateServesTargetsWithoutAPageResolver) {
  LivePage p("actionability.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    driver::UiaSelector sel;
    const char* reason;
  } cases[] = {
      {role_name("button", "Under the modal"), kObscured},
      {role_name("button", "Busy"), kObscured},
      {role_name("button", "Label text"), nullptr},
      {role_name("button", "Off"), "disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.sel.name);
    auto r = p->actionability_gate(c.sel);
    ASSERT_TRUE(r.ok()) << failure(r);
    if (c.reason)
      EXPECT_EQ(text_of(*r), std::optional<std::string>(c.reason));
    else
      EXPECT_EQ(*r, std::nullopt);
  }
  // No box at the moment of asking: a reason to keep polling, not a failure.
  auto hidden = p->composed_readiness(css("#hidden-btn"));
  ASSERT_TRUE(hidden.ok()) << failure(hidden);
  EXPECT_EQ(text_of(*hidden), std::optional<std::string>("not rendered (target has no box during redraw)"));
  // Still without one, and not rendered at all: a pointer action reads it
  // as hidden.
  hidden = p->pointer_readiness(css("#hidden-btn"));
  ASSERT_TRUE(hidden.ok()) << failure(hidden);
  EXPECT_EQ(text_of(*hidden), std::optional<std::string>(kHidden));
}

TEST(WebActionability, ReceivingEventsAndNamingTheCover) {
  LivePage p("actionability.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* css;
    std::optional<bool> receives;
    std::optional<std::string> cover;
  } cases[] = {
      {"#modal-btn", false, "div#overlay"},
      {"#spinner-btn", false, "div#spinner"},
      {"#backdrop-btn", false, "div.modal.backdrop"},
      {"#zero", false, std::nullopt},
      {"#ok-btn", true, "span reading \"Label text\""},  // a child is named too
      {"#fancy-box", true, "span.look"},
      {"#disabled-btn", true, std::nullopt},  // nothing covers it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.css);
    auto receives = p->element_receives_events(css(c.css));
    ASSERT_TRUE(receives.ok()) << failure(receives);
    EXPECT_EQ(*receives, c.receives);
    if (std::string_view(c.css) == "#zero") continue;
    auto cover = p->occluding_element(css(c.css));
    ASSERT_TRUE(cover.ok()) << failure(cover);
    EXPECT_EQ(*cover, c.cover);
  }
  // Targets inside frames get no answer from the top-level document.
  auto framed = testing::framed("Shop", "#buy");
  EXPECT_EQ(p->element_receives_events(framed).value(), std::nullopt);
  EXPECT_EQ(p->occluding_element(framed).value(), std::nullopt);
  driver::UiaSelector nothing;
  EXPECT_EQ(failure(p->occluding_element(nothing)),
            "browser driver failed: selector [] has no css, automation_id, or text");
}

// Fields that something lies over: their own icon (over the middle of a
// wide field, over the whole of a collapsed one), a button, and a veil in
// the same box that is larger than the field.
constexpr std::string_view kCoveredFields = R"html(<!doctype html><html><body>
<div style="position: relative; width: 240px"><input id="under-icon" aria-label="Under icon"
  style="display: block; box-sizing: border-box; width: 100%; height: 32px"><i style="position: absolute;
  left: 104px; top: 4px; width: 24px; height: 24px; background: #888"></i></div>
<div style="position: relative; width: 36px"><input id="collapsed" aria-label="Collapsed"
  style="display: block; box-sizing: border-box; width: 100%; height: 32px"><i style="position: absolute;
  left: 0; top: 0; width: 36px; height: 32px; background: #888"></i></div>
<div style="position: relative; width: 120px"><input id="under-button" aria-label="Under button"
  style="display: block; box-sizing: border-box; width: 100%; height: 32px"><button style="position: absolute;
  left: 0; top: 0; width: 120px; height: 32px">Go</button></div>
<div style="position: relative; width: 120px"><input id="under-veil" aria-label="Under veil"
  style="display: block; box-sizing: border-box; width: 100%; height: 32px"><div style="position: absolute;
  left: 0; top: 0; width: 400px; height: 200px"></div></div>
</body></html>
)html";

// Typing needs a person's click to reach the field: anywhere on it, or
// through an icon its own widget draws over it. A click at the centre is
// still judged by what it lands on. The page-side gate and the composed
// gate (an accessibility target) answer alike.
TEST(WebActionability, AFieldIsReadyForTypingWhenAPersonsClickReachesIt) {
  LivePage p("covered.html", std::nullopt, [](const test::RecordedRequest& req) {
    if (req.target != "/covered.html") return std::optional<test::Reply>();
    return std::optional<test::Reply>(test::Reply::make(200, std::string(kCoveredFields), {}, "text/html"));
  });
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* css;
    const char* name;
    const char* typing;  // null: ready
  } cases[] = {
      {"#under-icon", "Under icon", nullptr},
      {"#collapsed", "Collapsed", nullptr},
      {"#under-button", "Under button", kObscured},
      {"#under-veil", "Under veil", kObscured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.css);
    for (const driver::UiaSelector& sel : {css(c.css), role_name("textbox", c.name)}) {
      auto click = p->actionability_gate(sel);
      ASSERT_TRUE(click.ok()) << failure(click);
      EXPECT_EQ(text_of(*click), std::optional<std::string>(kObscured));
      auto typing = p->typing_gate(sel);
      ASSERT_TRUE(typing.ok()) << failure(typing);
      EXPECT_EQ(text_of(*typing), c.typing ? std::optional<std::string>(c.typing) : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vs::web
