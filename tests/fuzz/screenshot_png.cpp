// The screenshot bytes a browser hands over, read by the quick PNG path
// (evidence/png_fast.h) and by the frame maker of the run recorder. Whatever
// the quick decoder accepts, libpng must read to the same pixels (the quick
// path never takes what libpng refuses, never answers otherwise); an
// unpainted frame made from the bytes must be a PNG that decodes to the
// same pixels as the bytes; the fast encoding of those pixels must read back
// exactly.
#include <png.h>

#include "evidence/image.h"
#include "evidence/png_fast.h"
#include "fuzz_target.h"

using namespace vs;

namespace {

// libpng's own reading through its simplified API, beside the quick path.
std::optional<driver::RgbaImage> reference(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (uint64_t{image.width} * image.height * 4 > evidence::kMaxImageBytes) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  driver::RgbaImage out(image.width, image.height);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto quick = evidence::png_fast::decode(bytes);
  if (quick) {
    auto ref = reference(bytes);
    FUZZ_CHECK(ref.has_value(), "the quick path read what libpng refuses");
    FUZZ_CHECK(*ref == *quick, "the quick path and libpng read different pixels");
  }
  // An unpainted frame always decodes, to the screenshot's pixels.
  if (auto frame = evidence::unpainted_frame_png(bytes)) {
    auto pixels = evidence::decode_png(*frame);
    FUZZ_CHECK(pixels.ok(), "an unpainted frame does not decode");
    FUZZ_CHECK(quick && *pixels == *quick, "an unpainted frame shows other pixels");
  }
  if (quick) {
    auto png = evidence::encode_png(*quick, evidence::PngEffort::Fast);
    FUZZ_CHECK(png.ok(), "the fast encoding failed");
    auto back = reference(*png);
    FUZZ_CHECK(back.has_value() && *back == *quick, "the fast encoding does not read back exactly");
  }
  return 0;
}
