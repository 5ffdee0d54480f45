// The quick PNG path: it reads every row filter and chunk split libpng
// writes to the same pixels, hands every picture outside its case and every
// damaged one back to libpng, makes an unpainted frame from a browser's
// PNG without decoding it, and writes PNGs libpng reads back exactly.
#include "evidence/png_fast.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <optional>
#include <string>
#include <vector>

#include "evidence/image.h"

namespace vs::evidence {
namespace {

using driver::RgbaImage;

RgbaImage pattern(uint32_t w, uint32_t h, bool opaque) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 29 + y * 3);
      p[1] = static_cast<uint8_t>(y * 53);
      p[2] = static_cast<uint8_t>((x ^ y) * 11);
      p[3] = opaque ? 255 : static_cast<uint8_t>(200 - x);
    }
  return img;
}

// How the test writes a PNG with libpng's full writer.
struct Layout {
  bool rgba = true;
  int filter = PNG_ALL_FILTERS;
  // A small zlib buffer splits the image data over many IDAT chunks.
  size_t zbuf = 8192;
  bool interlace = false;
  // Adds gAMA and tEXt chunks before the image data.
  bool ancillary = false;
  // For RGB: the colour that tRNS makes transparent.
  std::optional<png_color_16> transparent;
};

void on_write(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void on_flush(png_structp) {}

std::string libpng_encode(const RgbaImage& img, const Layout& l) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> rgb;
  std::vector<png_bytep> rows(img.height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test picture";
    return {};
  }
  png_set_write_fn(png, &out, on_write, on_flush);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, l.filter);
  png_set_compression_buffer_size(png, l.zbuf);
  png_set_IHDR(png, info, img.width, img.height, 8, l.rgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               l.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (l.ancillary) {
    png_set_gAMA(png, info, 0.45455);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Software");
    text.text = const_cast<char*>("test");
    png_set_text(png, info, &text, 1);
  }
  if (l.transparent) {
    png_color_16 c = *l.transparent;
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  const size_t channels = l.rgba ? 4 : 3;
  rgb.resize(size_t{img.width} * img.height * channels);
  for (size_t i = 0, n = size_t{img.width} * img.height; i < n; ++i)
    for (size_t c = 0; c < channels; ++c) rgb[i * channels + c] = img.pixels[i * 4 + c];
  for (uint32_t y = 0; y < img.height; ++y) rows[y] = rgb.data() + size_t{y} * img.width * channels;
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The chunk types in file order.
std::vector<std::string> chunks(const std::string& png) {
  std::vector<std::string> out;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + pos);
    const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    out.push_back(png.substr(pos + 4, 4));
    pos += len + 12;
  }
  return out;
}

// libpng's own reading (simplified API), independent of the quick path.
std::optional<RgbaImage> libpng_decode(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out(image.width, image.height);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Sets the four bytes at `at` to the big-endian number.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The CRC of a chunk's type and data.
uint32_t chunk_crc(const std::string& type_and_data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size())));
}

// The PNG with one more chunk, CRC and all, right before IEND.
std::string with_chunk(std::string png, const std::string& type, const std::string& data) {
  std::string chunk(4, '\0');
  put32(chunk, 0, static_cast<uint32_t>(data.size()));
  chunk += type + data + std::string(4, '\0');
  put32(chunk, chunk.size() - 4, chunk_crc(type + data));
  png.insert(png.size() - 12, chunk);
  return png;
}

// Rewrites the IHDR height and its CRC.
std::string with_height(std::string png, uint32_t height) {
  put32(png, 20, height);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put32(png, 29, static_cast<uint32_t>(crc));
  return png;
}

TEST(QuickPng, EveryFilterAndChunkSplitDecodesToTheWrittenPixels) {
  for (bool rgba : {true, false}) {
    for (int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                       PNG_ALL_FILTERS}) {
      for (size_t zbuf : {size_t{8192}, size_t{64}}) {
        SCOPED_TRACE(testing::Message() << "rgba " << rgba << " filter " << filter << " zbuf " << zbuf);
        const RgbaImage img = pattern(37, 11, !rgba);
        const std::string png = libpng_encode(img, {.rgba = rgba, .filter = filter, .zbuf = zbuf});
        const std::vector<std::string> kinds = chunks(png);
        if (zbuf == 64) {
          EXPECT_GT(std::count(kinds.begin(), kinds.end(), "IDAT"), 1);
        }
        auto quick = png_fast::decode(png);
        ASSERT_TRUE(quick);
        EXPECT_EQ(*quick, img);
        EXPECT_EQ(decode_png(png).value(), img);
      }
    }
  }
}

TEST(QuickPng, PicturesOutsideItsCaseOrDamagedGoToLibpng) {
  const RgbaImage img = pattern(20, 10, false);
  const std::string png = libpng_encode(img, {});

  // Interlaced: libpng's reading.
  const std::string interlaced = libpng_encode(img, {.interlace = true});
  EXPECT_FALSE(png_fast::decode(interlaced));
  EXPECT_EQ(decode_png(interlaced).value(), img);

  // RGB with a transparent colour: the pixels of that colour lose their alpha.
  RgbaImage opaque = pattern(20, 10, true);
  png_color_16 key{};
  key.red = opaque.at(3, 4)[0];
  key.green = opaque.at(3, 4)[1];
  key.blue = opaque.at(3, 4)[2];
  const std::string keyed = libpng_encode(opaque, {.rgba = false, .transparent = key});
  EXPECT_FALSE(png_fast::decode(keyed));
  auto keyed_back = decode_png(keyed);
  ASSERT_TRUE(keyed_back.ok()) << keyed_back.error();
  EXPECT_EQ(keyed_back->at(3, 4)[3], 0);
  EXPECT_EQ(keyed_back->at(0, 0)[3], 255);

  // More image data than the header's rows: libpng reads the rows it needs.
  const std::string shorter = with_height(png, 9);
  EXPECT_FALSE(png_fast::decode(shorter));
  auto cut = decode_png(shorter);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->height, 9u);
  EXPECT_TRUE(std::equal(cut->pixels.begin(), cut->pixels.end(), img.pixels.begin()));

  // Damage the quick path must not accept, and libpng refuses as well.
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string flipped = png;
  flipped[idat + 20] ^= 0x10;  // the chunk's CRC no longer holds
  const std::string truncated = png.substr(0, idat + 30);
  for (const std::string& bad : {flipped, truncated, with_height(png, 11)}) {
    EXPECT_FALSE(png_fast::decode(bad));
    EXPECT_FALSE(decode_png(bad).ok());
  }
  for (const std::string& bad : {flipped, truncated, with_height(png, 11)}) EXPECT_FALSE(png_fast::plain_rgba(bad));
  // A critical chunk of no known kind after the image data: libpng's call.
  const std::string unknown_critical = with_chunk(png, "QUUX", "x");
  EXPECT_FALSE(png_fast::decode(unknown_critical));
  EXPECT_FALSE(png_fast::plain_rgba(unknown_critical));
  EXPECT_EQ(decode_png(unknown_critical).value(), img);
  // An unknown ancillary chunk changes nothing.
  EXPECT_EQ(png_fast::decode(with_chunk(png, "quUx", "x")), img);
}

TEST(QuickPng, AnUnpaintedFrameIsMadeWithoutDecodingWhereTheLayoutAllows) {
  // RGBA: kept, with only its image chunks.
  const RgbaImage img = pattern(30, 20, false);
  const std::string dressed = libpng_encode(img, {.zbuf = 128, .ancillary = true});
  const std::vector<std::string> dressed_kinds = chunks(dressed);
  ASSERT_NE(std::find(dressed_kinds.begin(), dressed_kinds.end(), "gAMA"), dressed_kinds.end());
  auto plain = unpainted_frame_png(dressed);
  ASSERT_TRUE(plain);
  std::vector<std::string> kinds = chunks(*plain);
  EXPECT_EQ(kinds.front(), "IHDR");
  EXPECT_EQ(kinds.back(), "IEND");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "IDAT"), static_cast<long>(kinds.size()) - 2);
  EXPECT_EQ(libpng_decode(*plain), img);
  EXPECT_EQ(unpainted_frame_png(*plain), plain);

  // RGB with "up" rows (in one IDAT chunk or many): the very bytes of
  // decoding and encoding the fast way.
  const RgbaImage opaque = pattern(30, 20, true);
  for (size_t zbuf : {size_t{8192}, size_t{64}}) {
    const std::string up = libpng_encode(opaque, {.rgba = false, .filter = PNG_FILTER_UP, .zbuf = zbuf});
    auto widened = unpainted_frame_png(up);
    ASSERT_TRUE(widened);
    EXPECT_EQ(*widened, encode_png(decode_png(up).value(), PngEffort::Fast).value());
    EXPECT_EQ(libpng_decode(*widened), opaque);
    // Damaged: its CRC, or fewer rows of data than the header says.
    std::string flipped = up;
    flipped[up.find("IDAT") + 6] ^= 0x01;
    EXPECT_FALSE(unpainted_frame_png(flipped));
    EXPECT_FALSE(unpainted_frame_png(with_height(up, 21)));
  }

  // Other filters, interlacing, other formats: decoded and encoded instead.
  EXPECT_FALSE(unpainted_frame_png(libpng_encode(opaque, {.rgba = false, .filter = PNG_FILTER_SUB})));
  EXPECT_FALSE(unpainted_frame_png(libpng_encode(img, {.interlace = true})));
  EXPECT_FALSE(unpainted_frame_png("GIF89a"));
}

TEST(QuickPng, FastEncodingIsAnRgbaPngLibpngReadsBackExactly) {
  for (const RgbaImage& img : {pattern(1, 1, false), pattern(37, 11, false), RgbaImage(300, 200, 9, 9, 9)}) {
    auto png = encode_png(img, PngEffort::Fast);
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_EQ(chunks(*png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(libpng_decode(*png), img);
    // What the recorder writes can be kept again as it is.
    EXPECT_EQ(unpainted_frame_png(*png), *png);
  }
  RgbaImage broken(2, 2);
  broken.pixels.pop_back();
  EXPECT_FALSE(png_fast::encode_fast(broken));
  EXPECT_FALSE(png_fast::encode_fast(RgbaImage()));
}

}  // namespace
}  // namespace vs::evidence
