// Targets inside iframes: choosing the frame, probing it, the frame
// operations and their fixed refusals, and the refusal of cross-origin
// frames.
#include <gtest/gtest.h>

#include "driver/counting.h"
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
      {in_frame("Payment form", "#card"), FrameProbe::reached(true, "4111", true)},
      {in_frame("Payment form", {}, "memo"), FrameProbe::reached(true, "hello", true)},
      {in_frame("extra", "#card"), FrameProbe::reached(true, "4111", true)},
      {in_frame("css:#pay", "#ro"), FrameProbe::reached(true, "fixed", true)},
      // A field by its label; a text by its innermost element, not the
      // page title that reads the same.
      {in_frame("Payment form", {}, {}, "Card number"), FrameProbe::reached(true, "4111", true)},
      {in_frame("Payment form", {}, {}, "Pay\xC2\xAD now"), FrameProbe::reached(true, "Pay now", true)},
      {in_frame("Payment form", "#missing"), FrameProbe::reached(false, "", false)},
      // A hidden frame can still be probed; nothing in it is seen.
      {in_frame("Hidden", "#card"), FrameProbe::reached(true, "4111", false)},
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

// A target in the frame's document that is not rendered is there but not
// visible, by the rule of the top-level document; visibility reads of
// framed targets answer the same, and a target not there fails as the
// element road does.
TEST(FrameProbes, TellWhetherTheTargetIsSeen) {
  FixtureServer server;
  auto d = driver_on(server, "/frames.html");
  ASSERT_TRUE(d);
  struct Case {
    std::string css;
    bool visible;
  } cases[] = {
      {"#card", true},
      {"#none", false},   // display:none
      {"#ghost", false},  // visibility:hidden
      {"#unset", false},  // the hidden attribute
      {"#under", false},  // inside a box without layout
  };
  for (const Case& c : cases) {
    auto p = d->probe_frame(in_frame("Payment form", c.css));
    ASSERT_TRUE(p.ok()) << p.error().text();
    const auto* reached = std::get_if<FrameProbe::Reached>(&p->form);
    ASSERT_NE(reached, nullptr) << c.css;
    EXPECT_TRUE(reached->present) << c.css;
    EXPECT_EQ(reached->visible, c.visible) << c.css;

    UiaSelector sel;
    sel.frame = in_frame("Payment form", c.css);
    auto seen = driver::visible_now(*d, sel);
    ASSERT_TRUE(seen.ok()) << seen.error().text();
    EXPECT_EQ(*seen, (driver::Presence{true, c.visible})) << c.css;
  }
  UiaSelector absent;
  absent.frame = in_frame("Payment form", "#missing");
  auto v = d->element_visible(absent);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), DriverError::browser("the target was not found inside iframe 'Payment form'"));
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

// A host page whose frame "css:#f" holds checkboxes (one by its label, one
// whose clicks the page cancels), a text field and a button; a menu of the
// host page lies over the frame until the test takes it away.
FixtureServer::Route prefs_pages() {
  return [](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target == "/host.html")
      return test::Reply::make(
          200,
          R"html(<!doctype html><body style="margin:0"><iframe id="f" src="/prefs.html" style="width:400px; height:240px"></iframe>
             <div id="menu" style="position:absolute; left:0; top:0; width:500px; height:300px; background:#fff; display:none"></div>)html",
          {}, "text/html");
    if (req.target == "/prefs.html")
      return test::Reply::make(
          200,
          R"html(<!doctype html><body><label for="pd">Pretty dates</label> <input type="checkbox" id="pd">
             <input type="checkbox" id="stuck" onclick="event.preventDefault()">
             <input id="name" value="Ann"> <button id="go">Go</button>
             <script>window.clicks = []; document.addEventListener('click', e =>
               clicks.push(e.target.id + (e.isTrusted ? '' : '!')), true);</script>)html",
          {}, "text/html");
    return std::nullopt;
  };
}

UiaSelector in_prefs(std::optional<std::string> css, std::optional<std::string> text = {}) {
  UiaSelector s;
  s.frame = in_frame("css:#f", std::move(css), {}, std::move(text));
  return s;
}

// A checkbox inside a frame is set by a real click at its point on the page
// and read back, as one in the page is; what is no checkbox, or does not
// take the click, fails naming the frame.
TEST(FrameForms, ACheckboxIsSetByARealClickAndReadBack) {
  FixtureServer server(prefs_pages());
  auto d = driver_on(server, "/host.html");
  ASSERT_TRUE(d);
  const cdp::Tab tab = d->tab().value();
  auto frame_js = [&](const std::string& expression) {
    return eval(tab, "document.getElementById('f').contentWindow.eval(" + json::write(json::Value(expression)) + ")");
  };

  auto checked = d->set_checked(in_prefs({}, "Pretty dates"), true);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(frame_js("document.getElementById('pd').checked"), json::Value(true));
  auto state = d->element_checked(in_prefs("#pd"));
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_TRUE(*state);
  // Already checked: nothing is clicked.
  ASSERT_TRUE(d->set_checked(in_prefs("#pd"), true).ok());
  ASSERT_TRUE(d->set_checked(in_prefs("#pd"), false).ok());
  EXPECT_EQ(frame_js("document.getElementById('pd').checked"), json::Value(false));
  // Two trusted clicks, each on the box.
  EXPECT_EQ(frame_js("clicks.join(' ')"), json::Value("pd pd"));

  auto stuck = d->set_checked(in_prefs("#stuck"), true);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), DriverError::browser("the target inside iframe 'css:#f' did not become checked: it reads unchecked"));
  auto field = d->set_checked(in_prefs("#name"), true);
  ASSERT_FALSE(field.ok());
  EXPECT_EQ(field.error(), DriverError::browser("the target inside iframe 'css:#f' is not a checkbox, radio, or switch, "
                                                "so it cannot be checked"));
  auto read = d->element_checked(in_prefs("#name"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), DriverError::browser("the target inside iframe 'css:#f' is not a checkbox, radio, or switch"));
}

// A target inside a frame under a cover (of the page over the frame, or of
// the frame over the target) reads covered to the actionability gate, which
// names the cover, until the cover goes.
TEST(FrameActions, ACoveredTargetReadsCoveredUntilItsCoverGoes) {
  FixtureServer server(prefs_pages());
  auto d = driver_on(server, "/host.html");
  ASSERT_TRUE(d);
  const cdp::Tab tab = d->tab().value();
  const UiaSelector go = in_prefs("#go");
  (void)eval(tab, "document.getElementById('menu').style.display = 'block'");
  auto gate = d->actionability_gate(go);
  ASSERT_TRUE(gate.ok()) << gate.error().text();
  EXPECT_EQ(*gate, driver::gate_reason(driver::GateCode::Obscured));
  auto receives = d->element_receives_events(go);
  ASSERT_TRUE(receives.ok()) << receives.error().text();
  EXPECT_EQ(*receives, std::optional<bool>(false));
  auto cover = d->occluding_element(go);
  ASSERT_TRUE(cover.ok()) << cover.error().text();
  EXPECT_EQ(*cover, std::optional<std::string>("div#menu"));

  (void)eval(tab, "document.getElementById('menu').remove()");
  gate = d->actionability_gate(go);
  ASSERT_TRUE(gate.ok()) << gate.error().text();
  EXPECT_EQ(*gate, std::nullopt);
  receives = d->element_receives_events(go);
  ASSERT_TRUE(receives.ok()) << receives.error().text();
  EXPECT_EQ(*receives, std::optional<bool>(true));

  // A cover of the frame's own over the target.
  (void)eval(tab,
             "(() => { const doc = document.getElementById('f').contentDocument; const c = doc.createElement('div');"
             " c.className = 'shade'; c.style.cssText = 'position:fixed; inset:0'; doc.body.appendChild(c); })()");
  gate = d->actionability_gate(go);
  ASSERT_TRUE(gate.ok()) << gate.error().text();
  EXPECT_EQ(*gate, driver::gate_reason(driver::GateCode::Obscured));
  cover = d->occluding_element(go);
  ASSERT_TRUE(cover.ok()) << cover.error().text();
  EXPECT_EQ(*cover, std::optional<std::string>("div.shade"));
}

}  // namespace
}  // namespace vs::web
