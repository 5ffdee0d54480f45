// PNG files in and out, the resize used for GIF frames, rectangle painting
// and device-scale conversion of rectangles.
#include "evidence/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <limits>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace vs::evidence {
namespace {

using vs::test::TempDir;

// Each channel follows its own formula, so swapped channels, swapped axes or a dropped alpha byte
// change the picture. Pixel (2, 1) is 14, 13, 3, 253. The products wrap at 256, which the cast
// makes explicit: x = 37 would give a red of 3, not 259.
RgbaImage gradient(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = static_cast<uint8_t>(255 - x);
    }
  }
  return img;
}

// Writes a PNG of another layout with libpng's simplified writer.
std::string write_other_png(const std::string& path, png_uint_32 format, const void* pixels, uint32_t w,
                            uint32_t h, const void* colormap = nullptr, png_uint_32 colormap_entries = 0) {
  // libpng's simplified API needs the struct zeroed and its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  image.colormap_entries = colormap_entries;
  // The first 0 keeps 16-bit samples at 16 bits, which the linear layout below needs. The second
  // lets libpng work out the row stride from width and format. Success returns an empty string, so
  // a failed comparison with "" prints libpng's own message.
  if (!png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, colormap)) return image.message;
  return {};
}

TEST(Png, RoundTripThroughAFileKeepsEveryByte) {
  TempDir dir;
  // Unequal sides expose a reader or writer that mixes up width and height.
  const RgbaImage img = gradient(37, 5);
  ASSERT_TRUE(write_image_file(Path(dir.file("a.png")), img).ok());
  auto back = read_image_file(Path(dir.file("a.png")));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, img);
  // The extension is matched without regard to case.
  ASSERT_TRUE(write_image_file(Path(dir.file("b.PNG")), img).ok());
  EXPECT_EQ(read_image_file(Path(dir.file("b.PNG"))).value(), img);
  // The fast encoding packs differently and decodes to the same pixels.
  auto fast = encode_png(img, PngEffort::Fast);
  ASSERT_TRUE(fast.ok()) << fast.error();
  EXPECT_EQ(decode_png(*fast).value(), img);
}

TEST(Png, OtherLayoutsDecodeToRgba) {
  TempDir dir;
  // Grey, 8 bits: each value copied to red, green and blue; opaque.
  const uint8_t grey[] = {0, 100, 255};
  ASSERT_EQ(write_other_png(dir.file("grey.png"), PNG_FORMAT_GRAY, grey, 3, 1), "");
  EXPECT_EQ(read_image_file(Path(dir.file("grey.png"))).value().pixels,
            (std::vector<uint8_t>{0, 0, 0, 255, 100, 100, 100, 255, 255, 255, 255, 255}));
  // RGB without alpha gains an opaque alpha byte.
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(write_other_png(dir.file("rgb.png"), PNG_FORMAT_RGB, rgb, 2, 1), "");
  EXPECT_EQ(read_image_file(Path(dir.file("rgb.png"))).value().pixels,
            (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // 16-bit channels are scaled to 8 bits (257 × k → k).
  const uint16_t wide[] = {257 * 10, 257 * 20, 257 * 30, 65535};
  // This libpng format holds colours premultiplied by alpha. With alpha at its maximum the colours
  // stay as given, so the check is about depth alone: 2570 becomes 10. No gamma conversion is
  // expected either.
  ASSERT_EQ(write_other_png(dir.file("wide.png"), PNG_FORMAT_LINEAR_RGB_ALPHA, wide, 1, 1), "");
  EXPECT_EQ(read_image_file(Path(dir.file("wide.png"))).value().pixels, (std::vector<uint8_t>{10, 20, 30, 255}));
  // A palette picture, transparency included.
  const uint8_t palette[] = {255, 0, 0, 255, 0, 0, 255, 0};
  const uint8_t indices[] = {0, 1, 1, 0};
  // Entry 0 is opaque red and entry 1 is blue with alpha 0. The indices run row by row: red,
  // clear, then clear, red.
  ASSERT_EQ(write_other_png(dir.file("pal.png"), PNG_FORMAT_RGBA_COLORMAP, indices, 2, 2, palette, 2), "");
  auto pal = read_image_file(Path(dir.file("pal.png")));
  ASSERT_TRUE(pal.ok()) << pal.error();
  EXPECT_EQ(pal->width, 2u);
  EXPECT_EQ(pal->height, 2u);
  // The clear pixels keep their blue of 255; transparency must not blank the colour.
  EXPECT_EQ(pal->pixels, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 255}));
}

TEST(Png, DamagedAndForeignBytesAreRefusedWithATextNeverACrash) {
  const std::string png = encode_png(gradient(20, 20)).value();
  struct Case {
    std::string bytes;
    std::string text;
  };
  for (const Case& c : {
           // The first two lack the PNG signature. The third is the signature alone. The fourth
           // ends after the 33 bytes of signature and IHDR, inside what follows them.
           Case{"", "Not a PNG file"},
           Case{"GIF89a....", "Not a PNG file"},
           Case{png.substr(0, 8), "unexpected end of PNG data"},
           Case{png.substr(0, 60), "unexpected end of PNG data"},
       }) {
    auto r = decode_png(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  // Byte 20 is the top byte of the height: 8 bytes of signature, 4 of length, 4 of type and 4 of
  // width come before it.
  std::string corrupt = png;
  corrupt[20] ^= 0x55;  // inside IHDR: its checksum no longer matches
  auto r = decode_png(corrupt);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

TEST(Png, ScreenshotBytesAreRecognisedByContent) {
  const RgbaImage img = gradient(3, 3);
  EXPECT_EQ(decode_image(encode_png(img).value()).value(), img);
  // The space after \xe0 ends the hex escape; a letter a directly behind it would be taken as
  // another hex digit.
  auto r = decode_image("\xff\xd8\xff\xe0 a jpeg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the image format could not be determined");
}

TEST(Png, FilesAreChosenByTheirExtension) {
  TempDir dir;
  const std::string png = encode_png(gradient(4, 4)).value();
  // The content is a valid PNG, so the refusal below can come from the extension alone.
  ASSERT_TRUE(atomic_write(dir.file("shot.jpg"), png).ok());
  EXPECT_EQ(read_image_file(Path(dir.file("shot.jpg"))).error(),
            "the image format could not be determined from the file extension");
  // Here the extension is accepted, so the error is the system's for opening the file.
  EXPECT_EQ(read_image_file(Path(dir.file("missing.png"))).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(write_image_file(Path(dir.file("out.bmp")), gradient(1, 1)).error(),
            "the image format could not be determined from the file extension");
  // The temporary file of a refused write is not left behind either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Png, PicturesThatCannotBeEncodedAreRefused) {
  RgbaImage broken(2, 2);
  // Width and height still ask for 16 bytes while 15 remain, so an encoder that relied on the
  // sizes would read past the end.
  broken.pixels.pop_back();
  EXPECT_FALSE(encode_png(broken).ok());
  EXPECT_FALSE(encode_png(RgbaImage()).ok());
}

TEST(Resize, TriangleFilterInterpolatesAndAverages) {
  // Doubling a two-pixel row: the inner samples blend 3:1.
  RgbaImage row(2, 1, 0, 0, 0, 255);
  row.at(1, 0)[0] = 255;
  const RgbaImage wide = resize_bilinear(row, 4, 1);
  std::vector<uint8_t> reds;
  for (uint32_t x = 0; x < 4; ++x) reds.push_back(wide.at(x, 0)[0]);
  // Output centres map to source positions -0.25, 0.25, 0.75 and 1.25. The outer two reach one
  // source pixel each and keep its value; the inner ones give 255 × 0.25 = 63.75, rounded to 64,
  // and 255 × 0.75 = 191.25, rounded to 191.
  EXPECT_EQ(reds, (std::vector<uint8_t>{0, 64, 191, 255}));
  // Halving a fine checkerboard averages it to mid grey everywhere inside.
  RgbaImage checker(8, 8);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const uint8_t v = (x + y) % 2 ? 255 : 0;
      uint8_t* p = checker.at(x, y);
      p[0] = p[1] = p[2] = v;
    }
  const RgbaImage half = resize_bilinear(checker, 4, 4);
  // Stretched to a 2:1 scale, a triangle weighs four source pixels 1:3:3:1, so black and white get
  // equal shares: 127.5, hence the tolerance of 1. At the border the filter is cut to 3:3:1 and
  // the shares differ, so the outer ring is left out.
  for (uint32_t y = 1; y < 3; ++y)
    for (uint32_t x = 1; x < 3; ++x) EXPECT_NEAR(half.at(x, y)[0], 128, 1) << x << "," << y;
}

TEST(Resize, SizesAndUniformPicturesAreKept) {
  const RgbaImage big(1920, 1080, 12, 34, 56, 255);
  // The ratio of about 2.18 gives uneven weights; they must still add up to one, or a flat colour
  // would drift.
  const RgbaImage small = resize_bilinear(big, 880, 495);
  EXPECT_EQ(small, RgbaImage(880, 495, 12, 34, 56, 255));
  const RgbaImage g = gradient(9, 7);
  EXPECT_EQ(resize_bilinear(g, 9, 7), g);
  // A zero target side gives an empty picture, and an empty source gives transparent black of the
  // requested size.
  EXPECT_EQ(resize_bilinear(g, 0, 5).pixels.size(), 0u);
  EXPECT_EQ(resize_bilinear(RgbaImage(), 2, 2), RgbaImage(2, 2, 0, 0, 0, 0));
}

TEST(FillRect, ClipsToThePicture) {
  struct Case {
    Rect rect;
    uint32_t painted;  // pixels of a 10 × 8 picture
  };
  for (const Case& c : {
           // The first case lies inside: 4 × 2 = 8. The second spans -5 to 1 on both axes and
           // leaves 2 × 2. In the last two the right edge is x + width: 6442450942 does not fit in
           // 32 bits, and 2147483647 covers all of row 0, 10 pixels.
           Case{{2, 3, 4, 2}, 8},
           Case{{-5, -5, 7, 7}, 4},
           Case{{8, 6, 100, 100}, 4},
           Case{{-1000, -1000, 5000, 5000}, 80},
           Case{{10, 0, 5, 5}, 0},
           Case{{0, 8, 5, 5}, 0},
           Case{{-5, 0, 5, 5}, 0},
           Case{{3, 3, 0, 4}, 0},
           Case{{std::numeric_limits<int32_t>::max(), 0, std::numeric_limits<uint32_t>::max(), 1}, 0},
           Case{{std::numeric_limits<int32_t>::min(), 0, std::numeric_limits<uint32_t>::max(), 1}, 10},
       }) {
    RgbaImage img(10, 8, 255, 255, 255, 255);
    fill_rect(img, c.rect, Rgba{1, 2, 3, 4});
    uint32_t painted = 0;
    // One red byte per pixel is tested. The fill must store its colour, not blend it: alpha 4 over
    // white would leave red near 251 instead of 1.
    for (size_t i = 0; i < img.pixels.size(); i += 4) painted += img.pixels[i] == 1;
    EXPECT_EQ(painted, c.painted) << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
  }
}

TEST(ScaleRect, CoversEveryDevicePixelTheBoxTouches) {
  struct Case {
    Rect in;
    double factor;
    Rect out;
  };
  for (const Case& c : {
           // Left and top round down, right and bottom round up. For x = -3, width 2 and factor
           // 1.5 the edges are -4.5 and -1.5, giving -5 to -1 and width 4; truncation would start
           // at -4. Factors 0 and NaN leave the rectangle alone, and 1e12 clamps every field to
           // its type's range.
           Case{{10, 20, 30, 40}, 2.0, {20, 40, 60, 80}},
           Case{{1, 1, 1, 1}, 1.5, {1, 1, 2, 2}},
           Case{{-3, 0, 2, 2}, 1.5, {-5, 0, 4, 3}},
           Case{{5, 5, 5, 5}, 1.0, {5, 5, 5, 5}},
           Case{{5, 5, 5, 5}, 0.0, {5, 5, 5, 5}},
           Case{{5, 5, 5, 5}, std::numeric_limits<double>::quiet_NaN(), {5, 5, 5, 5}},
           Case{{-2, 3, 4, 4}, 1e12, {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()}},
       }) {
    EXPECT_EQ(scale_rect(c.in, c.factor), c.out) << c.factor;
  }
}

}  // namespace
}  // namespace vs::evidence
