// The run recorder driven through a scripted driver whose screenshots are
// pictures in memory: when frames are taken at each detail level, what a
// frame shows (masks, pointer, halo), the files and the index it returns.
#include "evidence/frame_recorder.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "base/fs.h"
#include "base/hash.h"
#include "driver/forwarding.h"
#include "evidence/image.h"
#include "support/scripted_driver.h"
#include "support/temp_dir.h"

namespace vs::evidence {
namespace {

using driver::DriverError;
using driver::UiaSelector;
using test_support::Script;
using test_support::ScriptedDriver;
using vs::test::TempDir;

// The mask test places its boxes against this size: {120, 70, 90, 40} reaches x = 210 and y = 110,
// past both edges. A larger screen would no longer exercise that clipping.
constexpr uint32_t kW = 200;
constexpr uint32_t kH = 100;

// Tests tell pictures apart by the red value alone, so each screen that must be recognised in a
// stored frame needs its own.
RgbaImage plain(uint8_t r, uint8_t g = 30, uint8_t b = 30) { return RgbaImage(kW, kH, r, g, b); }

// The script is shared between the bench and its driver, so a test can change the screen, the
// elements or the queued faults after the driver is built. The script must stay declared before
// the driver, which is initialised from it.
struct Bench {
  TempDir tmp;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver driver{script};

  // One picture is ready from the start, so captures succeed unless a test clears the list or
  // queues a fault.
  Bench() { script->screenshots = {plain(200)}; }

  // A fatal gtest assertion cannot be used in a function that returns a value, so a failed
  // creation is only noted here before the value is taken out.
  FrameRecorder recorder(RecordingOptions options, std::vector<RedactionRule> rules = {}) {
    auto r = FrameRecorder::with_options(Path(tmp.path()), std::move(rules), options);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // Replaces the whole list, so no earlier picture is left to be served. One entry is enough for
  // several captures: the click test below gets two frames from a single picture.
  void show(RgbaImage img) { script->screenshots = {std::move(img)}; }
  // rfind with position 0 matches only at the start of an entry, so "start_capture()" is not
  // counted.
  size_t captures() const {
    return std::count_if(script->log.begin(), script->log.end(),
                         [](const std::string& e) { return e.rfind("capture(", 0) == 0; });
  }
  std::string rec_dir() const { return tmp.file("recording"); }
  // Decodes the file from disk, so the checks see what was stored and not what the recorder held
  // in memory. An unreadable file is reported by name and yields an empty image.
  RgbaImage frame(const FrameRef& f) const {
    auto img = read_image_file(Path(rec_dir()).join(Path(f.file)));
    EXPECT_TRUE(img.ok()) << f.file;
    return img.ok() ? std::move(img).value() : RgbaImage();
  }
};

// Channels are widened to int so that they compare with plain integer arrays and gtest prints them
// as numbers, not as characters.
std::array<int, 4> px(const RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Left-pads with zeros to eight digits: 42 becomes "00000042". Longer numbers are kept whole, and
// the size check keeps the unsigned subtraction from wrapping around.
std::string padded(uint64_t n) {
  std::string s = std::to_string(n);
  return std::string(s.size() < 8 ? 8 - s.size() : 0, '0') + s;
}

// Names must match exactly: a capital letter or a leading space is enough to be refused, and the
// message quotes the input unchanged, so the empty name shows as ''.
TEST(RecordingDetail, NamesReadAndOthersAreRefused) {
  EXPECT_EQ(*parse_recording_detail("full"), RecordingDetail::Full);
  EXPECT_EQ(*parse_recording_detail("low"), RecordingDetail::Low);
  EXPECT_EQ(*parse_recording_detail("off"), RecordingDetail::Off);
  for (const char* bad : {"Full", "", "high", " low"}) {
    auto d = parse_recording_detail(bad);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), std::string("unknown recording detail '") + bad + "' (expected full, low, or off)");
  }
  EXPECT_EQ(detail_name(RecordingDetail::Low), "low");
}

TEST(FrameRecorder, FullTakesOneFramePerStepAtItsEnd) {
  Bench b;
  FrameRecorder rec = b.recorder({});
  for (uint8_t i = 1; i <= 3; ++i) {
    // The screen at the step's start differs from the one at its end, so a frame taken too early
    // would show red 10 instead of 100 + i.
    b.show(plain(10));
    rec.step_started(b.driver, "s000" + std::to_string(i));
    // Without highlight_cursor a pointer event does nothing at all.
    EXPECT_FALSE(rec.pointer_event(b.driver, UiaSelector::by_css("#go"), 50, 50));
    b.show(plain(static_cast<uint8_t>(100 + i)));
    rec.step_finished(b.driver);
  }
  // Finishing with a driver adds no frame at full detail, since the last step's end was already
  // filmed; the capture count therefore stays at three.
  auto index = std::move(rec).finish_with_driver(b.driver);
  ASSERT_TRUE(index);
  EXPECT_EQ(b.captures(), 3u);
  EXPECT_EQ(index->format, "filmstrip/1");
  EXPECT_EQ(index->dir, "recording");
  EXPECT_FALSE(index->gif);
  ASSERT_EQ(index->frames.size(), 3u);
  ASSERT_EQ(index->steps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const FrameRef& f = index->frames[i];
    const StepTiming& s = index->steps[i];
    EXPECT_EQ(s.id, "s000" + std::to_string(i + 1));
    EXPECT_LE(s.start_ms, f.offset_ms);
    EXPECT_LE(f.offset_ms, s.end_ms);
    EXPECT_FALSE(s.frames_dropped);
    auto bytes = read_file(b.rec_dir() + "/" + f.file);
    ASSERT_TRUE(bytes.ok());
    // The name joins the padded offset and the FNV-1a hash of the stored bytes, so this also
    // proves that the file's content is what was hashed.
    EXPECT_EQ(f.file, "frame-" + padded(f.offset_ms) + "-" + fnv1a64_hex(*bytes) + ".png");
    // The screen as it was when the step ended.
    EXPECT_EQ(b.frame(f), plain(static_cast<uint8_t>(101 + i)));
  }
}

TEST(FrameRecorder, ClickFrameShowsArrowAndHaloAndTheNextFrameTheArrowAlone) {
  Bench b;
  b.script->add(UiaSelector::by_css("#go"), {.rects = {driver::Rect{40, 30, 60, 20}}});
  FrameRecorder rec = b.recorder({.highlight_cursor = true});
  rec.step_started(b.driver, "s0001");
  // True means a pointer frame was taken. That frame stands for the whole step, so step_finished
  // takes no second one.
  EXPECT_TRUE(rec.pointer_event(b.driver, UiaSelector::by_css("#go"), 50, 50));
  rec.step_finished(b.driver);
  // No pointer event happens in this step, so its frame shows what the recorder remembers of the
  // pointer from the step before.
  rec.step_started(b.driver, "s0002");
  rec.step_finished(b.driver);
  auto index = std::move(rec).finish_with_driver(b.driver);
  ASSERT_TRUE(index);
  // The click step keeps only its pointer frame.
  ASSERT_EQ(index->frames.size(), 2u);
  EXPECT_LE(index->frames[0].offset_ms, index->steps[0].end_ms);
  EXPECT_GE(index->frames[1].offset_ms, index->steps[1].start_ms);

  // Pointer at (40 + round(29.5), 30 + round(9.5)) = (70, 40).
  const RgbaImage click = b.frame(index->frames[0]);
  EXPECT_EQ(px(click, 70, 40), (std::array<int, 4>{15, 15, 15, 255}));     // tip: outline
  EXPECT_EQ(px(click, 72, 42), (std::array<int, 4>{255, 255, 255, 255}));  // fill
  EXPECT_EQ(px(click, 89, 40), (std::array<int, 4>{247, 185, 4, 255}));    // yellow ring, d² = 361
  // The ring is (255, 45, 45) at alpha 245, blended over (200, 30, 30) and rounded down: (200 * 10
  // + 255 * 245) / 255 = 252 and (30 * 10 + 45 * 245) / 255 = 44.
  EXPECT_EQ(px(click, 79, 40), (std::array<int, 4>{252, 44, 44, 255}));    // red ring, d² = 81
  EXPECT_EQ(px(click, 70, 80), (std::array<int, 4>{200, 30, 30, 255}));    // untouched

  // The arrow stays at its last position, but both ring pixels are back to the background: the
  // halo belongs to the pointer frame only.
  const RgbaImage after = b.frame(index->frames[1]);
  EXPECT_EQ(px(after, 70, 40), (std::array<int, 4>{15, 15, 15, 255}));
  EXPECT_EQ(px(after, 72, 42), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(after, 89, 40), (std::array<int, 4>{200, 30, 30, 255}));
  EXPECT_EQ(px(after, 79, 40), (std::array<int, 4>{200, 30, 30, 255}));
}

TEST(FrameRecorder, ADragYieldsOnePointerFrameAtTheSource) {
  Bench b;
  b.script->add(UiaSelector::by_css("#from"), {.rects = {driver::Rect{10, 10, 21, 21}}});
  b.script->add(UiaSelector::by_css("#to"), {.rects = {driver::Rect{150, 60, 21, 21}}});
  FrameRecorder rec = b.recorder({.highlight_cursor = true, .detail = RecordingDetail::Low});
  rec.step_started(b.driver, "s0001");
  // The source is 21 pixels wide and high, so 50 percent lands on 10 + round(20 * 0.5) = 20 in
  // both directions, the tip checked below.
  EXPECT_TRUE(rec.pointer_event(b.driver, UiaSelector::by_css("#from"), 50, 50));
  // A second pointer event within the same step is turned down before its element is looked up.
  EXPECT_FALSE(rec.pointer_event(b.driver, UiaSelector::by_css("#to"), 50, 50));
  rec.step_finished(b.driver);
  // The initial-state frame of detail low, then the source's pointer frame;
  // the target was never asked for.
  EXPECT_EQ(std::count(b.script->log.begin(), b.script->log.end(), "element_rect(css=#to)"), 0);
  // The step's end adds nothing: it is neither a fifth step nor one without a pointer frame. The
  // frames can be read before the recording is finished.
  EXPECT_EQ(rec.frames().size(), 2u);
  const RgbaImage f = b.frame(rec.frames()[1]);
  EXPECT_EQ(px(f, 20, 20), (std::array<int, 4>{15, 15, 15, 255}));
}

// A position is the rectangle's origin plus the rounded share of its size less one, so 100 percent
// falls on the last pixel inside and not on the one after it.
TEST(FrameRecorder, PointerPositionClampsAndRounds) {
  struct Case {
    driver::Rect rect;
    double x, y;
    int32_t px, py;
  };
  // Percentages are held to 0 to 100: -5 gives 100 + 0, and 150 gives 40 + 49 = 89. A height of 0
  // counts as no extent, so y stays 7. Not-a-number counts as 0, while 30 percent of 10 gives 4 +
  // 3 = 7. In the last case 2147483647 + 99 would overflow and stays at the largest int32 value.
  const Case cases[] = {
      {{100, 40, 200, 50}, -5, 150, 100, 89},
      {{0, 0, 10, 10}, 50, 50, 5, 5},  // 4.5 rounds away from zero
      {{-20, 7, 1, 0}, 100, 100, -20, 7},
      {{3, 4, 11, 11}, std::nan(""), 30, 3, 7},
      {{2147483647, 0, 100, 1}, 100, 0, 2147483647, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pointer_mark(c.rect, c.x, c.y), (PointerMark{c.px, c.py, true})) << c.rect.x << "," << c.x;
  }
}

TEST(FrameRecorder, PointerAtTheEdgeDrawsOnlyWhatLiesInside) {
  // With the tip in the corner, about three quarters of the halo falls at negative coordinates and
  // has to be clipped, not wrapped to another row.
  RgbaImage img(30, 30, 100, 100, 100);
  draw_pointer(img, PointerMark{0, 0, true});
  EXPECT_EQ(px(img, 0, 0), (std::array<int, 4>{15, 15, 15, 255}));
  EXPECT_EQ(px(img, 2, 2), (std::array<int, 4>{255, 255, 255, 255}));
  // (7, 0): on the red ring, outside the arrow.
  EXPECT_EQ(px(img, 7, 0), (std::array<int, 4>{(100 * 10 + 255 * 245) / 255, (100 * 10 + 45 * 245) / 255,
                                              (100 * 10 + 45 * 245) / 255, 255}));
  // Entirely outside: nothing changes.
  RgbaImage untouched(30, 30, 100, 100, 100);
  RgbaImage copy = untouched;
  // The nearest pixel, (0, 0), is 50 pixels from this tip. For the next mark the nearest column is
  // 29, which is 31 pixels away, so neither halo reaches the image.
  draw_pointer(copy, PointerMark{-30, -40, true});
  draw_pointer(copy, PointerMark{60, 5, true});
  EXPECT_EQ(copy, untouched);
}

// Detail low: the first step's start, every fifth step's end, and the final
// state when the last step was not a fifth one.
TEST(FrameRecorder, LowDetailFilmsStartEveryFifthStepAndTheEnd) {
  // Twelve steps leave two after the last fifth one, so a closing frame is due; ten end exactly on
  // a fifth step, and a closing frame would only repeat it.
  for (int steps : {12, 10}) {
    Bench b;
    FrameRecorder rec = b.recorder({.detail = RecordingDetail::Low});
    for (int i = 1; i <= steps; ++i) {
      // The red value is the step's number, so the list of reds read back below says which steps
      // were filmed.
      b.show(plain(static_cast<uint8_t>(i)));
      rec.step_started(b.driver, "s" + std::to_string(i));
      rec.step_finished(b.driver);
    }
    // The closing frame is captured here, after the last step has ended, which is why this needs
    // the driver and finish() alone would not do.
    auto index = std::move(rec).finish_with_driver(b.driver);
    ASSERT_TRUE(index);
    std::vector<int> shown;
    for (const auto& f : index->frames) shown.push_back(b.frame(f).pixels[0]);
    if (steps == 12) {
      EXPECT_EQ(shown, (std::vector<int>{1, 5, 10, 12}));
      // The final frame lies inside the last step's span, stretched over it.
      const StepTiming& last = index->steps.back();
      EXPECT_LE(last.start_ms, index->frames.back().offset_ms);
      EXPECT_LE(index->frames.back().offset_ms, last.end_ms);
    } else {
      EXPECT_EQ(shown, (std::vector<int>{1, 5, 10}));
    }
    // Steps that were not filmed are still listed with their times.
    EXPECT_EQ(index->steps.size(), static_cast<size_t>(steps));
  }
}

TEST(FrameRecorder, WithoutScreenshotsThereIsNoRecording) {
  Bench b;
  b.script->screenshots.clear();
  // Video is asked for as well, to show that a recording without frames yields no index even then.
  FrameRecorder rec = b.recorder({.video = true});
  for (int i = 0; i < 3; ++i) {
    rec.step_started(b.driver, "s");
    rec.step_finished(b.driver);
  }
  // The directory is made when the recorder is created and stays until the finish finds it has
  // nothing to keep.
  EXPECT_TRUE(std::filesystem::is_directory(b.rec_dir()));
  EXPECT_FALSE(std::move(rec).finish_with_driver(b.driver));
  // Asked once; a driver without screenshots is not asked again.
  EXPECT_EQ(b.captures(), 1u);
  // Only the recorder's own directory is removed; the one it was given stays.
  EXPECT_FALSE(std::filesystem::exists(b.rec_dir()));
  EXPECT_TRUE(std::filesystem::is_directory(b.tmp.path()));
}

TEST(FrameRecorder, AFailedCaptureSkipsOnlyThatFrame) {
  Bench b;
  FrameRecorder rec = b.recorder({});
  // The fault is used up by the first capture, at the end of s1, so s2 is filmed normally.
  b.script->fail_next("capture", DriverError::capture("screen gone"));
  rec.step_started(b.driver, "s1");
  rec.step_finished(b.driver);
  rec.step_started(b.driver, "s2");
  rec.step_finished(b.driver);
  auto index = std::move(rec).finish();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->frames.size(), 1u);
  // A failed capture is not marked on the step: frames_dropped tells of frames withheld because
  // their masks could not be found.
  EXPECT_FALSE(index->steps[0].frames_dropped);
}

// This colour occurs neither in the plain screens nor in the pointer's outline and fill, so
// finding it means masked content got through. Alpha is left out because the GIF palette has none.
bool is_secret(const uint8_t* p) { return p[0] == 1 && p[1] == 2 && p[2] == 3; }

TEST(FrameRecorder, AMaskedRegionNeverAppearsInAStoredFrame) {
  Bench b;
  const std::vector<driver::Rect> secret_boxes = {
      {-10, -10, 20, 20},  // a fixed rule reaching past the corner
      {50, 20, 30, 10},    // #card
      {120, 70, 90, 40},   // automation id "balance", past the right and bottom edges
      {10, 60, 40, 15},    // a password field, masked without any rule
  };
  RgbaImage screen = plain(200);
  // The boxes are painted with the same rectangles the rules use, so a mask even one pixel too
  // small would leave secret pixels visible at its edge.
  for (const auto& r : secret_boxes) fill_rect(screen, r, Rgba{1, 2, 3, 255});
  b.show(screen);
  // Password fields are reported by the driver itself, so this box must be covered although no
  // rule below names it.
  b.script->password_rects = {secret_boxes[3]};
  b.script->add(UiaSelector::by_css("#card"), {.rects = {secret_boxes[1]}});
  b.script->add(UiaSelector::by_id("balance"), {.rects = {secret_boxes[2]}});
  b.script->add(UiaSelector::by_css("#gone"));  // present in the script, not on screen: no rectangle
  // The pointer lands on (150 + round(9.5), 10 + round(4.5)) = (160, 15), far from the box corners
  // sampled below, so its halo cannot tint their black.
  b.script->add(UiaSelector::by_css("#btn"), {.rects = {driver::Rect{150, 10, 20, 10}}});
  const std::vector<RedactionRule> rules = {
      {RedactTarget::fixed(secret_boxes[0])},
      {RedactTarget::css("#card")},
      {RedactTarget::css("#gone")},
      {RedactTarget::automation_id("balance")},
  };
  // Designated initialisers must follow the order in which RecordingOptions declares its fields,
  // or this does not compile.
  FrameRecorder rec = b.recorder({.video = true, .highlight_cursor = true}, rules);
  rec.step_started(b.driver, "s1");
  // The pointer frame is captured in the middle of a step and not at its end, so it has to be
  // masked as well.
  EXPECT_TRUE(rec.pointer_event(b.driver, UiaSelector::by_css("#btn"), 50, 50));
  rec.step_finished(b.driver);
  rec.step_started(b.driver, "s2");
  rec.step_finished(b.driver);
  auto index = std::move(rec).finish_with_driver(b.driver);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->frames.size(), 2u);
  // The GIF is named relative to the recording directory, as the frame files are.
  ASSERT_EQ(index->gif, std::optional<std::string>("recording.gif"));

  // Every picture in the recording directory, the GIF's frames included.
  std::vector<RgbaImage> stored;
  for (const auto& f : index->frames) stored.push_back(b.frame(f));
  for (const auto& f : stored) {
    for (uint32_t y = 0; y < f.height; ++y)
      for (uint32_t x = 0; x < f.width; ++x) ASSERT_FALSE(is_secret(f.at(x, y))) << x << "," << y;
    for (const auto& r : secret_boxes) {
      // The box at (-10, -10) is sampled at (0, 0), its first visible pixel. Raising the value to
      // 0 before it becomes unsigned keeps a negative one from turning into a huge coordinate.
      const uint32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
      EXPECT_EQ(px(f, x0, y0), (std::array<int, 4>{0, 0, 0, 255}));
    }
  }
  int e = 0;
  GifFileType* g = DGifOpenFileName((b.rec_dir() + "/recording.gif").c_str(), &e);
  ASSERT_NE(g, nullptr);
  // Slurping decodes the whole file; the image count and the saved images are filled in by it.
  ASSERT_EQ(DGifSlurp(g), GIF_OK);
  ASSERT_EQ(g->ImageCount, 2);
  for (int i = 0; i < g->ImageCount; ++i) {
    const SavedImage& img = g->SavedImages[i];
    const size_t n = static_cast<size_t>(img.ImageDesc.Width) * img.ImageDesc.Height;
    for (size_t k = 0; k < n; ++k) {
      // The raster holds palette indices, so each pixel has to be looked up in the frame's own
      // colour map before it can be compared.
      const GifColorType c = img.ImageDesc.ColorMap->Colors[img.RasterBits[k]];
      ASSERT_FALSE(c.Red == 1 && c.Green == 2 && c.Blue == 3) << "gif frame " << i << " pixel " << k;
    }
  }
  DGifCloseFile(g, &e);
}

TEST(FrameRecorder, AMaskLookupFailureWithholdsTheFrameAndMarksTheStep) {
  // Masks come from two lookups, one for elements named by rules and one for password fields.
  // Failing either alone must be enough to hold the frame back.
  for (const char* op : {"element_rect", "password_rects"}) {
    Bench b;
    b.script->add(UiaSelector::by_css("#card"), {.rects = {driver::Rect{0, 0, 5, 5}}});
    // The fixed rule needs no lookup. That it could still be applied must not let a partly masked
    // frame through.
    FrameRecorder rec = b.recorder({}, {{RedactTarget::fixed({1, 1, 2, 2})}, {RedactTarget::css("#card")}});
    // One queued fault hits the first step only; the second step shows that the recorder goes on
    // afterwards.
    b.script->fail_next(op, DriverError::browser("lookup failed"));
    rec.step_started(b.driver, "s1");
    rec.step_finished(b.driver);
    rec.step_started(b.driver, "s2");
    rec.step_finished(b.driver);
    auto index = std::move(rec).finish();
    ASSERT_TRUE(index) << op;
    ASSERT_EQ(index->steps.size(), 2u);
    // The step records why its frame is missing, so a withheld frame can be told from a failed
    // capture.
    EXPECT_EQ(index->steps[0].frames_dropped, std::optional<std::string>("redaction")) << op;
    EXPECT_FALSE(index->steps[1].frames_dropped) << op;
    ASSERT_EQ(index->frames.size(), 1u);
    EXPECT_GE(index->frames[0].offset_ms, index->steps[1].start_ms);
    // Nothing but the second step's frame was written.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(b.rec_dir())) ++files;
    EXPECT_EQ(files, 1u) << op;
  }
}

TEST(FrameRecorder, StepsAreListedPerPassAndAnUnclosedStepIsDropped) {
  Bench b;
  FrameRecorder rec = b.recorder({});
  rec.step_started(b.driver, "s1");
  rec.step_finished(b.driver);
  // The same id run twice gives two entries, since steps are kept by pass and not merged by name.
  for (int pass = 0; pass < 2; ++pass) {
    rec.step_started(b.driver, "loop");
    rec.step_finished(b.driver);
  }
  rec.step_started(b.driver, "abandoned");
  // Starting s3 while "abandoned" is still open discards the open one, so it has no entry in the
  // list below.
  rec.step_started(b.driver, "s3");
  rec.step_finished(b.driver);
  // This step is never finished by the test. finish() closes it, so it is listed and has an end
  // time, unlike a step displaced by a later start.
  rec.step_started(b.driver, "open at the end");
  auto index = std::move(rec).finish();
  ASSERT_TRUE(index);
  std::vector<std::string> ids;
  for (const auto& s : index->steps) {
    ids.push_back(s.id);
    EXPECT_LE(s.start_ms, s.end_ms);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "loop", "loop", "s3", "open at the end"}));
  for (size_t i = 1; i < index->frames.size(); ++i)
    EXPECT_LE(index->frames[i - 1].offset_ms, index->frames[i].offset_ms);
}

TEST(FrameRecorder, AFailedGifLeavesFramesAndAnIndexWithoutIt) {
  Bench b;
  FrameRecorder rec = b.recorder({.video = true});
  rec.step_started(b.driver, "s1");
  rec.step_finished(b.driver);
  ASSERT_EQ(rec.frames().size(), 1u);
  // Assembling the GIF reads the frame files back from disk, so removing one makes it fail without
  // touching the recorder.
  std::filesystem::remove(b.rec_dir() + "/" + rec.frames()[0].file);
  b.show(plain(7));
  rec.step_started(b.driver, "s2");
  rec.step_finished(b.driver);
  auto index = std::move(rec).finish();
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->gif);
  // The index still lists both frames, the removed one included: it is built from what was
  // recorded and is not checked against the disk.
  EXPECT_EQ(index->frames.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(b.rec_dir() + "/recording.gif"));
  EXPECT_TRUE(std::filesystem::exists(b.rec_dir() + "/" + index->frames[1].file));
}

TEST(FrameRecorder, CreationFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  // The parent path is an ordinary file, so the recording directory cannot be created beneath it.
  ASSERT_TRUE(atomic_write(tmp.file("run"), "a file").ok());
  auto r = FrameRecorder::with_options(Path(tmp.file("run")), {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // Missing parents are created.
  auto ok = FrameRecorder::with_options(Path(tmp.file("a/b/c")), {}, {});
  ASSERT_TRUE(ok.ok());
  // The recorder works in a "recording" directory below the path it was given, not in that path
  // itself.
  EXPECT_EQ(ok->recording_dir().str(), tmp.file("a/b/c/recording"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("a/b/c/recording")));
}

// A driver that hands over its screenshots as PNG bytes, as the web driver
// does; everything else goes to the scripted driver.
class PngShots final : public driver::ForwardingDriver {
 public:
  // The inner driver is held by reference and must outlive this object.
  explicit PngShots(driver::AppDriver& inner) : inner_(inner) {}
  std::string png;
  // Hands out whatever png holds at the time of the call, so a test changes the screen by
  // assigning to it between steps.
  driver::DriverResult<std::optional<std::string>> capture_png() override {
    return std::optional<std::string>(png);
  }

 protected:
  driver::AppDriver* forward_target() override { return &inner_; }
  DriverError no_target_error() const override { return DriverError::browser("no driver"); }

 private:
  driver::AppDriver& inner_;
};

// Encodes a picture without its alpha channel: three of every four bytes are copied. Returns an
// empty string when libpng fails.
std::string rgb_png(const RgbaImage& img) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < img.pixels.size(); i += 4) rgb.insert(rgb.end(), &img.pixels[i], &img.pixels[i] + 3);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call has no buffer and only works out the size needed. A row stride of 0 means the
  // rows are tightly packed.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) return {};
  // The second call sets size to the number of bytes it wrote, so the buffer is cut to that.
  out.resize(size);
  return out;
}

TEST(FrameRecorder, AFrameWithNothingToPaintIsTheDriversOwnPng) {
  Bench b;
  PngShots shots(b.driver);
  const RgbaImage screen = plain(90);
  shots.png = encode_png(screen).value();
  const driver::Rect field{10, 60, 40, 15};
  FrameRecorder rec = b.recorder({});
  auto step = [&](const std::string& id) {
    rec.step_started(shots, id);
    rec.step_finished(shots);
  };
  step("kept");
  // The scripted driver behind the wrapper answers the password lookup, so from here on there is
  // something to paint over.
  b.script->password_rects = {field};
  step("masked");
  b.script->password_rects = {};
  shots.png = rgb_png(plain(70));
  step("rgb");
  // Nothing needs masking in this step, yet the bytes must still be found to be no picture, so
  // only three frames are expected below.
  shots.png = "not a picture";
  step("unreadable");
  auto index = std::move(rec).finish();
  ASSERT_TRUE(index);
  // No picture was asked for: each frame came from the PNG bytes.
  EXPECT_EQ(b.captures(), 0u);
  ASSERT_EQ(index->frames.size(), 3u);
  auto bytes = read_file(b.rec_dir() + "/" + index->frames[0].file);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, encode_png(screen).value());
  EXPECT_EQ(index->frames[0].file, "frame-" + padded(index->frames[0].offset_ms) + "-" + fnv1a64_hex(*bytes) + ".png");
  // A password field on screen: decoded, masked and encoded afresh.
  RgbaImage masked = screen;
  fill_rect(masked, field, Rgba{0, 0, 0, 255});
  EXPECT_EQ(b.frame(index->frames[1]), masked);
  // RGB is stored as RGBA.
  EXPECT_EQ(b.frame(index->frames[2]), plain(70));
  // Bytes that do not decode are a failed capture, not a withheld frame.
  for (const StepTiming& s : index->steps) EXPECT_FALSE(s.frames_dropped) << s.id;
}

// A driver that starts its screenshots ahead, as the web driver does: the
// picture is what the screen showed at the start (or the failure set
// then), handed over at `take`. Starts and takes are noted in the scripted
// driver's log.
class StartedShots final : public driver::ForwardingDriver {
 public:
  StartedShots(driver::AppDriver& inner, Script& script) : inner_(inner), script_(script) {}
  std::string png;
  std::optional<DriverError> take_fails;
  // The page changes after the next start (a link followed loads).
  bool page_changes = false;
  // Both one-shot settings are consumed with std::exchange as the capture starts, so they affect
  // this capture and leave the next one normal.
  driver::DriverResult<std::optional<driver::PendingCapture>> start_capture() override {
    script_.log.push_back("start_capture()");
    // The first function hands over the picture and the second says whether the page is still the
    // same. The bytes are copied at the start, so a later change to png does not reach a capture
    // under way. The first function also holds this object, which must outlive it.
    return std::optional<driver::PendingCapture>(driver::PendingCapture(
        [this, shown = png, fails = std::exchange(take_fails, std::nullopt)]()
            -> driver::DriverResult<std::optional<std::string>> {
          script_.log.push_back("take()");
          if (fails) return err(*fails);
          return std::optional<std::string>(shown);
        },
        [same = !std::exchange(page_changes, false)] { return same; }));
  }

 protected:
  driver::AppDriver* forward_target() override { return &inner_; }
  DriverError no_target_error() const override { return DriverError::browser("no driver"); }

 private:
  driver::AppDriver& inner_;
  Script& script_;
};

TEST(FrameRecorder, AStartedScreenshotIsTakenOverAfterTheMasksAreFound) {
  Bench b;
  StartedShots shots(b.driver, *b.script);
  FrameRecorder rec = b.recorder({});
  // Each round changes the screen before the step starts, so its frame must show 100 + i and not a
  // picture left from the round before.
  for (uint8_t i = 1; i <= 3; ++i) {
    shots.png = encode_png(plain(static_cast<uint8_t>(100 + i))).value();
    rec.step_started(shots, "s" + std::to_string(i));
    rec.step_finished(shots);
  }
  // Step 4: the screenshot fails, and so does the mask lookup: a failed
  // capture, nothing withheld. Step 5: only the lookup fails: withheld.
  shots.take_fails = DriverError::capture("screen gone");
  b.script->fail_next("password_rects", DriverError::browser("lookup failed"));
  rec.step_started(shots, "s4");
  rec.step_finished(shots);
  b.script->fail_next("password_rects", DriverError::browser("lookup failed"));
  rec.step_started(shots, "s5");
  rec.step_finished(shots);
  // Step 6: the page changed while the masks were looked up: masks and
  // picture may be of different pages, so no frame, nothing marked; also
  // when the lookup failed with the change.
  shots.page_changes = true;
  rec.step_started(shots, "s6");
  rec.step_finished(shots);
  shots.page_changes = true;
  b.script->fail_next("password_rects", DriverError::browser("lookup failed"));
  rec.step_started(shots, "s7");
  rec.step_finished(shots);
  // Step 8: the picture taken over at the end fails: no frame, nothing marked.
  shots.take_fails = DriverError::capture("screen gone");
  rec.step_started(shots, "s8");
  rec.step_finished(shots);
  auto index = std::move(rec).finish();
  ASSERT_TRUE(index);

  // Plain "capture" entries are collected too, so a fallback to an ordinary screenshot would break
  // the comparison.
  std::vector<std::string> calls;
  for (const std::string& e : b.script->log)
    if (e == "start_capture()" || e == "password_rects()" || e == "take()" || e.rfind("capture", 0) == 0)
      calls.push_back(e);
  // (A call that fails by a queued fault is not logged.)
  std::vector<std::string> want;
  // Steps 1 to 3 show the full order: the screenshot is started first, the masks are looked up
  // while it is pending, and then it is taken over.
  for (int i = 0; i < 3; ++i) want.insert(want.end(), {"start_capture()", "password_rects()", "take()"});
  // Steps 4 and 5: the failed lookup leaves no entry, yet the picture is still taken, because its
  // outcome decides between a failed capture and a withheld frame.
  for (int i = 0; i < 2; ++i) want.insert(want.end(), {"start_capture()", "take()"});
  // Steps 6 and 7 have no take: once the page has changed, the pending picture is given up. The
  // last entry is step 7, whose failed lookup is not logged.
  want.insert(want.end(), {"start_capture()", "password_rects()", "start_capture()"});
  // Step 8 logs its take because the entry is written before the failure is returned.
  want.insert(want.end(), {"start_capture()", "password_rects()", "take()"});
  EXPECT_EQ(calls, want);

  // Each end-of-step frame is the screen as the step left it, listed in
  // order, its file whole and named by its bytes.
  ASSERT_EQ(index->frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const FrameRef& f = index->frames[i];
    EXPECT_LE(index->steps[i].start_ms, f.offset_ms);
    EXPECT_LE(f.offset_ms, index->steps[i].end_ms);
    auto bytes = read_file(b.rec_dir() + "/" + f.file);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(f.file, "frame-" + padded(f.offset_ms) + "-" + fnv1a64_hex(*bytes) + ".png");
    EXPECT_EQ(b.frame(f), plain(static_cast<uint8_t>(101 + i)));
  }
  ASSERT_EQ(index->steps.size(), 8u);
  // In step 4 the capture and the lookup both failed, and the capture counts: there was no picture
  // to withhold.
  EXPECT_FALSE(index->steps[3].frames_dropped);
  EXPECT_EQ(index->steps[4].frames_dropped, std::optional<std::string>("redaction"));
  for (size_t i : {5, 6, 7}) EXPECT_FALSE(index->steps[i].frames_dropped) << index->steps[i].id;
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(b.rec_dir())) ++files;
  // Steps 4 to 8 left nothing on disk, not even a partial or temporary file.
  EXPECT_EQ(files, 3u);
}

TEST(FrameRecorder, DetailOffTakesNoFrames) {
  Bench b;
  // The element is on screen and highlighting is on, so the refused pointer event below is due to
  // the detail level alone.
  b.script->add(UiaSelector::by_css("#go"), {.rects = {driver::Rect{0, 0, 9, 9}}});
  FrameRecorder rec = b.recorder({.highlight_cursor = true, .detail = RecordingDetail::Off});
  rec.step_started(b.driver, "s1");
  EXPECT_FALSE(rec.pointer_event(b.driver, UiaSelector::by_css("#go"), 50, 50));
  rec.step_finished(b.driver);
  // A step did run, but without frames there is no index to return.
  EXPECT_FALSE(std::move(rec).finish_with_driver(b.driver));
  EXPECT_EQ(b.captures(), 0u);
}

}  // namespace
}  // namespace vs::evidence
