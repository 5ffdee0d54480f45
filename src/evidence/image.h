// Picture primitives shared by the run recorder, redaction and visual
// baselines: PNG decoding and encoding (libpng, with a quick libdeflate path
// for 8-bit RGB and RGBA pictures that are not interlaced, png_fast.h), a
// triangle-filter resize and rectangle painting.
//
// Every picture is a driver::RgbaImage: 8-bit red, green, blue, alpha, rows
// from the top. Decoding converts whatever the file holds (palette, grey,
// 16-bit, with or without alpha) to that form; encoding always writes an
// 8-bit RGBA PNG of the picture's own size. Colour values are taken as
// stored: gamma and colour-profile chunks are not applied, so a picture
// reads back exactly as it was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"
#include "driver/records.h"
#include "driver/rgba_image.h"

namespace vs::evidence {

using driver::Rect;
using driver::RgbaImage;

// One colour with its alpha.
struct Rgba {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;
  bool operator==(const Rgba&) const = default;
};

// Pixel bytes a decoded picture may hold (512 MiB); larger pictures are
// refused instead of exhausting memory.
inline constexpr uint64_t kMaxImageBytes = uint64_t{512} << 20;

// Decodes PNG bytes to 8-bit RGBA. The error is libpng's own text (or
// "the image is too large to decode" above kMaxImageBytes).
Result<RgbaImage, std::string> decode_png(std::string_view bytes);

// Decodes a picture whose format is recognised from its first bytes (a
// screenshot handed over by a driver). PNG is the one format taken; other
// content fails with "the image format could not be determined".
Result<RgbaImage, std::string> decode_image(std::string_view bytes);

// How hard the encoder compresses: `Normal` is zlib's default level with
// adaptive row filters (libpng); `Fast` (run frames, taken at every step)
// is libdeflate's fastest level with the "up" filter on every row, many
// times quicker for a somewhat larger file. Both decode to the same pixels.
enum class PngEffort : uint8_t { Normal, Fast };

// Encodes the picture as an 8-bit RGBA PNG. Fails for a picture whose
// pixel buffer does not match its size, or with libpng's text.
Result<std::string, std::string> encode_png(const RgbaImage& image, PngEffort effort = PngEffort::Normal);

// The frame PNG for screenshot bytes with nothing to paint on them, made
// without decoding to pixels: an 8-bit RGBA PNG (not interlaced, every
// chunk's CRC holding, its image data inflating to exactly its rows) is
// kept with only its IHDR, IDAT and IEND chunks; an
// RGB PNG whose rows use the "up" filter (a browser's fast screenshot) is
// widened to RGBA in its filtered form and coded afresh, the same bytes as
// encode_png(decode_png(bytes), Fast). None for anything else: that is
// decoded and encoded.
std::optional<std::string> unpainted_frame_png(std::string_view bytes);

// Reads a picture file, decoding it with the format its extension names
// (".png", any letter case). Errors: the operating system's text for a file
// that cannot be read, "the image format could not be determined from the
// file extension" for another extension, else the decoder's text.
Result<RgbaImage, std::string> read_image_file(const Path& path);

// Writes the picture to `path` in the format its extension names (".png")
// through a temporary file renamed over the target (mode 0666 less the
// umask, as for any new file). Errors: "the image
// format could not be determined from the file extension", the encoder's
// text, or the operating system's text.
Result<void, std::string> write_image_file(const Path& path, const RgbaImage& image);

// The picture scaled to w × h with a triangle (bilinear) filter whose reach
// widens with the reduction, so a narrowed picture averages every source
// pixel it covers. A zero width or height gives an empty picture of that
// size; an empty source gives a transparent black picture.
RgbaImage resize_bilinear(const RgbaImage& image, uint32_t w, uint32_t h);

// Paints the rectangle, clipped to the picture, with one colour. The sums
// x + width and y + height are taken in 64 bits; a rectangle whose right or
// bottom edge is at or left of / above the picture, or whose clipped area is
// empty, paints nothing.
void fill_rect(RgbaImage& image, const Rect& rect, Rgba colour);

// The rectangle with every number multiplied by `factor` (a device scale
// factor: CSS pixels to device pixels). The left and top edges round down
// and the right and bottom edges round up, so the scaled box covers every
// device pixel the CSS box touches; results saturate at the integer limits.
// A factor that is not a positive finite number leaves the rectangle
// unchanged.
Rect scale_rect(const Rect& rect, double factor);

}  // namespace vs::evidence
