#include "evidence/png_fast.h"

#include <libdeflate.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "evidence/deflate_runs.h"
#include "evidence/image.h"

namespace vs::evidence::png_fast {
namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
// The largest chunk length the format allows.
constexpr uint32_t kMaxChunk = 0x7fffffffu;

uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void put_be32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t crc_of(std::string_view type_and_data) {
  return libdeflate_crc32(0, type_and_data.data(), type_and_data.size());
}

// Appends a chunk: length, type, data, CRC over type and data.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type);
  out.append(data);
  put_be32(out, crc_of(std::string_view(out).substr(start)));
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// The zlib stream of the IDAT chunks in one piece: the chunks' own bytes
// when there is one, else a joined copy kept in `joined`.
std::string_view zlib_stream(const Layout& layout, std::string& joined) {
  if (layout.idat.size() == 1) return layout.idat.front();
  size_t total = 0;
  for (std::string_view part : layout.idat) total += part.size();
  joined.reserve(total);
  for (std::string_view part : layout.idat) joined.append(part);
  return joined;
}

// Inflates the image data into `out`, which must hold exactly the filtered
// rows; false unless the stream is sound and fills it exactly.
bool inflate_exact(const Layout& layout, uint8_t* out, size_t size) {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return false;
  std::string joined;
  const std::string_view stream = zlib_stream(layout, joined);
  size_t got = 0;
  const auto r = libdeflate_zlib_decompress(d, stream.data(), stream.size(), out, size, &got);
  return r == LIBDEFLATE_SUCCESS && got == size;
}

// Sixteen bytes as one vector (GCC and Clang): the row loops below run a
// whole screenshot per frame and are worth doing sixteen bytes at a time.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

// row[i] += prev[i], byte-wise.
void add_row(uint8_t* row, const uint8_t* prev, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 a;
    Bytes16 b;
    std::memcpy(&a, row + i, 16);
    std::memcpy(&b, prev + i, 16);
    a += b;
    std::memcpy(row + i, &a, 16);
  }
  for (; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

// dst[i] = row[i] - up[i], byte-wise.
void sub_row(uint8_t* dst, const uint8_t* row, const uint8_t* up, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 a;
    Bytes16 b;
    std::memcpy(&a, row + i, 16);
    std::memcpy(&b, up + i, 16);
    a -= b;
    std::memcpy(dst + i, &a, 16);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(row[i] - up[i]);
}

// Widens `w` RGB pixels to RGBA with the given alpha byte.
void widen_rgb(uint8_t* dst, const uint8_t* rgb, size_t w, uint8_t alpha = 255) {
  size_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four bytes read per pixel (the fourth is the next pixel's red, then
    // replaced by the alpha): all but the last pixel.
    for (; x + 1 < w; ++x) {
      uint32_t v;
      std::memcpy(&v, rgb + 3 * x, 4);
      v = (v & 0x00ffffffu) | (uint32_t{alpha} << 24);
      std::memcpy(dst + 4 * x, &v, 4);
    }
  }
  for (; x < w; ++x) {
    dst[4 * x] = rgb[3 * x];
    dst[4 * x + 1] = rgb[3 * x + 1];
    dst[4 * x + 2] = rgb[3 * x + 2];
    dst[4 * x + 3] = alpha;
  }
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - int{a});
  const int pb = std::abs(p - int{b});
  const int pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Reverses one row's filter in place. `row` holds `len` bytes, `prev` the
// row above already unfiltered (nullptr for the first row); `bpp` bytes per
// pixel. False for an unknown filter type.
bool unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t len, size_t bpp) {
  switch (filter) {
    case 0: return true;
    case 1:
      for (size_t i = bpp; i < len; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      if (prev != nullptr) add_row(row, prev, len);
      return true;
    case 3:
      for (size_t i = 0; i < len; ++i) {
        const unsigned left = i >= bpp ? row[i - bpp] : 0;
        const unsigned up = prev != nullptr ? prev[i] : 0;
        row[i] = static_cast<uint8_t>(row[i] + ((left + up) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < len; ++i) {
        const uint8_t left = i >= bpp ? row[i - bpp] : 0;
        const uint8_t up = prev != nullptr ? prev[i] : 0;
        const uint8_t corner = prev != nullptr && i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + paeth(left, up, corner));
      }
      return true;
    default: return false;
  }
}

}  // namespace

std::optional<Layout> read_layout(std::string_view bytes) {
  if (bytes.size() < kSignature.size() || bytes.substr(0, kSignature.size()) != kSignature) return std::nullopt;
  Layout layout;
  size_t pos = kSignature.size();
  bool idat_closed = false;
  bool first = true;
  while (true) {
    if (bytes.size() - pos < 12) return std::nullopt;
    const uint32_t length = be32(bytes.data() + pos);
    if (length > kMaxChunk || bytes.size() - pos - 12 < length) return std::nullopt;
    const std::string_view chunk = bytes.substr(pos, size_t{length} + 12);
    const std::string_view type = chunk.substr(4, 4);
    const std::string_view data = chunk.substr(8, length);
    if (crc_of(chunk.substr(4, size_t{length} + 4)) != be32(chunk.data() + 8 + length)) return std::nullopt;
    pos += chunk.size();
    if (first) {
      if (type != "IHDR" || length != 13) return std::nullopt;
      layout.width = be32(data.data());
      layout.height = be32(data.data() + 4);
      const auto depth = static_cast<uint8_t>(data[8]);
      const auto colour = static_cast<uint8_t>(data[9]);
      if (layout.width == 0 || layout.height == 0 || layout.width > kMaxChunk || layout.height > kMaxChunk)
        return std::nullopt;
      if (depth != 8 || (colour != 2 && colour != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0)
        return std::nullopt;
      if (uint64_t{layout.width} * layout.height * 4 > kMaxImageBytes) return std::nullopt;
      layout.channels = colour == 6 ? 4 : 3;
      layout.ihdr = chunk;
      first = false;
      continue;
    }
    if (type == "IDAT") {
      if (idat_closed) return std::nullopt;
      layout.idat.push_back(data);
      continue;
    }
    if (!layout.idat.empty()) idat_closed = true;
    if (type == "IEND") break;
    // Bit 5 of the first letter: ancillary. tRNS would change the alpha.
    const bool ancillary = (static_cast<unsigned char>(type[0]) & 0x20) != 0;
    if (!ancillary || type == "tRNS") return std::nullopt;
  }
  if (layout.idat.empty()) return std::nullopt;
  return layout;
}

std::optional<driver::RgbaImage> decode(std::string_view bytes) {
  auto layout = read_layout(bytes);
  if (!layout) return std::nullopt;
  const size_t w = layout->width;
  const size_t h = layout->height;
  const size_t ch = layout->channels;
  const size_t in_stride = w * ch + 1;
  driver::RgbaImage out;
  out.width = layout->width;
  out.height = layout->height;
  const size_t out_stride = w * 4;
  if (ch == 4) {
    // Inflated into the picture's own buffer and unfiltered in place: row
    // y moves down to y × stride, never past bytes still to be read.
    out.pixels.resize(h * in_stride);
    uint8_t* buf = out.pixels.data();
    if (!inflate_exact(*layout, buf, h * in_stride)) return std::nullopt;
    for (size_t y = 0; y < h; ++y) {
      const uint8_t filter = buf[y * in_stride];
      uint8_t* row = buf + y * out_stride;
      std::memmove(row, buf + y * in_stride + 1, out_stride);
      if (!unfilter_row(filter, row, y > 0 ? row - out_stride : nullptr, out_stride, 4)) return std::nullopt;
    }
    out.pixels.resize(h * out_stride);
    return out;
  }
  // RGB: inflated into scratch kept by the thread, unfiltered there, and
  // widened into the picture with an opaque alpha.
  thread_local std::vector<uint8_t> filtered;
  if (filtered.size() < h * in_stride) filtered.resize(h * in_stride);
  if (!inflate_exact(*layout, filtered.data(), h * in_stride)) return std::nullopt;
  out.pixels.resize(h * out_stride);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = filtered.data() + y * in_stride + 1;
    const uint8_t* prev = y > 0 ? row - in_stride : nullptr;
    if (!unfilter_row(row[-1], row, prev, w * 3, 3)) return std::nullopt;
    widen_rgb(out.pixels.data() + y * out_stride, row, w);
  }
  return out;
}

std::optional<std::string> plain_rgba(std::string_view bytes) {
  auto layout = read_layout(bytes);
  if (!layout || layout->channels != 4) return std::nullopt;
  // Kept only when its image data inflates to exactly the rows, each with
  // a known filter: a frame kept as it comes always decodes.
  const size_t rows_size = size_t{layout->height} * (size_t{layout->width} * 4 + 1);
  thread_local std::vector<uint8_t> rows;
  if (rows.size() < rows_size) rows.resize(rows_size);
  if (!inflate_exact(*layout, rows.data(), rows_size)) return std::nullopt;
  for (size_t at = 0; at < rows_size; at += size_t{layout->width} * 4 + 1)
    if (rows[at] > 4) return std::nullopt;
  std::string out;
  size_t idat_bytes = 0;
  for (std::string_view part : layout->idat) idat_bytes += part.size() + 12;
  out.reserve(kSignature.size() + layout->ihdr.size() + idat_bytes + 12);
  out.append(kSignature);
  out.append(layout->ihdr);
  for (std::string_view part : layout->idat) put_chunk(out, "IDAT", part);
  put_chunk(out, "IEND", {});
  return out;
}

namespace {

// Scratch for the filtered rows of one picture, kept by the thread: a frame
// is made at every step, and a fresh buffer of this size would be new pages
// each time.
std::vector<uint8_t>& filtered_scratch(size_t size) {
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < size) scratch.resize(size);
  return scratch;
}

// The 8-bit RGBA PNG of `filtered`, the picture's filtered rows (a filter
// byte, then width × 4 bytes, per row): one IDAT chunk coded by
// append_zlib_runs.
std::optional<std::string> png_of_filtered(uint32_t width, uint32_t height, const uint8_t* filtered,
                                           size_t size) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.append("\x08\x06\x00\x00\x00", 5);
  std::string out;
  out.reserve(64 * 1024);
  out.append(kSignature);
  put_chunk(out, "IHDR", ihdr);
  // The IDAT chunk is written in place; its length is filled in after.
  const size_t idat_at = out.size();
  put_be32(out, 0);
  out.append("IDAT");
  append_zlib_runs(out, filtered, size);
  const size_t n = out.size() - idat_at - 8;
  if (n > kMaxChunk) return std::nullopt;
  for (int i = 0; i < 4; ++i) out[idat_at + i] = static_cast<char>(n >> (24 - 8 * i));
  put_be32(out, crc_of(std::string_view(out).substr(idat_at + 4)));
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace

std::optional<std::string> rgba_of_up_rgb(std::string_view bytes) {
  auto layout = read_layout(bytes);
  if (!layout || layout->channels != 3) return std::nullopt;
  const size_t w = layout->width;
  const size_t h = layout->height;
  const size_t in_stride = w * 3 + 1;
  const size_t out_stride = w * 4 + 1;
  thread_local std::vector<uint8_t> rgb;
  if (rgb.size() < h * in_stride) rgb.resize(h * in_stride);
  if (!inflate_exact(*layout, rgb.data(), h * in_stride)) return std::nullopt;
  // The rows as encode_fast filters them: the first unfiltered ("up" over
  // the zero row above is the same), the others "up". An opaque alpha
  // under an opaque alpha differs by zero.
  if (rgb[0] != 0 && rgb[0] != 2) return std::nullopt;
  for (size_t y = 1; y < h; ++y)
    if (rgb[y * in_stride] != 2) return std::nullopt;
  std::vector<uint8_t>& out = filtered_scratch(h * out_stride);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* dst = out.data() + y * out_stride;
    dst[0] = y == 0 ? 0 : 2;
    widen_rgb(dst + 1, rgb.data() + y * in_stride + 1, w, y == 0 ? 255 : 0);
  }
  return png_of_filtered(layout->width, layout->height, out.data(), h * out_stride);
}

std::optional<std::string> encode_fast(const driver::RgbaImage& image) {
  const size_t w = image.width;
  const size_t h = image.height;
  if (w == 0 || h == 0 || image.pixels.size() != w * h * 4) return std::nullopt;
  if (image.width > kMaxChunk || image.height > kMaxChunk) return std::nullopt;
  const size_t stride = w * 4;
  const size_t filtered_size = h * (stride + 1);
  std::vector<uint8_t>& filtered = filtered_scratch(filtered_size);
  const uint8_t* px = image.pixels.data();
  for (size_t y = 0; y < h; ++y) {
    uint8_t* dst = filtered.data() + y * (stride + 1);
    const uint8_t* row = px + y * stride;
    if (y == 0) {
      dst[0] = 0;
      std::memcpy(dst + 1, row, stride);
      continue;
    }
    dst[0] = 2;
    sub_row(dst + 1, row, row - stride, stride);
  }
  return png_of_filtered(image.width, image.height, filtered.data(), filtered_size);
}

}  // namespace vs::evidence::png_fast
