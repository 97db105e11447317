#pragma once
// Turning the rows of a server image into tightly packed RGBA. Kept apart from Xlib so the
// layouts a test server does not offer (padded rows, other channel orders, 16 and 24 bits per
// pixel, big-endian pixels) can be checked on made-up buffers.

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "capture/screen/screenshot.h"

namespace kiv::screen {

struct PixelLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_line = 0;  // may exceed width * bytes per pixel (padded rows)
  int bits_per_pixel = 32;         // 16, 24 or 32
  bool msb_first = false;          // byte order of one pixel in memory
  std::uint64_t red_mask = 0xff0000;
  std::uint64_t green_mask = 0x00ff00;
  std::uint64_t blue_mask = 0x0000ff;
};

// RGBA with alpha 255; channels narrower than 8 bits are scaled to the full range.
Result<RgbaImage> rgba_from_pixels(const PixelLayout& layout, const std::uint8_t* data,
                                   std::size_t data_size);

}  // namespace kiv::screen
