/*
 * Converts a raw pixel buffer to packed RGBA in two stages: the layout is checked and each colour
 * mask becomes a shift and a maximum, then every row is read through those. All rejections come
 * before the first byte of data is read, so the loops carry no bounds checks of their own.
 */
#include "capture/screen/pixel_layout.h"

#include <bit>
#include <cstring>
#include <string>

namespace kiv::screen {
namespace {

struct Channel {
  int shift = 0;
  std::uint64_t max = 0;  // the channel's largest value after shifting
};

// Zero is refused first because its trailing-zero count, 64, would be an invalid shift. Mask
// 0xf800 gives shift 11 and max 0x1f.
bool channel_of(std::uint64_t mask, Channel& channel) {
  if (mask == 0) return false;
  channel.shift = std::countr_zero(mask);
  // A single run leaves max as all ones, so adding one shares no bit with it: 0x1f & 0x20 is 0,
  // while 0x5 & 0x6 is 4 and fails.
  channel.max = mask >> channel.shift;
  // A channel must be one run of bits; anything else is no true-colour layout we know.
  return (channel.max & (channel.max + 1)) == 0;
}

std::uint8_t scaled(std::uint64_t pixel, const Channel& c) {
  const std::uint64_t v = (pixel >> c.shift) & c.max;
  if (c.max == 0xff) return static_cast<std::uint8_t>(v);
  // Adding half of max rounds to nearest: 16 of 31 gives 4095 / 31 = 132, and 31 gives 255.
  return static_cast<std::uint8_t>((v * 255 + c.max / 2) / c.max);
}

}  // namespace

Result<RgbaImage> rgba_from_pixels(const PixelLayout& layout, const std::uint8_t* data,
                                   std::size_t data_size) {
  const int bpp = layout.bits_per_pixel;
  if (bpp != 16 && bpp != 24 && bpp != 32) {
    return Err("Unsupported screen pixel format: " + std::to_string(bpp) + " bits per pixel");
  }
  Channel red, green, blue;
  if (!channel_of(layout.red_mask, red) || !channel_of(layout.green_mask, green) ||
      !channel_of(layout.blue_mask, blue)) {
    return Err("Unsupported screen pixel format: not a true-colour visual");
  }
  const std::size_t bytes_per_pixel = static_cast<std::size_t>(bpp) / 8;
  const std::size_t w = layout.width;
  const std::size_t h = layout.height;
  // The last row may lack its padding: two rows of three 24-bit pixels at 12 bytes per line need
  // 12 + 9 = 21 bytes.
  if (layout.bytes_per_line < w * bytes_per_pixel ||
      (h > 0 && data_size < layout.bytes_per_line * (h - 1) + w * bytes_per_pixel)) {
    return Err("Screen image is smaller than its size says");
  }

  RgbaImage image;
  image.width = layout.width;
  image.height = layout.height;
  image.pixels.resize(w * h * 4);
  std::uint8_t* out = image.pixels.data();
  const bool common =
      bpp == 32 && !layout.msb_first && red.max == 0xff && green.max == 0xff && blue.max == 0xff;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = data + y * layout.bytes_per_line;
    if (common) {
      // The usual case (32-bit little-endian true colour): one pass without per-byte assembly.
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* p = row + x * 4;
        const std::uint32_t pixel =
            static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        out[0] = static_cast<std::uint8_t>(pixel >> red.shift);
        out[1] = static_cast<std::uint8_t>(pixel >> green.shift);
        out[2] = static_cast<std::uint8_t>(pixel >> blue.shift);
        out[3] = 0xff;
        out += 4;
      }
      continue;
    }
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + x * bytes_per_pixel;
      std::uint64_t pixel = 0;
      for (std::size_t b = 0; b < bytes_per_pixel; ++b) {
        // Takes the most significant byte first in either order: little-endian bytes 00 f8 become
        // 0xf800.
        const std::size_t at = layout.msb_first ? b : bytes_per_pixel - 1 - b;
        pixel = (pixel << 8) | p[at];
      }
      out[0] = scaled(pixel, red);
      out[1] = scaled(pixel, green);
      out[2] = scaled(pixel, blue);
      out[3] = 0xff;
      out += 4;
    }
  }
  return image;
}

}  // namespace kiv::screen
