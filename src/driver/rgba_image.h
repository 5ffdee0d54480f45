// A screenshot in memory: RGBA, 4 bytes per pixel, rows top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vs::driver {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // width × height × 4 bytes: red, green, blue, alpha.
  std::vector<uint8_t> pixels;

  RgbaImage() = default;
  // A picture of the given size filled with one colour.
  RgbaImage(uint32_t w, uint32_t h, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0, uint8_t a = 255)
      : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4) {
    for (size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = r;
      pixels[i + 1] = g;
      pixels[i + 2] = b;
      pixels[i + 3] = a;
    }
  }

  // The first byte of the pixel at (x, y); the caller keeps x < width and
  // y < height.
  uint8_t* at(uint32_t x, uint32_t y) { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return &pixels[(static_cast<size_t>(y) * width + x) * 4];
  }

  bool operator==(const RgbaImage&) const = default;
};

}  // namespace vs::driver
