// The quick PNG path for the common picture: 8-bit RGB or RGBA, not
// interlaced, one run of IDAT chunks (what browsers hand over as
// screenshots and what the recorder writes as frames). Inflating goes
// through libdeflate, deflating through the run coder of deflate_runs.h;
// libpng (image.cpp) stays the reader of every other PNG and the writer of
// visual baselines.
//
// Every function here answers none for anything outside the common case or
// anything it finds wrong (a chunk's CRC, the zlib stream, the amount of
// image data, an unknown row filter): the caller then hands the bytes to
// libpng, whose answer and error text stand. So the quick path never
// accepts what libpng refuses, and decodes to the same pixels as libpng.
//
// Threads: any; each thread keeps its own libdeflate state. Nothing here
// keeps the input past the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/rgba_image.h"

namespace vs::evidence::png_fast {

// What the chunk walk found in a PNG of the common case.
struct Layout {
  uint32_t width = 0;
  uint32_t height = 0;
  // 3 for RGB, 4 for RGBA.
  uint32_t channels = 0;
  // The IHDR chunk (length, type, data and CRC).
  std::string_view ihdr;
  // The data of each IDAT chunk, in order.
  std::vector<std::string_view> idat;
};

// Walks the chunks: the signature, IHDR first (8-bit RGB or RGBA, no
// interlace, standard compression and filter method, a size libpng would
// decode within kMaxImageBytes), every chunk's CRC, the IDAT chunks one
// after the other, IEND last. Ancillary chunks are skipped, except tRNS
// (a transparent colour libpng would turn into alpha): none. Critical
// chunks other than IHDR, IDAT and IEND (PLTE): none.
std::optional<Layout> read_layout(std::string_view bytes);

// Decodes a PNG of the common case to 8-bit RGBA (an opaque alpha added to
// RGB); none otherwise or when the data is damaged.
std::optional<driver::RgbaImage> decode(std::string_view bytes);

// The PNG with only its IHDR, IDAT and IEND chunks when it is 8-bit RGBA
// and not interlaced (read_layout holds) and its image data inflates to
// exactly the picture's rows, each with a known filter; none otherwise.
// The pixels read back the same: the chunks left out change nothing this
// library reads.
std::optional<std::string> plain_rgba(std::string_view bytes);

// An RGB PNG whose rows all use the "up" filter (the first may use none),
// as a browser's fast screenshot does, turned into the 8-bit RGBA PNG that
// encode_fast writes for the same pixels, byte for byte, without going
// through the pixels: the filtered rows are widened with an alpha byte (255
// in the first row, zero difference below it) and coded afresh. None for
// any other PNG or when the image data does not inflate to exactly the
// picture's rows.
std::optional<std::string> rgba_of_up_rgb(std::string_view bytes);

// Encodes an 8-bit RGBA PNG: every row but the first with the "up" filter,
// one IDAT chunk coded by append_zlib_runs (deflate_runs.h). None when the
// pixel buffer does not match the size or the picture is empty.
std::optional<std::string> encode_fast(const driver::RgbaImage& image);

}  // namespace vs::evidence::png_fast
