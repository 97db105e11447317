#pragma once
// Screenshot of the primary display, halved and encoded as JPEG for the ask.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace kiv::screen {

// A captured display as tightly packed RGBA rows.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Captures the primary display. Tests replace it through App::screen_capturer.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual Result<RgbaImage> capture_primary() = 0;
};

}  // namespace kiv::screen
