// Visual baselines: the folder beside the trace, names, PNG files, masks,
// the diff picture, minting and the replay's check with its texts.
#include "evidence/baselines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "evidence/image.h"
#include "support/scripted_driver.h"
#include "support/temp_dir.h"

namespace vs::evidence {
namespace {

using driver::Rect;
using driver::RgbaImage;
using driver::UiaSelector;
using test_support::Script;
using test_support::ScriptedDriver;
using vs::test::TempDir;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// A picture whose every pixel differs from its neighbours, so that any
// stored copy of a region can be recognised.
RgbaImage busy(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      // Red grows by 3 per column and green by 5 per row. At the 40 × 30 size used most, neither
      // wraps: red stays within 40 to 157 and green within 60 to 205, so no pixel is black unless
      // something painted it.
      p[0] = static_cast<uint8_t>(40 + x * 3);
      p[1] = static_cast<uint8_t>(60 + y * 5);
      // Blue does wrap through the cast to a byte: the last pixel of a 40 × 30 picture gives 273 +
      // 319 = 592, stored as 80.
      p[2] = static_cast<uint8_t>(7 * x + 11 * y);
      p[3] = 255;
    }
  return img;
}

// True when every pixel of the region is opaque black.
bool black(const RgbaImage& img, Rect r) {
  // The far edges are exclusive, and the region must lie inside the picture because nothing here
  // clips it.
  for (uint32_t y = r.y; y < r.y + r.height; ++y)
    for (uint32_t x = r.x; x < r.x + r.width; ++x) {
      const uint8_t* p = img.at(x, y);
      // Alpha has to be 255, so a region that was merely cleared to transparent does not pass as
      // painted.
      if (p[0] || p[1] || p[2] || p[3] != 255) return false;
    }
  return true;
}

// The ending ".trace.jsonl" is removed as a whole; otherwise only the last extension goes, so
// run.old.json keeps "run.old". A path without a file name, such as "flows/.." or "/", falls back
// to the stem "trace". A file called just ".trace.jsonl" leaves an empty stem.
TEST(BaselinesDir, BesideTheTraceNamedByItsStem) {
  struct Case {
    std::string trace, dir;
  };
  for (const Case& c : {
           Case{"flows/checkout.trace.jsonl", "flows/checkout.baselines"},
           Case{"checkout.trace.jsonl", "checkout.baselines"},
           Case{"flows/run.old.json", "flows/run.old.baselines"},
           Case{"flows/notes", "flows/notes.baselines"},
           Case{"flows/..", "flows/trace.baselines"},
           Case{"/", "./trace.baselines"},
           Case{".trace.jsonl", ".baselines"},
           Case{"x.jsonl", "x.baselines"},
       }) {
    EXPECT_EQ(baselines_dir(Path(c.trace)).str(), c.dir) << c.trace;
  }
}

TEST(BaselineNames, PlainFileNamesOnly) {
  for (std::string_view ok : {"home", "home.page", ".hidden", "a b", "ÉTÉ"}) {
    EXPECT_TRUE(check_baseline_name(ok).ok()) << ok;
  }
  // The list type is spelled out because literals and a string_view do not deduce to one type. The
  // explicit length 3 keeps the NUL inside the name; without it the view would end after "a" and
  // be a valid name.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "../home", "a/b", "/etc/passwd", "a\\b", std::string_view("a\0b", 3)}) {
    auto r = check_baseline_name(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().starts_with("baseline name '")) << r.error();
    EXPECT_TRUE(r.error().ends_with("' is not a plain file name (no '/', '\\', NUL, '.' or '..')")) << r.error();
  }
  // Only a lowercase ".png" at the end is removed. For ".png" alone that leaves an empty name,
  // which check_baseline_name refuses.
  EXPECT_EQ(baseline_name("home"), "home");
  EXPECT_EQ(baseline_name("home.png"), "home");
  EXPECT_EQ(baseline_name("home.PNG"), "home.PNG");
  EXPECT_EQ(baseline_name(".png"), "");
  EXPECT_EQ(baseline_name("png"), "png");
}

// A prefix counts only at the very start and in lowercase. What follows it is trimmed, U+00A0
// included, whereas text without a prefix is used untrimmed as a name: " css:#x" keeps its leading
// space.
TEST(MaskSelector, PrefixesPickTheField) {
  EXPECT_EQ(mask_selector("css: #clock "), UiaSelector::by_css("#clock"));
  EXPECT_EQ(mask_selector("id:avatar"), UiaSelector::by_id("avatar"));
  EXPECT_EQ(mask_selector("id:\u00a0avatar\t"), UiaSelector::by_id("avatar"));
  EXPECT_EQ(mask_selector("Clock"), UiaSelector::by_name("Clock"));
  EXPECT_EQ(mask_selector(" css:#x"), UiaSelector::by_name(" css:#x"));
  EXPECT_EQ(mask_selector("CSS:#x"), UiaSelector::by_name("CSS:#x"));
}

TEST(DiffImage, FadesEqualPixelsAndMarksChangedOnesRed) {
  RgbaImage base(3, 1, 255, 255, 255, 255);
  // The three pixels are now white, black and white, which gives both ends of the faded range and
  // leaves the last one to be changed.
  base.at(1, 0)[0] = base.at(1, 0)[1] = base.at(1, 0)[2] = 0;
  RgbaImage actual = base;
  actual.at(2, 0)[3] = 254;  // alpha only
  const RgbaImage diff = diff_image(base, actual);
  // Equal pixels fade to a grey between 128, from black, and 213, from white. The marker's red
  // value of 220 lies above that range, so a faded pixel cannot pass for a changed one.
  EXPECT_EQ(diff.pixels, (std::vector<uint8_t>{213, 213, 213, 255, 128, 128, 128, 255, 220, 30, 30, 255}));
  EXPECT_EQ(count_differing(base, actual), 1u);
  // A picture compared with its own copy must yield no marker at all; the loop steps by 4 because
  // each pixel takes four bytes.
  const RgbaImage same = diff_image(busy(9, 9), busy(9, 9));
  for (size_t i = 0; i < same.pixels.size(); i += 4) {
    EXPECT_FALSE(same.pixels[i] == 220 && same.pixels[i + 1] == 30 && same.pixels[i + 2] == 30);
    EXPECT_GE(same.pixels[i], 128);
    EXPECT_LE(same.pixels[i], 213);
  }
}

TEST(BaselineFiles, SaveCreatesTheFolderAndLoadReadsItBack) {
  TempDir tmp;
  const Path folder(tmp.file("deep/er/flow.baselines"));
  const RgbaImage img = busy(12, 7);
  auto saved = save_baseline(folder, "home", img);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->str(), tmp.file("deep/er/flow.baselines/home.png"));
  EXPECT_EQ(load_baseline(folder, "home").value(), img);
  // Saving again replaces the picture.
  ASSERT_TRUE(save_baseline(folder, "home", busy(3, 3)).ok());
  EXPECT_EQ(load_baseline(folder, "home").value(), busy(3, 3));
  // One entry remains after two saves, so the second replaced the first and left no temporary file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.str()), {}), 1);
}

TEST(BaselineFiles, LoadFailuresNameTheFileAndTheCause) {
  TempDir tmp;
  const Path folder(tmp.path());
  auto missing = load_baseline(folder, "home");
  EXPECT_EQ(missing.error(), "no usable baseline at " + tmp.file("home.png") +
                                 " (No such file or directory (os error 2)) — record the flow to mint it");
  // This file exists but does not decode. The wording of the cause is left open, so only the start
  // and end of the message are compared.
  ASSERT_TRUE(atomic_write(tmp.file("broken.png"), "not a picture").ok());
  auto broken = load_baseline(folder, "broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("no usable baseline at " + tmp.file("broken.png") + " (")) << broken.error();
  EXPECT_TRUE(broken.error().ends_with(") — record the flow to mint it")) << broken.error();
  // A name that would leave the folder is refused before any file is read.
  ASSERT_TRUE(save_png(Path(tmp.file("secret.png")), busy(2, 2)).ok());
  EXPECT_FALSE(load_baseline(Path(tmp.file("sub")), "../secret").ok());
  EXPECT_FALSE(save_baseline(folder, "../escape", busy(2, 2)).ok());
  // The refusal must come before the write, so nothing may appear beside the temporary folder.
  EXPECT_FALSE(exists(tmp.path() + "/../escape.png"));
}

TEST(BaselineFiles, WriteFailuresNameTheFolderOrTheFile) {
  TempDir tmp;
  // A plain file standing where a folder is needed makes creating the folder fail for any user,
  // root included.
  ASSERT_TRUE(atomic_write(tmp.file("plain"), "x").ok());
  auto under_file = save_baseline(Path(tmp.file("plain/flow.baselines")), "home", busy(2, 2));
  EXPECT_EQ(under_file.error(), "creating " + tmp.file("plain/flow.baselines") + ": Not a directory (os error 20)");
  auto png = save_png(Path(tmp.file("plain/visual/a.png")), busy(2, 2));
  EXPECT_EQ(png.error(), "creating " + tmp.file("plain/visual") + ": Not a directory (os error 20)");
  // PNG has no form for a picture of zero size, so the write fails, and it must not leave an empty
  // file under the final name.
  auto empty = save_png(Path(tmp.file("empty.png")), RgbaImage());
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("writing " + tmp.file("empty.png") + ": ")) << empty.error();
  EXPECT_FALSE(exists(tmp.file("empty.png")));
  // Root is not held back by permission bits, so the write would succeed there and the check would
  // fail.
  if (::geteuid() != 0) {
    // Mode 0555 lets the folder be listed and entered but not written to, so the error names the
    // file and not the folder.
    ASSERT_EQ(::mkdir(tmp.file("locked").c_str(), 0555), 0);
    auto locked = save_png(Path(tmp.file("locked/a.png")), busy(2, 2));
    EXPECT_TRUE(locked.error().starts_with("writing " + tmp.file("locked/a.png") + ": Permission denied")) << locked.error();
  }
}

// A screen with a clock, an avatar and a card number, 40 × 30 pixels.
struct Visual : ::testing::Test {
  // Members are initialised in the order written: tmp has to precede paths, and script has to
  // precede the driver built from it.
  TempDir tmp;
  // Shared with the driver, so a test can change the screen or queue a failure after the driver
  // exists.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver d{script};
  // The baseline folder comes first and the run directory second; pictures of a mismatch go to
  // "visual" under the latter.
  VisualPaths paths{Path(tmp.file("flow.baselines")), Path(tmp.file("run"))};
  const Rect clock{30, 0, 10, 5};
  const Rect avatar{0, 0, 6, 6};
  const Rect card{5, 20, 20, 4};
  // No mask or rule names this field: the driver reports password boxes itself, and they are
  // painted over in every capture. Its 20 × 4 = 80 pixels matter for the percentage in a later
  // test.
  const Rect password{5, 10, 20, 4};
  std::vector<RedactionRule> rules{{RedactTarget::css("#card")}};

  void SetUp() override {
    script->screenshots.push_back(busy(40, 30));
    script->add(UiaSelector::by_css("#clock")).rects.push_back(clock);
    script->add(UiaSelector::by_id("avatar")).rects.push_back(avatar);
    script->add(UiaSelector::by_css("#card")).rects.push_back(card);
    script->add(UiaSelector::by_name("Nowhere"));  // on the page, but without a box
    script->password_rects = {password};
  }

  // The old picture is cleared first so that the new one is the only one left. A single picture
  // serves repeated captures, which lets a test call check several times after one show.
  void show(RgbaImage img) {
    script->screenshots.clear();
    script->screenshots.push_back(std::move(img));
  }

  // The outer result carries driver errors. The inner optional carries the text of a failed check,
  // and nullopt there means the screen passed.
  Result<std::optional<std::string>, driver::DriverError> check(std::string_view baseline,
                                                                std::optional<double> threshold = std::nullopt) {
    // The threshold is a fraction and not a percentage: 0.005 allows 0.5% of the pixels to differ.
    return check_visual(d, baseline, threshold, {"css:#clock", "id:avatar"}, rules, paths);
  }

  RgbaImage stored(const std::string& file) {
    auto img = read_image_file(Path(file));
    // A fatal assertion can only be used in a function returning void, so this one records the
    // failure and returns an empty picture.
    EXPECT_TRUE(img.ok()) << file << ": " << (img.ok() ? "" : img.error());
    return img.ok() ? *img : RgbaImage();
  }
};

TEST_F(Visual, MintedBaselineHasMasksAndRedactionPainted) {
  auto minted = mint_baseline(d, paths.baselines, "home", {"css:#clock", "id:avatar"}, rules);
  ASSERT_TRUE(minted.ok()) << minted.error().text();
  EXPECT_EQ(minted->str(), tmp.file("flow.baselines/home.png"));
  const RgbaImage img = stored(minted->str());
  for (Rect r : {clock, avatar, card, password}) EXPECT_TRUE(black(img, r));
  // This region touches none of the four boxes, which shows that the painting is confined to them.
  EXPECT_FALSE(black(img, Rect{10, 5, 5, 3}));
}

TEST_F(Visual, MintingStopsWithTheRecordersTexts) {
  script->screenshots.clear();
  EXPECT_EQ(mint_baseline(d, paths.baselines, "home", {}, {}).error().text(),
            "assert_screenshot needs a driver that can capture frames");
  show(busy(40, 30));
  // The unresolved mask stands between two good ones: a single miss stops the minting, and the
  // text names that mask.
  auto miss = mint_baseline(d, paths.baselines, "home", {"css:#clock", "Nowhere", "id:avatar"}, {});
  EXPECT_EQ(miss.error().text(), "assert_screenshot mask 'Nowhere' does not resolve to an element");
  // A mask that finds nothing is a failed step and not a fault of the driver, and callers can tell
  // the two apart.
  EXPECT_FALSE(miss.error().is_driver_error());
  script->fail_next("capture", driver::DriverError::capture("screenshot timed out"));
  auto failed = mint_baseline(d, paths.baselines, "home", {}, {});
  EXPECT_TRUE(failed.error().is_driver_error());
  EXPECT_EQ(failed.error().text(), "capture failed: screenshot timed out");
  // A redaction lookup that fails stores nothing rather than an unmasked picture.
  script->fail_next("element_rect", driver::DriverError::transport_fault("late"));
  EXPECT_TRUE(mint_baseline(d, paths.baselines, "home", {}, rules).error().is_driver_error());
  EXPECT_EQ(mint_baseline(d, paths.baselines, "a/b", {}, {}).error().text(),
            "baseline name 'a/b' is not a plain file name (no '/', '\\', NUL, '.' or '..')");
  // None of the attempts above may have created the folder, including those that failed only after
  // a picture was captured.
  EXPECT_FALSE(exists(paths.baselines.str()));
}

TEST_F(Visual, SameScreenPassesWithAndWithoutPngSuffix) {
  ASSERT_TRUE(mint_baseline(d, paths.baselines, "home", {"css:#clock", "id:avatar"}, rules).ok());
  // The clock and the card change: both are painted over before comparing.
  RgbaImage later = busy(40, 30);
  // New colors inside a masked box and a redacted one must not count, since both pictures are
  // black there when compared.
  fill_rect(later, clock, Rgba{1, 2, 3, 255});
  fill_rect(later, card, Rgba{9, 9, 9, 255});
  show(later);
  EXPECT_EQ(check("home").value(), std::nullopt);
  EXPECT_EQ(check("home.png").value(), std::nullopt);
  // Pictures are written only for a mismatch, so a passing check leaves no "visual" folder.
  EXPECT_FALSE(exists(tmp.file("run/visual")));
}

TEST_F(Visual, MismatchWritesMaskedActualAndDiff) {
  ASSERT_TRUE(mint_baseline(d, paths.baselines, "home", {"css:#clock", "id:avatar"}, rules).ok());
  RgbaImage later = busy(40, 30);
  // The patch lies outside every box, and its red of 0 never occurs in busy at this size, so all
  // six pixels count: 6 / 1200 = 0.5%.
  fill_rect(later, Rect{10, 5, 2, 3}, Rgba{0, 255, 0, 255});  // 6 of 1200 pixels change
  show(later);
  for (std::string_view text : {"home", "home.png"}) {
    // Removing the earlier run makes sure that the files read below were written by this round.
    // Both spellings must produce the same file names, without a doubled suffix.
    std::filesystem::remove_all(tmp.file("run"));
    EXPECT_EQ(check(text).value(),
              "visual diff 0.500% exceeds allowed 0.000% for baseline 'home' (see visual/home.diff.png)");
    const RgbaImage actual = stored(tmp.file("run/visual/home.actual.png"));
    const RgbaImage diff = stored(tmp.file("run/visual/home.diff.png"));
    // No masked region shows through either stored picture.
    for (Rect r : {clock, avatar, card, password}) {
      EXPECT_TRUE(black(actual, r));
      // Equal black pixels would fade to grey 128 in the diff, so black here means the boxes are
      // painted over in the diff picture as well.
      EXPECT_TRUE(black(diff, r));
    }
    EXPECT_EQ(std::vector<uint8_t>(diff.at(10, 5), diff.at(10, 5) + 4), (std::vector<uint8_t>{220, 30, 30, 255}));
    // An unchanged pixel outside the boxes stays opaque and is faded rather than marked.
    EXPECT_EQ(diff.at(15, 15)[3], 255);
    EXPECT_GE(diff.at(15, 15)[0], 128);
  }
  // A threshold at the differing fraction passes; just below it fails.
  EXPECT_EQ(check("home", 0.005).value(), std::nullopt);
  // The threshold is inclusive: 0.005 equals the differing fraction and passes, while 0.0049 falls
  // below it.
  EXPECT_EQ(check("home", 0.0049).value(),
            "visual diff 0.500% exceeds allowed 0.490% for baseline 'home' (see visual/home.diff.png)");
}

TEST_F(Visual, ThresholdBoundaryOnAFullScreen) {
  // 1280 × 720: 1 % is 9,216 pixels.
  RgbaImage base(1280, 720, 255, 255, 255, 255);
  // Saved directly and not minted, so nothing is painted over in this baseline.
  ASSERT_TRUE(save_baseline(paths.baselines, "wide", base).ok());
  // With the password box left in, the capture would have 80 black pixels that the white baseline
  // lacks, and they would upset the exact counts below.
  script->password_rects.clear();
  RgbaImage changed = base;
  fill_rect(changed, Rect{200, 200, 96, 96}, Rgba{0, 0, 255, 255});  // 9,216 pixels
  show(changed);
  EXPECT_EQ(check_visual(d, "wide", 0.01, {}, {}, paths).value(), std::nullopt);
  // This pixel lies outside the square, so it adds one. The fraction is compared unrounded: 9,217
  // / 921,600 is about 1.0001%, which fails although the message rounds it to the same 1.000% as
  // the limit.
  changed.at(1000, 600)[0] = 0;  // 9,217
  show(changed);
  EXPECT_EQ(check_visual(d, "wide", 0.01, {}, {}, paths).value(),
            "visual diff 1.000% exceeds allowed 1.000% for baseline 'wide' (see visual/wide.diff.png)");
  // Without a threshold a single pixel in 921,600 fails, shown as 0.000 %.
  RgbaImage one = base;
  one.at(0, 0)[1] = 0;
  show(one);
  EXPECT_EQ(check_visual(d, "wide", std::nullopt, {}, {}, paths).value(),
            "visual diff 0.000% exceeds allowed 0.000% for baseline 'wide' (see visual/wide.diff.png)");
}

TEST_F(Visual, FailureTextsInTheOrderProblemsAreMet) {
  // One row taller than the screen, so this baseline loads properly but can never be compared
  // pixel by pixel.
  ASSERT_TRUE(save_baseline(paths.baselines, "tall", RgbaImage(40, 31)).ok());
  EXPECT_EQ(check("tall").value(),
            "screenshot is 40x30 but baseline 'tall' is 40x31 — viewport changed? re-record to refresh the baseline");
  // With different sizes there is no diff to draw, so no pictures are written.
  EXPECT_FALSE(exists(tmp.file("run/visual")));
  EXPECT_EQ(check("absent").value(), "no usable baseline at " + tmp.file("flow.baselines/absent.png") +
                                         " (No such file or directory (os error 2)) — record the flow to mint it");
  EXPECT_EQ(check("../tall").value(),
            "baseline name '../tall' is not a plain file name (no '/', '\\', NUL, '.' or '..')");
  // The size is wrong here too, yet the mask is reported: masks are resolved before the sizes are
  // compared.
  EXPECT_EQ(check_visual(d, "tall", std::nullopt, {"css:#clock", "Nowhere"}, {}, paths).value(),
            "assert_screenshot mask 'Nowhere' does not resolve to an element");
  script->screenshots.clear();
  EXPECT_EQ(check("tall").value(), "assert_screenshot needs a driver that can capture frames");
}

// These faults arrive through error() and not as a failure text in value(), so a broken driver is
// not mistaken for a changed screen.
TEST_F(Visual, DriverErrorsComeBackUnchanged) {
  ASSERT_TRUE(mint_baseline(d, paths.baselines, "home", {}, {}).ok());
  script->fail_next("capture", driver::DriverError::browser("tab crashed"));
  EXPECT_EQ(check("home").error().text(), "browser driver failed: tab crashed");
  script->fail_next("element_rect", driver::DriverError::transport_fault("pipe"));
  EXPECT_EQ(check("home").error().text(), "driver transport fault: pipe");
  // Without the password boxes the field could not be painted over, so the check stops instead of
  // going on without them.
  script->fail_next("password_rects", driver::DriverError::transport_fault("pipe"));
  EXPECT_EQ(check("home").error().text(), "driver transport fault: pipe");
}

TEST_F(Visual, UnwritableRunDirectoryStillFailsWithTheText) {
  ASSERT_TRUE(mint_baseline(d, paths.baselines, "home", {}, {}).ok());
  // A plain file takes the place of the run directory, so the "visual" folder cannot be created
  // inside it.
  ASSERT_TRUE(atomic_write(tmp.file("blocked"), "x").ok());
  // Every channel is 1, and busy never has a red value below 40, so every pixel that is not
  // painted over differs.
  show(RgbaImage(40, 30, 1, 1, 1, 255));
  auto r = check_visual(d, "home", std::nullopt, {}, {}, VisualPaths{paths.baselines, Path(tmp.file("blocked"))});
  // The failed write must not replace the verdict: the result is still a failure text and not an
  // error.
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  // The password field is black in both pictures: 1,120 of 1,200 pixels differ.
  EXPECT_EQ(**r, "visual diff 93.333% exceeds allowed 0.000% for baseline 'home' (see visual/home.diff.png)");
}

TEST_F(Visual, DevicePixelsMaskTheScaledBox) {
  // The driver measures in CSS pixels at a device scale factor of 2.
  script->password_rects.clear();
  // The picture is in device pixels, while the avatar box of 6 × 6 is in CSS pixels.
  show(busy(40, 30));
  // The last argument is the scale applied to the boxes before painting, here 6 × 2 = 12 pixels a
  // side.
  auto minted = mint_baseline(d, paths.baselines, "hidpi", {"id:avatar"}, {}, 2.0);
  ASSERT_TRUE(minted.ok()) << minted.error().text();
  const RgbaImage img = stored(minted->str());
  // The 6 × 6 box covers 12 × 12 device pixels.
  EXPECT_TRUE(black(img, Rect{0, 0, 12, 12}));
  // The first pixels to the right of the scaled box and below it stay visible, so the mask is no
  // larger than it should be.
  EXPECT_FALSE(black(img, Rect{12, 0, 1, 1}));
  EXPECT_FALSE(black(img, Rect{0, 12, 1, 1}));
}

}  // namespace
}  // namespace vs::evidence
