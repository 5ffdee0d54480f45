#include "evidence/image.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <vector>

#include "base/fs.h"
#include "evidence/png_fast.h"

namespace vs::evidence {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr const char* kUnknownFormat = "the image format could not be determined";
constexpr const char* kUnknownExtension =
    "the image format could not be determined from the file extension";

// State shared with libpng's callbacks. libpng reports errors by calling
// `on_error`, which records the text and jumps back to the setjmp point in
// the function that owns this state; nothing with a destructor lives in the
// frames that jump skips.
struct PngIo {
  std::string_view input;
  size_t pos = 0;
  std::string* output = nullptr;
  std::string error;
};

void on_error(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  io->error = msg != nullptr ? msg : "libpng error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->input.size() - io->pos < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(data, io->input.data() + io->pos, length);
  io->pos += length;
}

void on_write(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  io->output->append(reinterpret_cast<const char*>(data), length);
}

void on_flush(png_structp) {}

// Reads the PNG in `io` into `out`; false with `io.error` set on failure.
// `rows` is owned by the caller so that no object with a destructor is
// created between setjmp and a possible longjmp.
bool read_png_into(PngIo& io, png_structp png, png_infop info, RgbaImage& out,
                   std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &io, on_read);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (static_cast<uint64_t>(width) * height * 4 > kMaxImageBytes) {
    io.error = "the image is too large to decode";
    return false;
  }
  const int colour = png_get_color_type(png, info);
  // Palette to RGB, grey below 8 bits to 8 bits, tRNS to an alpha channel.
  png_set_expand(png);
  png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // An opaque alpha byte after each pixel where the file has no alpha.
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
    io.error = "unexpected PNG row layout";
    return false;
  }
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.pixels.data() + static_cast<size_t>(y) * width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

bool write_png_into(PngIo& io, png_structp png, png_infop info, const RgbaImage& image,
                    std::vector<png_bytep>& rows, PngEffort effort) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &io, on_write, on_flush);
  if (effort == PngEffort::Fast) {
    // Screens are mostly runs of one colour: the "up" filter turns repeated
    // rows into zeros, which the fastest zlib level still packs well.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  }
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

bool is_png_extension(const Path& path) {
  const auto ext = path.extension();
  if (!ext || ext->size() != 3) return false;
  std::string lower(*ext);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "png";
}

// Saturating conversion of a finite or infinite double to int64.
int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

uint32_t clamp_u32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// One output line's source window and weights for the triangle filter.
struct Taps {
  uint32_t left = 0;
  std::vector<float> weights;
};

// The triangle filter's taps for every output position along one axis of
// `src` source samples scaled to `dst` samples: the kernel 1 − |x| on
// [−1, 1], stretched by the reduction ratio when narrowing, normalised to
// sum 1.
std::vector<Taps> triangle_taps(uint32_t src, uint32_t dst) {
  std::vector<Taps> out(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * sratio;
  for (uint32_t o = 0; o < dst; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    left = std::clamp<int64_t>(left, 0, static_cast<int64_t>(src) - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    right = std::clamp<int64_t>(right, left + 1, src);
    const float mid = centre - 0.5f;
    Taps& t = out[o];
    t.left = static_cast<uint32_t>(left);
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float x = std::fabs((static_cast<float>(i) - mid) / sratio);
      const float w = x < 1.0f ? 1.0f - x : 0.0f;
      t.weights.push_back(w);
      sum += w;
    }
    if (sum > 0.0f) {
      for (float& w : t.weights) w /= sum;
    } else {
      // Cannot happen for a window around the centre; keep the nearest
      // sample rather than dividing by zero.
      std::fill(t.weights.begin(), t.weights.end(), 0.0f);
      t.weights[0] = 1.0f;
    }
  }
  return out;
}

}  // namespace

Result<RgbaImage, std::string> decode_png(std::string_view bytes) {
  if (bytes.size() < kPngSignature.size() || bytes.substr(0, kPngSignature.size()) != kPngSignature) {
    return err(std::string("Not a PNG file"));
  }
  // The common picture (8-bit RGB or RGBA, not interlaced) takes the quick
  // path; everything else, and anything the quick path finds wrong, goes
  // to libpng, whose answer stands.
  if (auto quick = png_fast::decode(bytes)) return std::move(*quick);
  PngIo io;
  io.input = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
  if (png == nullptr) return err(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return err(std::string("out of memory"));
  }
  RgbaImage out;
  std::vector<png_bytep> rows;
  const bool ok = read_png_into(io, png, info, out, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return err(std::move(io.error));
  return out;
}

Result<RgbaImage, std::string> decode_image(std::string_view bytes) {
  if (bytes.substr(0, kPngSignature.size()) == kPngSignature) return decode_png(bytes);
  return err(std::string(kUnknownFormat));
}

Result<std::string, std::string> encode_png(const RgbaImage& image, PngEffort effort) {
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return err(std::string("the pixel buffer does not match the image size"));
  }
  if (image.width == 0 || image.height == 0) {
    return err(std::string("Image width or height is zero in IHDR"));
  }
  if (effort == PngEffort::Fast) {
    if (auto quick = png_fast::encode_fast(image)) return std::move(*quick);
  }
  std::string output;
  PngIo io;
  io.output = &output;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
  if (png == nullptr) return err(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return err(std::string("out of memory"));
  }
  std::vector<png_bytep> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * image.width * 4);
  }
  const bool ok = write_png_into(io, png, info, image, rows, effort);
  png_destroy_write_struct(&png, &info);
  if (!ok) return err(std::move(io.error));
  return output;
}

std::optional<std::string> unpainted_frame_png(std::string_view bytes) {
  if (auto plain = png_fast::plain_rgba(bytes)) return plain;
  return png_fast::rgba_of_up_rgb(bytes);
}

Result<RgbaImage, std::string> read_image_file(const Path& path) {
  // The file is opened first, so a missing file reports the OS error
  // whatever its name.
  const std::string bytes = VS_TRY(read_file(path.str(), limits::kImage));
  if (!is_png_extension(path)) return err(std::string(kUnknownExtension));
  return decode_png(bytes);
}

Result<void, std::string> write_image_file(const Path& path, const RgbaImage& image) {
  if (!is_png_extension(path)) return err(std::string(kUnknownExtension));
  const std::string png = VS_TRY(encode_png(image));
  // Like any new file: readable by all, less what the umask takes away.
  return atomic_write(path.str(), png, 0666);
}

RgbaImage resize_bilinear(const RgbaImage& image, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) {
    RgbaImage out;
    out.width = w;
    out.height = h;
    return out;
  }
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return RgbaImage(w, h, 0, 0, 0, 0);
  }
  if (w == image.width && h == image.height) return image;

  // Vertical pass into floats (source width × h), then horizontal pass.
  const uint32_t sw = image.width;
  const std::vector<Taps> vt = triangle_taps(image.height, h);
  std::vector<float> mid(static_cast<size_t>(sw) * h * 4, 0.0f);
  for (uint32_t oy = 0; oy < h; ++oy) {
    const Taps& t = vt[oy];
    float* row = &mid[static_cast<size_t>(oy) * sw * 4];
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float wgt = t.weights[k];
      if (wgt == 0.0f) continue;
      const uint8_t* src = image.at(0, t.left + static_cast<uint32_t>(k));
      for (size_t i = 0; i < static_cast<size_t>(sw) * 4; ++i) row[i] += src[i] * wgt;
    }
  }
  const std::vector<Taps> ht = triangle_taps(sw, w);
  RgbaImage out(w, h, 0, 0, 0, 0);
  for (uint32_t oy = 0; oy < h; ++oy) {
    const float* row = &mid[static_cast<size_t>(oy) * sw * 4];
    for (uint32_t ox = 0; ox < w; ++ox) {
      const Taps& t = ht[ox];
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* px = row + (static_cast<size_t>(t.left) + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += px[c] * t.weights[k];
      }
      uint8_t* dst = out.at(ox, oy);
      for (int c = 0; c < 4; ++c) dst[c] = static_cast<uint8_t>(std::lround(std::clamp(acc[c], 0.0f, 255.0f)));
    }
  }
  return out;
}

void fill_rect(RgbaImage& image, const Rect& rect, Rgba colour) {
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) return;
  const int64_t right = int64_t{rect.x} + rect.width;
  const int64_t bottom = int64_t{rect.y} + rect.height;
  if (right < 0 || bottom < 0) return;
  const int64_t left = std::clamp<int64_t>(rect.x, 0, image.width);
  const int64_t top = std::clamp<int64_t>(rect.y, 0, image.height);
  const int64_t r = std::min<int64_t>(right, image.width);
  const int64_t b = std::min<int64_t>(bottom, image.height);
  if (r <= left || b <= top) return;
  for (int64_t y = top; y < b; ++y) {
    for (int64_t x = left; x < r; ++x) {
      uint8_t* px = image.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
      px[0] = colour.r;
      px[1] = colour.g;
      px[2] = colour.b;
      px[3] = colour.a;
    }
  }
}

Rect scale_rect(const Rect& rect, double factor) {
  if (!std::isfinite(factor) || factor <= 0.0 || factor == 1.0) return rect;
  const double left = std::floor(static_cast<double>(rect.x) * factor);
  const double top = std::floor(static_cast<double>(rect.y) * factor);
  const double right = std::ceil((static_cast<double>(rect.x) + rect.width) * factor);
  const double bottom = std::ceil((static_cast<double>(rect.y) + rect.height) * factor);
  Rect out;
  out.x = clamp_i32(to_i64(left));
  out.y = clamp_i32(to_i64(top));
  // The size is measured from the clamped corner, so the far edge stays
  // where the scaled box ends.
  out.width = clamp_u32(to_i64(right - out.x));
  out.height = clamp_u32(to_i64(bottom - out.y));
  return out;
}

}  // namespace vs::evidence
