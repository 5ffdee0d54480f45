// Element state reads against a page in headless Chromium: existence,
// visibility, enabled state, attributes, computed styles and text, at top
// level and inside iframes.
#include <gtest/gtest.h>

#include "live_page.h"

namespace vs::web {
namespace {

using testing::css;
using testing::failure;
using testing::framed;
using testing::LivePage;

// An absent element reads as not visible rather than as an error: #nothing-here, which the
// existence test below shows is not on the page, must give an ok result holding false. A case that
// turned into a failure would stop at the ASSERT, before its value is compared.
TEST(ElementReads, VisibilityFollowsWhatIsRendered) {
  LivePage p("reads.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string css;
    bool visible;
  };
  for (const Case& c : {Case{"#shown", true}, Case{"#hidden-vis", false},
                        Case{"#transparent", false}, Case{"#gone", false}, Case{"#zero", true},
                        Case{"#nothing-here", false}}) {
    auto r = p->element_visible(css(c.css));
    ASSERT_TRUE(r.ok()) << c.css << ": " << failure(r);
    // The expected value is wrapped in an optional, so a read that gives nullopt fails even the
    // cases that expect false.
    EXPECT_EQ(*r, std::optional<bool>(c.visible)) << c.css;
  }
}

TEST(ElementReads, EnabledState) {
  LivePage p("reads.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    driver::UiaSelector sel;
    bool enabled;
  };
  // Read-only is judged differently by place: #readonly counts as enabled at top level, #framed-ro
  // does not inside its frame.
  const std::vector<Case> cases = {
      {css("#in-fieldset"), false}, {css("#disabled"), false},   {css("#aria-off"), false},
      {css("#aria-upper"), true},   {css("#readonly"), true},    {css("#shown"), true},
      // Inside a frame a read-only field is not enabled.
      {testing::framed("inner", "#framed-ro"), false}, {testing::framed("inner", "#framed"), true},
  };
  for (const Case& c : cases) {
    auto r = p->element_enabled(c.sel);
    ASSERT_TRUE(r.ok()) << c.sel.display() << ": " << failure(r);
    // The frame is tested before its css is printed, because a top-level selector carries none.
    EXPECT_EQ(*r, c.enabled) << c.sel.display() << (c.sel.frame ? *c.sel.frame->css : "");
  }
}

TEST(ElementReads, AttributesAndComputedStyles) {
  LivePage p("reads.html");
  ASSERT_TRUE(p.ok());
  // Each call reads the page again; nothing is kept between the checks.
  auto attr = [&](std::string_view name) { return p->element_attribute(css("#attrs"), name); };
  ASSERT_TRUE(attr("data-x").ok());
  EXPECT_EQ(*attr("data-x"), std::optional<std::string>("1"));
  // An attribute that is present but empty gives an empty string and a missing one gives nullopt,
  // so a caller can tell the two apart.
  EXPECT_EQ(*attr("data-empty"), std::optional<std::string>(""));
  EXPECT_EQ(*attr("data-missing"), std::nullopt);

  auto style = [&](std::string_view property) {
    return p->element_computed_style(css("#styled"), property);
  };
  ASSERT_TRUE(style("color").ok());
  EXPECT_EQ(*style("color"), "rgb(255, 0, 0)");
  EXPECT_EQ(*style("margin-left"), "12px");
  // A custom property that is not set reads as an empty string, not as an error.
  EXPECT_EQ(*style("--not-set"), "");
}

// A select reads as it shows: the text of its selected options, not the
// values it sends.
TEST(ElementReads, TextIsTheLiveValueOrTheRenderedText) {
  LivePage p("reads.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    driver::UiaSelector sel;
    std::string text;
  };
  // Several selected options are joined with a comma and a space, so Alpha and Gamma read as
  // "Alpha, Gamma". The framed cases hold reads inside an iframe to the same rule.
  const std::vector<Case> cases = {
      {css("#field"), "live value"},
      {css("#choice"), "Beta"},
      {css("#choices"), "Alpha, Gamma"},
      {css("#mixed"), "Seen text"},
      {framed("inner", "#framed"), "in frame"},
      {framed("inner", "#framed-choice"), "Sunday"},
  };
  for (const Case& c : cases) {
    auto r = p->read_text(c.sel);
    ASSERT_TRUE(r.ok()) << failure(r);
    EXPECT_EQ(*r, c.text);
  }
  // The two failures stay distinct: here the frame is found and the target is not, while below the
  // frame itself is missing and the text lists the iframes present. That list is compared whole,
  // so another iframe in reads.html would change it.
  EXPECT_EQ(failure(p->read_text(framed("inner", "#absent"))),
            "browser driver failed: the target was not found inside iframe 'inner'");
  EXPECT_EQ(failure(p->read_text(framed("Checkout", "#x"))),
            "browser driver failed: iframe 'Checkout' was never found (iframes present: inner)");
}

// Existence and visibility answer false for an absent element, but a text read has no such answer
// and must fail, naming the selector it was given.
TEST(ElementReads, AMissingElementIsAnErrorOfTheRead) {
  LivePage p("reads.html", std::nullopt, nullptr, testing::short_find());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(failure(p->read_text(css("#nope"))),
            "browser driver failed: reading text of [css=#nope]: browser driver failed: no "
            "element for css '#nope'");
  EXPECT_EQ(failure(p->element_enabled(driver::UiaSelector{})),
            "browser driver failed: selector [] has no css, automation_id, or text");
}

TEST(ElementReads, ExistenceAtTopLevelAndInFrames) {
  LivePage p("reads.html");
  ASSERT_TRUE(p.ok());
  // Each fallback is the opposite of the expected answer, so a read that fails cannot pass for a
  // correct one.
  EXPECT_EQ(p->element_exists(css("#shown")).value_or(false), true);
  EXPECT_EQ(p->element_exists(css("#nothing-here")).value_or(true), false);
  // No locator answers false rather than failing.
  EXPECT_EQ(p->element_exists(driver::UiaSelector{}).value_or(true), false);
  EXPECT_EQ(p->element_exists(framed("inner", "#framed")).value_or(false), true);
  // A missing frame makes existence false, although reading text through the same frame name is an
  // error.
  EXPECT_EQ(p->element_exists(framed("Checkout", "#framed")).value_or(true), false);

  // A frame whose document has another (opaque) origin.
  (void)p.js(
      "new Promise(done => { const f = document.createElement('iframe'); f.name = 'foreign';"
      " f.onload = done; f.src = 'data:text/html,<p id=shown>elsewhere</p>';"
      " document.body.appendChild(f); })");
  // The foreign document does hold an element with the id shown, so answering false would be
  // wrong; the read must fail instead.
  EXPECT_EQ(failure(p->element_exists(framed("foreign", "#shown"))),
            "browser driver failed: iframe 'foreign' is cross-origin: vornstead reads same-origin "
            "frames only, so this step cannot be checked (it was not silently passed)");
}

}  // namespace
}  // namespace vs::web
