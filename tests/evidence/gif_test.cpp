// The recording's animated GIF, decoded back with giflib: size, delays,
// looping, colours, and what a failed assembly leaves behind.
#include "evidence/gif.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/fs.h"
#include "evidence/image.h"
#include "support/temp_dir.h"

namespace vs::evidence {
namespace {

using vs::test::TempDir;

// Lets a unique_ptr close the decoder, which also frees the decoded images. The error code is
// dropped, as a deleter has no way to report it.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int e = 0;
    DGifCloseFile(g, &e);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// Returns null both when the file cannot be opened and when it does not decode; in the second case
// the smart pointer closes the half-read file.
GifPtr slurp(const std::string& path) {
  int e = 0;
  GifPtr g(DGifOpenFileName(path.c_str(), &e));
  if (!g) return nullptr;
  if (DGifSlurp(g.get()) != GIF_OK) return nullptr;
  return g;
}

// The loop count of the NETSCAPE2.0 application extension, or -1 without one.
int loop_count(const GifFileType* g) {
  // The extension takes two neighbouring blocks, the application name and then its data, so pairs
  // are examined and the loop stops one short of the end. The count is stored low byte first: data
  // bytes 1, 5, 0 mean 5, and a count of 0 means endless.
  auto scan = [](const ExtensionBlock* blocks, int n) {
    for (int i = 0; i + 1 < n; ++i) {
      const ExtensionBlock& app = blocks[i];
      const ExtensionBlock& sub = blocks[i + 1];
      if (app.Function == APPLICATION_EXT_FUNC_CODE && app.ByteCount == 11 &&
          std::memcmp(app.Bytes, "NETSCAPE2.0", 11) == 0 && sub.Function == CONTINUE_EXT_FUNC_CODE &&
          sub.ByteCount == 3 && sub.Bytes[0] == 1)
        return sub.Bytes[1] | (sub.Bytes[2] << 8);
    }
    return -1;
  };
  // giflib attaches extension blocks to the image that follows them, so a loop extension at the
  // start of the file is found on the first image. The file's own list holds those after the last
  // image.
  if (g->ImageCount > 0) {
    int found = scan(g->SavedImages[0].ExtensionBlocks, g->SavedImages[0].ExtensionBlockCount);
    if (found >= 0) return found;
  }
  return scan(g->ExtensionBlocks, g->ExtensionBlockCount);
}

// The colour of pixel (x, y) of decoded frame i.
GifColorType colour_at(const GifFileType* g, int i, int x, int y) {
  // A frame's own palette takes precedence over the global one. Coordinates are relative to the
  // frame, which equals the screen only when the frame starts at (0, 0).
  const SavedImage& img = g->SavedImages[i];
  const ColorMapObject* map = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : g->SColorMap;
  return map->Colors[img.RasterBits[y * img.ImageDesc.Width + x]];
}

// Writes a frame file and returns its reference.
FrameRef put_frame(const TempDir& dir, uint64_t offset, const RgbaImage& img) {
  std::string name = "frame-" + std::to_string(offset) + ".png";
  EXPECT_TRUE(write_image_file(Path(dir.file(name)), img).ok());
  return FrameRef{offset, name};
}

TEST(RecordingGif, FrameSizes) {
  struct Case {
    uint32_t w, h, out_w, out_h;
  };
  // Widths above 880 are scaled down to it and the height follows: 1080 * 880 / 1920 = 495. Height
  // alone never causes scaling, so 880 by 2000 stays. For 5000 by 2 the height would be 0.35 and
  // is kept at 1.
  for (const Case& c : {Case{1920, 1080, 880, 495}, Case{700, 400, 700, 400}, Case{880, 2000, 880, 2000},
                        Case{881, 1, 880, 1}, Case{5000, 2, 880, 1}}) {
    EXPECT_EQ(gif_frame_size(c.w, c.h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
  }
}

TEST(RecordingGif, DelaysFollowTheOffsets) {
  // A frame is shown until the next one's offset, held between 350 and 1400 ms: gaps of 100, 4900
  // and 600 give 350, 1400 and 600. The last frame has no successor and gets 2000.
  EXPECT_EQ(gif_delays_ms({{0, "a"}, {100, "b"}, {5000, "c"}, {5600, "d"}}),
            (std::vector<uint32_t>{350, 1400, 600, 2000}));
  // A single frame is also the last one.
  EXPECT_EQ(gif_delays_ms({{42, "a"}}), (std::vector<uint32_t>{2000}));
  // Equal offsets (two frames in one millisecond) take the shortest delay.
  EXPECT_EQ(gif_delays_ms({{9, "a"}, {9, "b"}}), (std::vector<uint32_t>{350, 2000}));
}

TEST(RecordingGif, LoopsForeverWithTheRunsPaceAndNarrowedFrames) {
  TempDir dir;
  std::vector<FrameRef> frames;
  const uint64_t offsets[] = {0, 100, 5000, 5600};
  for (size_t i = 0; i < 4; ++i) {
    RgbaImage img(1920, 1080, static_cast<uint8_t>(40 * i), 80, 160);
    // The left half is white in every frame, while the right half's red is 0, 40, 80 or 120, so
    // swapped frames would be noticed.
    fill_rect(img, Rect{0, 0, 960, 1080}, Rgba{255, 255, 255, 255});
    frames.push_back(put_frame(dir, offsets[i], img));
  }
  const Path out(dir.file("recording.gif"));
  auto written = write_recording_gif(Path(dir.path()), frames, out);
  ASSERT_TRUE(written.ok()) << written.error();

  // On the wire: a GIF89a header and logical screen without a global
  // palette, directly followed by the endless-loop application extension.
  auto bytes = read_file(out.str());
  ASSERT_TRUE(bytes.ok());
  // The header takes 6 bytes and the logical screen descriptor 7, so without a global palette the
  // extension starts at byte 13.
  EXPECT_EQ(bytes->substr(0, 6), "GIF89a");
  // The length of 19 is given explicitly because the expected bytes contain zeros, at which a
  // plain C string would end.
  EXPECT_EQ(bytes->substr(13, 19), std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19));

  GifPtr g = slurp(out.str());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->SWidth, 880);
  EXPECT_EQ(g->SHeight, 495);
  EXPECT_EQ(loop_count(g.get()), 0);
  ASSERT_EQ(g->ImageCount, 4);
  // GIF delays count hundredths of a second, so 350, 1400, 600 and 2000 ms become these values.
  const int centis[] = {35, 140, 60, 200};
  for (int i = 0; i < 4; ++i) {
    const GifImageDesc& d = g->SavedImages[i].ImageDesc;
    EXPECT_EQ(d.Left, 0);
    EXPECT_EQ(d.Top, 0);
    EXPECT_EQ(d.Width, 880);
    EXPECT_EQ(d.Height, 495);
    GraphicsControlBlock gcb{};
    // This fails if the frame carries no graphics control block, and so no delay of its own.
    ASSERT_EQ(DGifSavedExtensionToGCB(g.get(), i, &gcb), GIF_OK);
    EXPECT_EQ(gcb.DelayTime, centis[i]) << "frame " << i;
    // Each frame carries its own palette; two-colour frames keep exact colours.
    EXPECT_NE(d.ColorMap, nullptr);
    // Both samples lie far from the seam, which scaling moves from column 960 to 440 and where the
    // two colours may blend.
    const GifColorType left = colour_at(g.get(), i, 10, 10);
    const GifColorType right = colour_at(g.get(), i, 870, 480);
    EXPECT_EQ((std::array<int, 3>{left.Red, left.Green, left.Blue}), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ((std::array<int, 3>{right.Red, right.Green, right.Blue}),
              (std::array<int, 3>{static_cast<int>(40 * i), 80, 160}));
  }
}

TEST(RecordingGif, NarrowFramesKeepTheirSize) {
  TempDir dir;
  // 700 is below the 880 limit, so neither the screen nor the frame may be scaled.
  std::vector<FrameRef> frames = {put_frame(dir, 0, RgbaImage(700, 400, 1, 2, 3))};
  const Path out(dir.file("recording.gif"));
  ASSERT_TRUE(write_recording_gif(Path(dir.path()), frames, out).ok());
  GifPtr g = slurp(out.str());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->SWidth, 700);
  EXPECT_EQ(g->SHeight, 400);
  ASSERT_EQ(g->ImageCount, 1);
  EXPECT_EQ(g->SavedImages[0].ImageDesc.Width, 700);
  EXPECT_EQ(g->SavedImages[0].ImageDesc.Height, 400);
}

TEST(RecordingGif, ManyColoursAreReducedToAPaletteCloseToTheFrame) {
  TempDir dir;
  // At 512 pixels the frame is not scaled, so decoded pixels can be compared with the source at
  // the same coordinates.
  RgbaImage img(512, 300);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* p = img.at(x, y);
      // Red follows x, green follows y and blue follows both, which gives far more than the 256
      // colours a GIF palette can hold. In the last row, 299 * 255 / 299 = 255, so green covers
      // its full range.
      p[0] = static_cast<uint8_t>(x / 2);
      p[1] = static_cast<uint8_t>(y * 255 / 299);
      p[2] = static_cast<uint8_t>((x + y) % 256);
    }
  const Path out(dir.file("recording.gif"));
  ASSERT_TRUE(write_recording_gif(Path(dir.path()), {put_frame(dir, 0, img)}, out).ok());
  GifPtr g = slurp(out.str());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->ImageCount, 1);
  EXPECT_LE(g->SavedImages[0].ImageDesc.ColorMap->ColorCount, 256);
  // Sample pixels: each channel within a coarse tolerance of the original.
  long worst = 0;
  for (uint32_t y = 0; y < img.height; y += 7)
    for (uint32_t x = 0; x < img.width; x += 11) {
      const GifColorType c = colour_at(g.get(), 0, static_cast<int>(x), static_cast<int>(y));
      const uint8_t* p = img.at(x, y);
      // The subtraction is done in long, so a darker result gives a negative difference and not a
      // wrapped one. The largest error of any channel over all samples is kept.
      worst = std::max({worst, std::labs(long{c.Red} - p[0]), std::labs(long{c.Green} - p[1]),
                        std::labs(long{c.Blue} - p[2])});
    }
  EXPECT_LE(worst, 64);
}

TEST(RecordingGif, AFrameThatCannotBeReadLeavesNoFileBehind) {
  TempDir dir;
  // The first frame is readable, so the failure comes from the second, when a GIF may already have
  // been begun.
  std::vector<FrameRef> frames = {put_frame(dir, 0, RgbaImage(20, 10)), FrameRef{400, "missing.png"}};
  const Path out(dir.file("recording.gif"));
  EXPECT_FALSE(write_recording_gif(Path(dir.path()), frames, out).ok());
  // A frame whose bytes are not a picture fails the same way.
  ASSERT_TRUE(atomic_write(dir.file("broken.png"), "\x89PNG\r\n\x1a\n0000IHDR00000000 not a png").ok());
  frames[1].file = "broken.png";
  EXPECT_FALSE(write_recording_gif(Path(dir.path()), frames, out).ok());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // Only the two input files may remain after both failed attempts.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"broken.png", "frame-0.png"}));
}

}  // namespace
}  // namespace vs::evidence
