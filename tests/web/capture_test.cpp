// Page reads and capture against pages in headless Chromium: title, URL,
// visible text, the page's date, cookies, password-field rectangles and
// screenshots in device pixels, and element fingerprints.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "codec/json.h"
#include "driver/forwarding.h"
#include "driver/verdicts.h"
#include "evidence/frame_recorder.h"
#include "evidence/image.h"
#include "live_page.h"
#include "replay/expect.h"
#include "replay/polling.h"
#include "support/temp_dir.h"
#include "trace/leak_scan.h"

namespace vs::web {
namespace {

using driver::Rect;
using testing::css;
using testing::failure;
using testing::framed;
using testing::LivePage;

driver::WebBrowserConfig viewport(uint32_t w, uint32_t h, double scale) {
  driver::WebBrowserConfig c;
  c.viewport = driver::WebViewport{w, h, scale, false, false};
  return c;
}

TEST(PageReads, TitleUrlAndVisibleText) {
  LivePage p("capture.html");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->page_title().value_or(""), "Capture page");
  EXPECT_EQ(p->current_url().value_or(""), p.url("/capture.html"));
  auto text = p->surface_text();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Welcome back"), std::string::npos);
  // The icon button's name is added; a name without a box is not.
  EXPECT_TRUE(text->ends_with("\nClose")) << *text;
  EXPECT_EQ(text->find("Invisible"), std::string::npos);
}

TEST(PageReads, TodayFollowsThePinnedClockAndZone) {
  driver::WebBrowserConfig config;
  config.clock = driver::WebClock{"2030-12-31T23:30:00Z", "Pacific/Auckland"};
  LivePage p("capture.html", config);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->today().value_or(std::nullopt), std::optional<std::string>("2031-01-01"));
}

TEST(PageReads, CookieProbes) {
  LivePage p("cookies.html", std::nullopt, [](const test::RecordedRequest& req) {
    if (req.target != "/cookies.html") return std::optional<test::Reply>();
    return std::optional<test::Reply>(test::Reply::make(
        200, "<title>cookies</title>",
        {{"Set-Cookie", "sid=1; HttpOnly; Max-Age=3600"}, {"Set-Cookie", "plain=2"}},
        "text/html"));
  });
  ASSERT_TRUE(p.ok());
  auto sid = p->probe_cookie("sid");
  ASSERT_TRUE(sid.ok()) << failure(sid);
  EXPECT_EQ(*sid, driver::CookieProbe::found(true, false, true));
  EXPECT_EQ(p->probe_cookie("plain").value_or(driver::CookieProbe::missing({})),
            driver::CookieProbe::found(false, false, false));
  // Names match exactly; a miss lists what the page has.
  auto miss = p->probe_cookie("SID");
  ASSERT_TRUE(miss.ok());
  auto* missing = std::get_if<driver::CookieProbe::Missing>(&miss->form);
  ASSERT_NE(missing, nullptr);
  std::vector<std::string> names = missing->present;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "sid"}));
}

TEST(PageReads, NoCookiesListsNone) {
  LivePage p("capture.html");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->probe_cookie("sid").value_or(driver::CookieProbe::found(true, true, true)),
            driver::CookieProbe::missing({}));
}

TEST(PasswordRects, DisplayedFieldsOnlyWithTheirFullBox) {
  LivePage p("capture.html", viewport(800, 600, 1.0));
  ASSERT_TRUE(p.ok());
  auto rects = p->password_rects();
  ASSERT_TRUE(rects.ok()) << failure(rects);
  EXPECT_EQ(*rects, (std::vector<Rect>{{40, 80, 120, 24}}));
  // Scrolled partly out of view: the whole box, above the top edge.
  (void)p.js("window.scrollTo(0, 100)");
  EXPECT_EQ(p->password_rects().value_or({}), (std::vector<Rect>{{40, -20, 120, 24}}));
}

// An account number painted in the padding of a bordered box: a rule that
// names the box hides all of it in the stored frame, padding and border
// included, and so does the mask of a password field with the same box.
constexpr std::string_view kPaddedPage = R"html(<!doctype html>
<html><head><style>
  body { margin: 0; background: rgb(255, 255, 255); }
  .box { position: absolute; width: 200px; height: 20px; padding: 24px;
         border: 8px solid rgb(0, 0, 255); background: rgb(0, 255, 0); }
  #iban { left: 40px; top: 40px; }
  #iban span { position: absolute; left: 0; top: 0; font: 16px monospace; color: rgb(255, 0, 0); }
  #pin { left: 40px; top: 160px; box-sizing: content-box; }
</style></head><body>
<div id="iban" class="box"><span>IBAN DE89 3704</span></div>
<input id="pin" class="box" type="password" value="1234">
</body></html>
)html";

TEST(Capture, MasksInAStoredFrameCoverTheElementsBorderBox) {
  LivePage p("padded.html", viewport(400, 300, 1.0), [](const test::RecordedRequest& req) {
    if (req.target != "/padded.html") return std::optional<test::Reply>();
    return std::optional<test::Reply>(test::Reply::make(200, std::string(kPaddedPage), {}, "text/html"));
  });
  ASSERT_TRUE(p.ok());
  // 8 px of border and 24 px of padding around a 200 × 20 content box.
  EXPECT_EQ(p->element_rect(css("#iban")).value_or(std::nullopt), (Rect{40, 40, 264, 84}));
  EXPECT_EQ(p->password_rects().value_or({}), (std::vector<Rect>{{40, 160, 264, 84}}));

  test::TempDir dir;
  auto rec = evidence::FrameRecorder::with_options(
      Path(dir.path()), {evidence::RedactionRule{evidence::RedactTarget::css("#iban")}}, {});
  ASSERT_TRUE(rec.ok()) << rec.error();
  rec->step_started(p.d(), "s0001");
  rec->step_finished(p.d());
  auto index = std::move(*rec).finish_with_driver(p.d());
  ASSERT_TRUE(index);
  ASSERT_EQ(index->frames.size(), 1u);
  auto frame = evidence::read_image_file(Path(dir.file("recording")).join(Path(index->frames[0].file)));
  ASSERT_TRUE(frame.ok()) << frame.error();
  size_t black = 0, shown = 0;
  for (uint32_t y = 0; y < frame->height; ++y)
    for (uint32_t x = 0; x < frame->width; ++x) {
      const uint8_t* px = frame->at(x, y);
      if (px[0] == 0 && px[1] == 0 && px[2] == 0) ++black;
      // The box's border, padding and text colours, anti-aliased or not.
      const bool white = px[0] > 200 && px[1] > 200 && px[2] > 200;
      if (!white && !(px[0] == 0 && px[1] == 0 && px[2] == 0)) ++shown;
    }
  EXPECT_EQ(shown, 0u) << "part of a masked box is readable in the frame";
  EXPECT_EQ(black, 2u * 264u * 84u);
}

TEST(Capture, KeepsDevicePixelsAndRectanglesMatchThem) {
  LivePage p("capture.html", viewport(400, 300, 2.0));
  ASSERT_TRUE(p.ok());
  auto shot = p->capture();
  ASSERT_TRUE(shot.ok()) << failure(shot);
  ASSERT_TRUE(shot->has_value());
  const driver::RgbaImage& img = **shot;
  EXPECT_EQ(img.width, 800u);
  EXPECT_EQ(img.height, 600u);
  // The red box at CSS (10, 20), 100 × 30, covers device pixels 20..219
  // and 40..99.
  auto rgb = [&](uint32_t x, uint32_t y) {
    const uint8_t* px = img.at(x, y);
    return std::vector<int>{px[0], px[1], px[2]};
  };
  EXPECT_EQ(rgb(21, 41), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(rgb(218, 98), (std::vector<int>{255, 0, 0}));
  EXPECT_NE(rgb(222, 98), (std::vector<int>{255, 0, 0}));
  // Rectangles are measured on the same scale as the picture.
  EXPECT_EQ(p->password_rects().value_or({}), (std::vector<Rect>{{80, 160, 240, 48}}));
}

TEST(Capture, TheBrowsersPngMakesAnUnpaintedFrameWithoutDecoding) {
  LivePage p("capture.html", viewport(400, 300, 1.0));
  ASSERT_TRUE(p.ok());
  auto png = p->capture_png();
  ASSERT_TRUE(png.ok()) << failure(png);
  ASSERT_TRUE(png->has_value());
  auto pixels = evidence::decode_png(**png);
  ASSERT_TRUE(pixels.ok()) << pixels.error();
  EXPECT_EQ(pixels->width, 400u);
  EXPECT_EQ(pixels->height, 300u);
  // The browser's fast screenshot is of the layout the recorder turns into
  // a frame without decoding it, and the frame shows the same pixels.
  auto frame = evidence::unpainted_frame_png(**png);
  ASSERT_TRUE(frame);
  EXPECT_EQ(evidence::decode_png(*frame).value(), *pixels);
}

TEST(Capture, AStartedScreenshotShowsThePageAsItWasWhenStarted) {
  LivePage p("capture.html", viewport(400, 300, 1.0));
  ASSERT_TRUE(p.ok());
  auto direct = p->capture_png();
  ASSERT_TRUE(direct.ok()) << failure(direct);
  auto started = p->start_capture();
  ASSERT_TRUE(started.ok()) << failure(started);
  ASSERT_TRUE(started->has_value());
  // Reads in between are answered while the browser renders the picture.
  EXPECT_EQ(p->password_rects().value_or({}).size(), 1u);
  auto taken = (*started)->take();
  ASSERT_TRUE(taken.ok()) << failure(taken);
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ(evidence::decode_png(**taken).value(), evidence::decode_png(**direct).value());
  // Taken once.
  auto twice = (*started)->take();
  ASSERT_FALSE(twice.ok());
}

TEST(Capture, WhatTheDriverDoesAfterStartingAScreenshotIsNotInIt) {
  LivePage p("capture.html", viewport(400, 300, 1.0));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->type_text(css("#search"), "a").ok());
  auto before = p->capture_png();
  ASSERT_TRUE(before.ok()) << failure(before);
  auto started = p->start_capture();
  ASSERT_TRUE(started.ok()) << failure(started);
  ASSERT_TRUE(started->has_value());
  // Typing into the focused field right away waits for the picture.
  ASSERT_TRUE(p->type_focused("typed over the picture").ok());
  auto taken = (*started)->take();
  ASSERT_TRUE(taken.ok()) << failure(taken);
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ(evidence::decode_png(**taken).value(), evidence::decode_png(**before).value());
  auto after = p->capture_png();
  ASSERT_TRUE(after.ok()) << failure(after);
  EXPECT_NE(evidence::decode_png(**after).value(), evidence::decode_png(**before).value());
}

TEST(Fingerprint, DescribesTheElementForTheTrace) {
  LivePage p("capture.html");
  ASSERT_TRUE(p.ok());
  const std::string origin = p.url("/");
  struct Case {
    std::string css;
    std::optional<std::string> kind, name, label;
  };
  const std::vector<Case> cases = {
      {"#email", "input[email]", "mail", "Work email"},
      {"#search", "input[text]", std::nullopt, "Search the site"},
      {"#save", "div[role=button]", std::nullopt, "Save"},
      {"#plain", "span", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto fp = p->fingerprint(css(c.css));
    ASSERT_TRUE(fp.ok()) << c.css << ": " << failure(fp);
    ASSERT_TRUE(fp->has_value()) << c.css;
    EXPECT_EQ((*fp)->kind, c.kind) << c.css;
    EXPECT_EQ((*fp)->name, c.name) << c.css;
    EXPECT_EQ((*fp)->label, c.label) << c.css;
    EXPECT_EQ((*fp)->title, std::optional<std::string>("Capture page"));
    EXPECT_EQ((*fp)->app, std::optional<std::string>(origin.substr(0, origin.size() - 1)));
  }
  // Nothing to describe: no element (without waiting), or a framed target.
  EXPECT_EQ(p->fingerprint(css("#nowhere")).value_or(trace::Fingerprint{}), std::nullopt);
  EXPECT_EQ(p->fingerprint(framed("inner", "#x")).value_or(trace::Fingerprint{}), std::nullopt);
}

// A page that keeps replacing itself (a redirect chain, a form answered
// with another page): a read the navigation cuts short is asked again of
// the new document, so reading the page's text or probing for an element
// never fails for it.
TEST(PageReads, AReadCutShortByANavigationIsAskedOfTheNewPage) {
  LivePage p("flip", std::nullopt, [](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target.rfind("/flip", 0) != 0) return std::nullopt;
    return test::Reply::make(200,
                             "<!doctype html><p>Flip</p><script>"
                             "setTimeout(() => location.replace('/flip?' + Date.now()), 2)</script>",
                             {}, "text/html");
  });
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 150; ++i) {
    auto text = p->surface_text();
    ASSERT_TRUE(text.ok()) << "read " << i << ": " << failure(text);
    auto exists = p->element_exists(css("p"));
    ASSERT_TRUE(exists.ok()) << "probe " << i << ": " << failure(exists);
  }
}

// A page whose text exercises what the page's own check must judge as the
// engine does: whitespace the layout folds, hidden text, letter case, a word
// split across elements and by a soft hyphen, an icon button's name, an
// iframe, characters whose lowercase differs by engine.
constexpr std::string_view kShowsPage =
    "<!doctype html><meta charset=\"utf-8\"><title>shows</title><body>"
    "<p>Saved   note\n  first</p>"
    "<p style=\"display:none\">Hidden words</p><p><span hidden>Gone words</span>"
    "<span style=\"visibility:hidden\">Veiled words</span></p>"
    "<p>Grand <b>To</b>tal and Sub\xC2\xADtotal</p>"
    "<p>\xE2\x84\xAA" "elvin \xC4\xB0stanbul Stra\xC3\x9F" "e \xC3\x84rger \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3</p>"
    "<button aria-label=\"Close dialog\">x</button>"
    "<iframe srcdoc=\"<p>Inside the frame</p>\"></iframe>"
    "</body>";

// The engine judging the whole text itself: the check's old way.
class WholeTextOnly final : public driver::ForwardingDriver {
 public:
  explicit WholeTextOnly(driver::AppDriver& inner) : inner_(inner) {}
  driver::DriverResult<std::optional<bool>> surface_contains(std::string_view, bool) override {
    return std::optional<bool>();
  }

 protected:
  driver::AppDriver* forward_target() override { return &inner_; }
  driver::DriverError no_target_error() const override { return driver::DriverError::browser("none"); }

 private:
  driver::AppDriver& inner_;
};

TEST(PageReads, TextJudgedInThePageAnswersAsTheWholeText) {
  LivePage p("shows.html", std::nullopt, [](const test::RecordedRequest& req) {
    if (req.target != "/shows.html") return std::optional<test::Reply>();
    return std::optional<test::Reply>(test::Reply::make(200, std::string(kShowsPage), {}, "text/html"));
  });
  ASSERT_TRUE(p.ok());
  auto whole = p->surface_text();
  ASSERT_TRUE(whole.ok()) << failure(whole);

  struct Case {
    std::string needle;
    bool contains;   // text_contains over the whole text
    bool judged;     // the page answers rather than leaving it to the engine
  };
  const std::vector<Case> cases = {
      {"Saved note first", true, true},       // whitespace folded by the layout
      {"Saved   note", false, true},          // but not in the needle
      {"saved NOTE first", true, true},       // case
      {"Hidden words", false, true},          // display:none
      {"Gone words", false, true},            // hidden attribute
      {"Veiled words", false, true},          // visibility:hidden
      {"Grand Total", true, true},            // split across elements
      {"Subtotal", true, true},               // soft hyphen in the page
      {"Sub\xC2\xADtotal", true, true},       // and in the needle
      {"Close dialog", true, true},           // an icon button's name
      {"Inside the frame", false, true},      // iframes are not read
      {"kelvin", true, true},                 // U+212A lowercases to k
      {"istanbul", false, true},              // U+0130 lowercases to i and a dot
      {"\xC3\xA4rger", true, false},          // non-ASCII: exact fails, left to the engine
      {"\xC3\x84rger", true, true},           // found exactly
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true, false},  // final sigma, left to the engine
      {"strasse", false, true},
      {"a\xEF\xBF\xBD" "b", false, false},    // U+FFFD, which the exact form leaves to the engine
      {"", true, true},
      {"Saved note second", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    const std::string needle = driver::normalize_visible_text(c.needle);
    EXPECT_EQ(driver::text_contains(*whole, c.needle), c.contains);
    auto loose = p->surface_contains(needle, false);
    ASSERT_TRUE(loose.ok()) << failure(loose);
    EXPECT_EQ(loose->has_value(), c.judged);
    if (*loose) {
      EXPECT_EQ(**loose, c.contains);
    }
    // The exact form, which a negated check asks.
    const bool exact = driver::normalize_visible_text(*whole).find(needle) != std::string::npos;
    auto strict = p->surface_contains(needle, true);
    ASSERT_TRUE(strict.ok()) << failure(strict);
    if (*strict) {
      EXPECT_EQ(**strict, exact);
    }
    EXPECT_EQ(strict->has_value(), needle.find("\xEF\xBF\xBD") == std::string::npos);
  }

  // The text check answers as it did when it read the whole text each poll,
  // failure texts (which quote the page) included.
  WholeTextOnly old_way(p.d());
  trace::SecretSet secrets;
  const std::vector<std::string> expects = {
      R"({"scope":"surface","value_contains":"saved note FIRST"})",
      R"({"scope":"surface","value_contains":"Saved note second"})",
      R"({"scope":"surface","value_contains":"\u00c4rger"})",
      R"({"scope":"surface","value_contains":"\u00e4rger"})",
      R"({"scope":"surface","value_not_contains":"Hidden words"})",
      R"({"scope":"surface","value_not_contains":"Grand Total"})",
      R"({"scope":"surface","value_not_contains":"grand total"})",
  };
  for (const auto& text : expects) {
    SCOPED_TRACE(text);
    auto expect = json::parse(text);
    ASSERT_TRUE(expect.ok());
    auto now = replay::check_text_expectation(*expect, replay::polling::deadline_after(100), p.d(), secrets);
    auto then = replay::check_text_expectation(*expect, replay::polling::deadline_after(100), old_way, secrets);
    ASSERT_TRUE(now.ok() && then.ok());
    EXPECT_EQ(now->failure, then->failure);
  }
  auto never = replay::check_text_expectation(
      *json::parse(R"({"scope":"surface","value_contains":"Saved note second"})"),
      replay::polling::deadline_after(100), p.d(), secrets);
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(never->failure, "expected text 'Saved note second', got '" + *whole + "'");
}

TEST(PageReads, WithoutAPageEachReadFails) {
  auto d = testing::new_driver();
  ASSERT_TRUE(d);
  const std::string no_page = "browser driver failed: no page open: call launch first";
  EXPECT_EQ(failure(d->page_title()), no_page);
  EXPECT_EQ(failure(d->current_url()), no_page);
  EXPECT_EQ(failure(d->surface_text()), no_page);
  EXPECT_EQ(failure(d->today()), no_page);
  EXPECT_EQ(failure(d->probe_cookie("sid")), no_page);
  EXPECT_EQ(failure(d->password_rects()), no_page);
  EXPECT_EQ(failure(d->capture()), no_page);
}

}  // namespace
}  // namespace vs::web
