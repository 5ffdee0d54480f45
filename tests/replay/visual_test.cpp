// Screenshot checks during replay: a capture against a baseline picture on
// disk, with masks, redaction regions and a threshold, and the actual and
// diff pictures a mismatch leaves in the run directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "replay/steps.h"
#include "step_fixture.h"
#include "support/temp_dir.h"

namespace vs::replay {
namespace {

using driver::DriverError;
using driver::Rect;
using driver::RgbaImage;
using test_support::read_png_rgba;
using test_support::write_png_rgba;
using testing::Scripted;

// Gives each test its own folder with a place for baselines and a run directory. gtest builds a
// new fixture object per test, so pictures and redaction rules do not carry over from one test to
// the next.
class VisualCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.baselines = Path(root_ + "/checkout.baselines");
    paths_.run_dir = Path(root_ + "/run");
    // The run directory is deliberately not created here. Whether its `visual` folder exists later
    // tells a test if the check stored any pictures.
    std::filesystem::create_directories(paths_.baselines.str());
  }

  // Stores a baseline under a name given without its suffix. An ASSERT in a helper leaves just the
  // helper, so after a failed write the test body goes on and is already marked as failed.
  void baseline(const std::string& name, const RgbaImage& image) {
    ASSERT_TRUE(write_png_rgba(paths_.baselines.str() + "/" + name + ".png", image).ok());
  }
  std::string visual_file(const std::string& name) const { return paths_.run_dir.str() + "/visual/" + name; }
  bool exists(const std::string& file) const { return std::filesystem::exists(file); }

  // Calls check_visual with the fixture's paths. An error means that the driver failed, an empty
  // optional means that the pictures match, and a text says why they do not. The threshold is a
  // fraction, so 0.01 allows 1 %, and leaving it out allows no differing pixel.
  Result<std::optional<std::string>, ReplayError> run(Scripted& t, const std::string& name,
                                                      std::optional<double> threshold = std::nullopt,
                                                      const std::vector<std::string>& masks = {}) {
    return check_visual(t.driver, name, threshold, masks, paths_);
  }

  test::TempDir tmp_;
  // Members are initialised in the order of declaration, so `tmp_` has to stay above this line.
  std::string root_ = tmp_.path();
  VisualPaths paths_;
};

// Makes a light grey picture whose first `dots` pixels, counted row by row, have a changed red
// value. At a width of 100, index 100 lands on x 0, y 1. `dots` must not exceed w times h, or the
// row would lie below the picture.
RgbaImage with_dots(uint32_t w, uint32_t h, uint64_t dots) {
  RgbaImage image(w, h, 240, 240, 240);
  for (uint64_t i = 0; i < dots; ++i) {
    uint8_t* p = image.at(static_cast<uint32_t>(i % w), static_cast<uint32_t>(i / w));
    // Changing one channel is enough for the pixel to count as different.
    p[0] = 10;
  }
  return image;
}

TEST_F(VisualCheck, EqualPicturePasses) {
  baseline("home", RgbaImage(40, 30, 1, 2, 3));
  Scripted t;
  t.script->screenshots.push_back(RgbaImage(40, 30, 1, 2, 3));
  // A name with the `.png` suffix and one without it refer to the same baseline file.
  for (const char* name : {"home", "home.png"}) {
    auto r = run(t, name);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->has_value()) << name;
  }
  // A match stores nothing, so even the folder for pictures must be missing.
  EXPECT_FALSE(exists(paths_.run_dir.str() + "/visual"));
}

TEST_F(VisualCheck, MismatchLeavesActualAndDiffPictures) {
  // 500 x 500 with one differing pixel: 0.0004 %, shown with three decimals.
  baseline("home", RgbaImage(500, 500, 240, 240, 240));
  for (const char* name : {"home", "home.png"}) {
    Scripted t;
    t.script->screenshots.push_back(with_dots(500, 500, 1));
    auto r = run(t, name);
    ASSERT_TRUE(r.ok());
    // One pixel of 250000 is rounded to 0.000 for display, but the decision is made on the
    // unrounded share. That is why the text can show the same figure on both sides and still
    // report a mismatch.
    EXPECT_EQ(r->value_or(""),
              "visual diff 0.000% exceeds allowed 0.000% for baseline 'home' (see visual/home.diff.png)");
    auto actual = read_png_rgba(visual_file("home.actual.png"));
    ASSERT_TRUE(actual.ok());
    // PNG is lossless and no redaction rule is set, so the stored picture must equal the capture
    // exactly.
    EXPECT_EQ(*actual, with_dots(500, 500, 1));
    auto diff = read_png_rgba(visual_file("home.diff.png"));
    ASSERT_TRUE(diff.ok());
    const uint8_t* changed = diff->at(0, 0);
    // A changed pixel is painted in a fixed opaque red in the diff picture, whatever its colour
    // was.
    EXPECT_EQ((std::vector<uint8_t>(changed, changed + 4)), (std::vector<uint8_t>{220, 30, 30, 255}));
    const uint8_t* same = diff->at(1, 0);
    // An unchanged pixel is shown faded: 240 becomes 128 + 80 = 208.
    EXPECT_EQ(same[0], 128 + 240 / 3);
    // Without this, the second round could pass on the pictures that the first round left behind.
    std::filesystem::remove_all(paths_.run_dir.str());
  }
}

TEST_F(VisualCheck, ThresholdIsInclusive) {
  // 100 x 100 pixels, 1 % allowed: 100 differing pixels pass, 101 fail.
  baseline("grid", RgbaImage(100, 100, 240, 240, 240));
  Scripted t;
  t.script->screenshots.push_back(with_dots(100, 100, 100));
  // 100 of 10000 pixels is exactly 0.01, and a share equal to the threshold is still accepted.
  auto ok = run(t, "grid", 0.01);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->has_value());

  // The first picture is removed so that the next run sees the one with 101 dots.
  t.script->screenshots.clear();
  t.script->screenshots.push_back(with_dots(100, 100, 101));
  auto over = run(t, "grid", 0.01);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->value_or(""), "visual diff 1.010% exceeds allowed 1.000% for baseline 'grid' (see visual/grid.diff.png)");
}

// Pictures of different size cannot be compared pixel by pixel, so the check stops with a text
// that gives the size of the capture first and that of the baseline second. No actual or diff
// picture is written.
TEST_F(VisualCheck, SizeChangeLeavesNoPictures) {
  baseline("home", RgbaImage(128, 80));
  Scripted t;
  t.script->screenshots.push_back(RgbaImage(128, 72));
  auto r = run(t, "home");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""),
            "screenshot is 128x72 but baseline 'home' is 128x80 — viewport changed? re-record to refresh the baseline");
  EXPECT_FALSE(exists(paths_.run_dir.str() + "/visual"));
}

// A baseline that cannot be read is a failed check and not a run error.
TEST_F(VisualCheck, MissingBaseline) {
  Scripted t;
  t.script->screenshots.push_back(RgbaImage(4, 4));
  auto r = run(t, "nothing");
  ASSERT_TRUE(r.ok());
  const std::string text = r->value_or("");
  // Searching with rfind from position 0 tests for a prefix. The reason between the parentheses is
  // left out of the comparison, and the next line checks the text after it.
  EXPECT_EQ(text.rfind("no usable baseline at " + paths_.baselines.str() + "/nothing.png (", 0), 0u) << text;
  EXPECT_NE(text.find(") — record the flow to mint it"), std::string::npos) << text;
}

TEST_F(VisualCheck, BaselineNamesArePlainFileNames) {
  // A name that would reach outside the baselines folder is refused (and
  // no picture is written under it).
  Scripted t;
  // A capture is available, so the refusal must come from the name alone.
  t.script->screenshots.push_back(RgbaImage(4, 4));
  auto r = run(t, "../escape.png");
  ASSERT_TRUE(r.ok());
  // The name is quoted without `.png`, which shows that the suffix is taken off before the name is
  // judged.
  EXPECT_EQ(r->value_or(""), "baseline name '../escape' is not a plain file name (no '/', '\\', NUL, '.' or '..')");
  EXPECT_FALSE(exists(paths_.run_dir.str() + "/visual"));
}

TEST_F(VisualCheck, MaskedClockPassesWithoutThreshold) {
  RgbaImage base(60, 40, 250, 250, 250);
  // This black block is 20 by 10 pixels, the same area as the clock's box below. In the capture
  // the area is light, so without the mask 200 of 2400 pixels would differ.
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x) base.at(x, y)[0] = base.at(x, y)[1] = base.at(x, y)[2] = 0;
  baseline("dash", base);
  RgbaImage live(60, 40, 250, 250, 250);
  live.at(5, 5)[0] = 99;  // the clock ticked
  Scripted t;
  t.script->screenshots.push_back(live);
  t.add_css("#clock", {.rects = {Rect{0, 0, 20, 10}}});
  // The blanks around the selector are ignored. No threshold is given, so a single pixel outside
  // the mask would be enough to fail.
  auto r = run(t, "dash", std::nullopt, {"css: #clock "});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value()) << r->value_or("");
}

TEST_F(VisualCheck, MaskWithoutElementFailsBeforeTheBaselineIsRead) {
  Scripted t;
  t.script->screenshots.push_back(RgbaImage(4, 4));
  // The first mask resolves, which shows that one good mask does not make up for a bad one.
  t.add_css("#clock", {.rects = {Rect{0, 0, 1, 1}}});
  t.script->add(driver::UiaSelector::by_id("banner"));  // on the page, but with no box
  // There is no baseline of this name. If it were read first, the text would complain about the
  // baseline instead of the mask.
  auto r = run(t, "never-minted", std::nullopt, {"css:#clock", "id:banner"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "assert_screenshot mask 'id:banner' does not resolve to an element");
}

// With no scripted screenshot the driver has no frame to offer. That is reported as a failed
// check, in contrast to a capture that breaks, which the next test covers.
TEST_F(VisualCheck, DriverWithoutCapture) {
  Scripted t;
  auto r = run(t, "home");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "assert_screenshot needs a driver that can capture frames");
}

TEST_F(VisualCheck, DriverErrorsAreRunErrors) {
  Scripted t;
  // The fault is queued for the next capture call and has to come back as an error with the
  // driver's own text.
  t.script->fail_next("capture", DriverError::capture("screenshot timed out"));
  auto r = run(t, "home");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "driver error: capture failed: screenshot timed out");

  t.script->screenshots.push_back(RgbaImage(4, 4));
  // This time the capture works and reading the box of the mask fails. A mask without a box would
  // be a failed check, but a fault while asking for it is a run error.
  t.script->fail_next("element_rect", DriverError::transport_fault("gone"));
  t.add_css("#clock");
  auto masked = run(t, "home", std::nullopt, {"css:#clock"});
  ASSERT_FALSE(masked.ok());
  EXPECT_EQ(masked.error().text(), "driver error: driver transport fault: gone");
}

TEST_F(VisualCheck, RedactedRegionsNeverShowInTheStoredPictures) {
  // The card number was painted black when the baseline was minted; the
  // check paints it on the capture too, so only the price differs, and
  // neither picture it leaves shows the card number.
  RgbaImage base(30, 20, 200, 200, 200);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 10; ++x) base.at(x, y)[0] = base.at(x, y)[1] = base.at(x, y)[2] = 0;
  baseline("pay", base);
  RgbaImage live(30, 20, 200, 200, 200);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 10; ++x) live.at(x, y)[0] = 77;  // the card number
  // The point (20, 15) lies outside the card's box of 10 by 5 pixels, so redaction must not hide
  // this change.
  live.at(20, 15)[1] = 0;                                        // the price changed
  Scripted t;
  t.script->screenshots.push_back(live);
  t.add_css("#card", {.rects = {Rect{0, 0, 10, 5}}});
  paths_.redaction.push_back(evidence::RedactionRule{evidence::RedactTarget::css("#card")});
  auto r = run(t, "pay");
  ASSERT_TRUE(r.ok());
  // One pixel of 600 is 0.167 %. If the card area were compared as captured, its 50 pixels would
  // count too, giving 51 of 600 or 8.5 %.
  EXPECT_EQ(r->value_or(""), "visual diff 0.167% exceeds allowed 0.000% for baseline 'pay' (see visual/pay.diff.png)");
  for (const char* file : {"pay.actual.png", "pay.diff.png"}) {
    auto picture = read_png_rgba(visual_file(file));
    ASSERT_TRUE(picture.ok()) << file;
    // The point (3, 2) lies inside the card's box. In the diff picture an unchanged black pixel
    // would be faded to 128, so the 0 expected here means that the box is painted black there as
    // well.
    EXPECT_EQ(picture->at(3, 2)[0], 0) << file;
  }
}

}  // namespace
}  // namespace vs::replay
