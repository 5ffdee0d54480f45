// Targets inside iframes: choosing the frame, probing it, the frame
// operations and their fixed refusals, and the refusal of cross-origin
// frames.
#include <gtest/gtest.h>

#include "driver/verdicts.h"
#include "locate_fixture.h"

namespace vs::web {
namespace {

using driver::DriverError;
using driver::FrameProbe;
using driver::FrameQuery;
using driver::UiaSelector;
using testing::driver_on;
using testing::eval;
using testing::FixtureServer;

FrameQuery in_frame(std::string frame, std::optional<std::string> css = {},
                    std::optional<std::string> id = {}, std::optional<std::string> text = {}) {
  return FrameQuery{std::move(frame), std::move(css), std::move(id), std::move(text)};
}

TEST(FrameProbes, ChooseTheFrameAndReadTheTarget) {
  FixtureServer server;
  auto d = driver_on(server, "/frames.html");
  ASSERT_TRUE(d);
  const FrameProbe missing_payment =
      FrameProbe::no_frame({"Payment form", "Payment form extra", "Hidden"});
  struct Case {
    FrameQuery query;
    FrameProbe probe;
  } cases[] = {
      // An exact name wins over names that merely contain it.
      {in_frame("Payment form", "#card"), FrameProbe::reached(true, "4111")},
      {in_frame("Payment form", {}, "memo"), FrameProbe::reached(true, "hello")},
      {in_frame("extra", "#card"), FrameProbe::reached(true, "4111")},
      {in_frame("css:#pay", "#ro"), FrameProbe::reached(true, "fixed")},
      // A field by its label; a text by its innermost element, not the
      // page title that reads the same.
      {in_frame("Payment form", {}, {}, "Card number"), FrameProbe::reached(true, "4111")},
      {in_frame("Payment form", {}, {}, "Pay\xC2\xAD now"), FrameProbe::reached(true, "Pay now")},
      {in_frame("Payment form", "#missing"), FrameProbe::reached(false, "")},
      // A hidden frame can still be probed.
      {in_frame("Hidden", "#card"), FrameProbe::reached(true, "4111")},
      // Two frames contain "Payment" and none is named so.
      {in_frame("Payment", "#card"), missing_payment},
      {in_frame("css:#not-a-frame", "#card"), missing_payment},
      {in_frame("css:[[", "#card"), missing_payment},
  };
  for (const auto& c : cases) {
    auto p = d->probe_frame(c.query);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_TRUE(*p == c.probe) << c.query.frame << " " << driver::frame_miss(c.query.frame, *p);
  }

  UiaSelector present;
  present.frame = in_frame("Payment form", "#card");
  UiaSelector absent;
  absent.frame = in_frame("Payment form", "#missing");
  UiaSelector no_frame;
  no_frame.frame = in_frame("Nowhere", "#card");
  for (auto [sel, want] : {std::pair{present, true}, {absent, false}, {no_frame, false}}) {
    auto r = d->element_exists(sel);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, want) << sel.frame->frame;
  }
}

TEST(FrameProbes, CrossOriginFramesAreRefusedNeverPassed) {
  FixtureServer other;
  const std::string inner = other.url("/frame_inner.html");
  FixtureServer server([inner](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/cross.html") return std::nullopt;
    return test::Reply::make(200,
                             "<!doctype html><html><body><iframe title=\"Bank\" src=\"" + inner +
                                 "\"></iframe></body></html>",
                             {}, "text/html");
  });
  auto d = driver_on(server, "/cross.html");
  ASSERT_TRUE(d);
  // launch waited for the page's load event, which waits for its frames.

  const std::string refusal =
      "iframe 'Bank' is cross-origin: vornstead reads same-origin frames only, so this step "
      "cannot be checked (it was not silently passed)";
  auto p = d->probe_frame(in_frame("Bank", "#card"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_TRUE(*p == FrameProbe::cross_origin());

  UiaSelector sel;
  sel.frame = in_frame("Bank", "#card");
  auto exists = d->element_exists(sel);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error(), DriverError::browser(refusal));

  auto act = frame_act(*d, in_frame("Bank", "#card"), "click", json::Value());
  ASSERT_FALSE(act.ok());
  EXPECT_EQ(act.error(), DriverError::browser(refusal));
}

TEST(FrameActions, AnswerOrRefuseWithFixedMessages) {
  FixtureServer server;
  auto d = driver_on(server, "/frames.html");
  ASSERT_TRUE(d);
  const json::Value null;
  struct Case {
    FrameQuery query;
    std::string op;
    json::Value arg;
    std::string answer;  // or the refusal's message
    bool ok;
  } cases[] = {
      {in_frame("Payment form", "#card"), "kind", null, "native_input:generic", true},
      {in_frame("Payment form", "#paytext"), "kind", null, "other:generic", true},
      {in_frame("Payment form", "#card"), "enabled", null, "enabled", true},
      {in_frame("Payment form", "#ro"), "enabled", null, "not_enabled", true},
      {in_frame("Payment form", "#box"), "scroll", json::Value(100), "at:100", true},
      {in_frame("Payment form", "#box"), "scroll", json::Value(10000),
       "the target inside iframe 'Payment form' stops at 340px", false},
      {in_frame("Payment form", "#short"), "scroll", json::Value(10),
       "the target inside iframe 'Payment form' is not a scroll container (its content fits), so "
       "scrolling it would pass without moving anything",
       false},
      {in_frame("Payment form", "#ro"), "type", json::Value("x"),
       "the target inside iframe 'Payment form' is read-only", false},
      {in_frame("Payment form", "#off"), "clear", null,
       "the target inside iframe 'Payment form' is disabled - real typing would be ignored, so "
       "setting its value would be a lie",
       false},
      {in_frame("Payment form", "#missing"), "click", null,
       "the target was not found inside iframe 'Payment form'", false},
      {in_frame("Hidden", "#card"), "click", null,
       "iframe 'Hidden' is not rendered, so driving it would act on a surface nobody can see",
       false},
      {in_frame("Payment", "#card"), "click", null,
       "iframe 'Payment' was never found (iframes present: Payment form, Payment form extra, "
       "Hidden)",
       false},
      {in_frame("Payment form", "#covered"), "click", null,
       "the target inside iframe 'Payment form' is covered by another element, so a click would "
       "land on that element",
       false},
      // A select takes its value by script; a value it has no option for
      // does not take.
      {in_frame("Payment form", "#pick"), "type", json::Value("b"), "ok", true},
      {in_frame("Payment form", "#pick"), "type", json::Value("zzz"),
       "the value did not take inside iframe 'Payment form': it now reads ''", false},
      {in_frame("Payment form", "#paytext"), "type", json::Value("x"),
       "the target inside iframe 'Payment form' holds no value to set", false},
      {in_frame("Payment form", {}, {}, "Memo"), "select_all", null, "ok", true},
  };
  for (const auto& c : cases) {
    auto r = frame_act(*d, c.query, c.op, c.arg);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.op << ": " << r.error().text();
      EXPECT_EQ(*r, c.answer) << c.op;
    } else {
      ASSERT_FALSE(r.ok()) << c.op << " answered " << *r;
      EXPECT_EQ(r.error(), DriverError::browser(c.answer)) << c.op;
    }
  }

  // Clearing writes through the value setter and fires input, then change.
  auto cleared = frame_act(*d, in_frame("Payment form", "#memo"), "clear", null);
  ASSERT_TRUE(cleared.ok()) << cleared.error().text();
  EXPECT_EQ(*cleared, "ok");
  auto value = frame_value(*d, in_frame("Payment form", "#memo"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "");
  EXPECT_EQ(
      eval(d->tab().value(), "document.getElementById('pay').contentWindow.memoEvents.join(',')"),
      json::Value("input,change"));
  auto card = frame_value(*d, in_frame("Payment form", {}, {}, "Card number"));
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(*card, "4111");
}

TEST(FrameActions, AClickPointIsOnThePageThroughTheFramesBorderAndPadding) {
  FixtureServer server;
  auto d = driver_on(server, "/frames.html");
  ASSERT_TRUE(d);
  auto r = frame_act(*d, in_frame("Payment form", "#card"), "click", json::Value());
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->rfind("point:", 0), 0u) << *r;
  auto point = json::parse(r->substr(6));
  ASSERT_TRUE(point.ok());
  // The frame's box starts at (50, 60); its content 7 px of border and
  // 11 px of padding further in.
  const json::Value want =
      eval(d->tab().value(),
           "(() => { const f = document.getElementById('pay').getBoundingClientRect(); "
           "const e = document.getElementById('pay').contentDocument.getElementById('card')"
           ".getBoundingClientRect(); return [f.left + 18 + e.left + e.width / 2, "
           "f.top + 18 + e.top + e.height / 2, f.left, f.top]; })()");
  ASSERT_TRUE(want.is_array());
  EXPECT_DOUBLE_EQ(point->get("x")->to_f64(), want.as_array()[0].to_f64());
  EXPECT_DOUBLE_EQ(point->get("y")->to_f64(), want.as_array()[1].to_f64());
  EXPECT_EQ(want.as_array()[2].to_f64(), 50.0);
  // What the page shows at that point is the card field inside the frame.
  EXPECT_EQ(eval(d->tab().value(),
                 "(() => { const f = document.getElementById('pay'); const r = "
                 "f.getBoundingClientRect(); return f.contentDocument.elementFromPoint(" +
                     std::to_string(point->get("x")->to_f64()) + " - r.left - 18, " +
                     std::to_string(point->get("y")->to_f64()) + " - r.top - 18).id; })()"),
            json::Value("card"));
}

}  // namespace
}  // namespace vs::web
