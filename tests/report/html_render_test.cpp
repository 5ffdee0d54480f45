// The HTML run report as a browser shows it: the page written by
// write_into, with real frame PNGs and a real GIF in the recording folder,
// is opened in headless Chromium through the web driver, and its picture,
// taken once every image on it has loaded and been decoded, is checked for
// the verdict and badge colours, the whole-run GIF and the frame strips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "evidence/gif.h"
#include "evidence/recording.h"
#include "report/report.h"
#include "report_fixtures.h"
#include "support/scripted_driver.h"
#include "support/temp_dir.h"
#include "web/web_driver.h"

namespace vs::report {
namespace {

using driver::RgbaImage;
using vs::test::TempDir;
using testing::no_secrets;
using testing::trace_step;

struct Colour {
  uint8_t r, g, b;
};

// The badge and verdict colours of the page, and the frames' own colours,
// which appear nowhere else on it.
constexpr Colour kPassGreen{0x1a, 0x7f, 0x37};
constexpr Colour kFailRed{0xcf, 0x22, 0x2e};
constexpr Colour kSkipGrey{0x6e, 0x77, 0x81};
constexpr Colour kErrorAmber{0x9a, 0x67, 0x00};
constexpr Colour kFirstFrameBlue{0x20, 0x60, 0xff};
constexpr Colour kSecondFrameMagenta{0xe0, 0x10, 0xd0};

// The page is opened in a window of this size, tall enough for the whole
// report with its steps opened.
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1400;

// A local page loads in well under a second; the limit only ends a load
// that never completes, far beyond what a loaded machine takes.
constexpr std::chrono::seconds kLoadLimit{60};

// Settles once every image the page shows (not those inside a closed
// step, which load only when it opens) has loaded and been decoded: a
// picture taken before would show an empty box. Answers how many it
// shows, or the address of the first that failed.
constexpr std::string_view kImagesDecoded =
    "(shown => Promise.all(shown.map(i => i.decode().then(() => '', () => i.src)))"
    ".then(failed => failed.find(f => f) || String(shown.length)))"
    "([...document.images].filter(i => i.checkVisibility()))";

bool near(const uint8_t* p, Colour c, int tolerance) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance &&
         std::abs(p[2] - c.b) <= tolerance;
}

// How many pixels of the picture are within `tolerance` of the colour.
size_t count_near(const RgbaImage& img, Colour c, int tolerance = 4) {
  size_t n = 0;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) n += near(img.at(x, y), c, tolerance);
  return n;
}

size_t distinct_colours(const RgbaImage& img) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4)
    seen.insert(uint32_t{img.pixels[i]} << 16 | uint32_t{img.pixels[i + 1]} << 8 |
                img.pixels[i + 2]);
  return seen.size();
}

RgbaImage frame(Colour c) { return RgbaImage(480, 270, c.r, c.g, c.b); }

class HtmlRender : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // A failed, degraded run of four steps, one of each status, recorded
  // with two frames; the GIF is made from the first frame only, so the
  // second frame's colour can only come from a frame strip.
  RunReport write_run() {
    const std::string rec_dir = dir_ / "run/recording";
    EXPECT_TRUE(create_dir_all(rec_dir).ok());
    evidence::Recording rec;
    rec.frames = {{10, "frame-00000010-aaaaaaaaaaaaaaaa.png"},
                  {900, "frame-00000900-bbbbbbbbbbbbbbbb.png"}};
    EXPECT_TRUE(
        test_support::write_png_rgba(rec_dir + "/" + rec.frames[0].file, frame(kFirstFrameBlue))
            .ok());
    EXPECT_TRUE(test_support::write_png_rgba(rec_dir + "/" + rec.frames[1].file,
                                             frame(kSecondFrameMagenta))
                    .ok());
    auto gif = evidence::write_recording_gif(Path(rec_dir), {rec.frames[0]},
                                             Path(rec_dir + "/recording.gif"));
    EXPECT_TRUE(gif.ok()) << (gif.ok() ? "" : gif.error());
    rec.gif = "recording.gif";
    rec.steps = {{"s0001", 0, 500, std::nullopt}, {"s0002", 600, 1000, "redaction"}};

    RunReport r;
    r.name = "invoice <approval> & 'checkout'";
    r.trace_id = "3f2a9c1e";
    r.passed = false;
    r.degraded = true;
    r.steps.push_back(StepResult::passed(trace_step("s0001", "open the invoice list"), 0, 500));
    StepResult failed = StepResult::failed(trace_step("s0002", "approve \"INV-7\""), 600, 400,
                                           "expected text \"Approved\" but saw <b>Pending</b>", no_secrets());
    failed.selector_tier = "text_anchor";
    failed.degraded = true;
    r.steps.push_back(failed);
    r.steps.push_back(StepResult::skipped(trace_step("s0003", "log out")));
    r.steps.push_back(StepResult::skipped_with_reason("s0004", "close", "guard did not hold", no_secrets()));
    r.steps.back().status = StepStatus::Errored;
    r.duration_ms = 1000;
    r.recording = rec;
    auto written = r.write_into(Path(dir_ / "run"), no_secrets());
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
    return r;
  }

  // Opens `page` in Chromium, waits for its images and takes its picture,
  // kept under `name` when VS_KEEP_SCREENSHOTS names a folder (for a look).
  // `images` is how many images it shows.
  RgbaImage shoot(const std::string& page, const std::string& name, size_t images) {
    if (!driver_) {
      auto created = web::WebAppDriver::create();
      EXPECT_TRUE(created.ok()) << created.error().text();
      if (!created.ok()) return RgbaImage();
      driver_ = std::move(created).value();
    }
    driver::WebBrowserConfig window;
    window.viewport = driver::WebViewport{.width = kWidth, .height = kHeight};
    EXPECT_TRUE(driver_->stage_browser(window).ok());
    auto launched = driver_->launch("file://" + page, "", kLoadLimit);
    EXPECT_TRUE(launched.ok()) << launched.error().text();
    if (!launched.ok()) return RgbaImage();
    vs::cdp::EvalOptions awaited;
    awaited.await_promise = true;
    auto decoded = driver_->tab().value().evaluate(kImagesDecoded, awaited);
    EXPECT_TRUE(decoded.ok() && decoded->value && decoded->value->is_string())
        << (decoded.ok() ? "no answer" : decoded.error().message);
    if (decoded.ok() && decoded->value && decoded->value->is_string()) {
      EXPECT_EQ(decoded->value->as_string(), std::to_string(images)) << "the images of " << page;
    }
    auto img = driver_->capture();
    EXPECT_TRUE(img.ok() && img->has_value()) << (img.ok() ? "no picture" : img.error().text());
    if (!img.ok() || !img->has_value()) return RgbaImage();
    if (auto keep = env_get("VS_KEEP_SCREENSHOTS"); keep && !keep->empty())
      (void)test_support::write_png_rgba(*keep + "/" + name, **img);
    return std::move(**img);
  }

  TempDir dir_;
  std::unique_ptr<web::WebAppDriver> driver_;
};

TEST_F(HtmlRender, BrowserShowsVerdictBadgesGifAndFrameStrips) {
  write_run();
  const std::string page = dir_ / "run/report.html";
  auto html = read_file(page);
  ASSERT_TRUE(html.ok());

  // As written: the step details are collapsed, the GIF shows the first
  // frame, and the second frame appears nowhere.
  const RgbaImage closed = shoot(page, "closed.png", 1);
  ASSERT_EQ(closed.width, kWidth);
  ASSERT_EQ(closed.height, kHeight);
  EXPECT_GT(distinct_colours(closed), 20u);
  EXPECT_GT(count_near(closed, kFailRed), 500u) << "verdict and FAIL badge";
  EXPECT_GT(count_near(closed, kPassGreen), 100u) << "PASS badge";
  EXPECT_GT(count_near(closed, kSkipGrey), 100u) << "SKIP badge";
  EXPECT_GT(count_near(closed, kErrorAmber), 500u) << "DEGRADED and ERROR badges";
  EXPECT_GT(count_near(closed, kFirstFrameBlue, 12), 400u * 200u) << "whole-run GIF";
  EXPECT_EQ(count_near(closed, kSecondFrameMagenta, 12), 0u);

  // With every step opened the frame strips show: the second frame now
  // appears, and the first one twice (GIF and strip).
  std::string opened = *html;
  for (size_t at = opened.find("<details>"); at != std::string::npos;
       at = opened.find("<details>", at))
    opened.replace(at, 9, "<details open>");
  const std::string opened_page = dir_ / "run/opened.html";
  ASSERT_TRUE(atomic_write(opened_page, opened).ok());
  const RgbaImage open = shoot(opened_page, "opened.png", 3);
  EXPECT_GT(count_near(open, kSecondFrameMagenta, 12), 300u * 150u) << "frame strip of s0002";
  EXPECT_GT(count_near(open, kFirstFrameBlue, 12),
            count_near(closed, kFirstFrameBlue, 12) + 300u * 150u)
      << "frame strip of s0001";
}

}  // namespace
}  // namespace vs::report
