#pragma once
// Screenshot of the primary display, halved and encoded as JPEG for the ask.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv {
struct App;
}  // namespace kiv

namespace kiv::screen {

// Sizes and texts of the screenshot, in one place.
inline constexpr int kJpegQuality = 75;
inline constexpr const char* kNoPrimaryDisplayText = "Error: Could not find a primary display.";
inline constexpr const char* kHalfImageText = "Failed to create image from downsampled data";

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

// One display as the windowing system lists it, in desktop coordinates.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The first display whose top-left corner is (0, 0), or kNoPrimaryDisplayText.
Result<DisplayRect> find_primary_display(const std::vector<DisplayRect>& displays);

// Keeps the pixel at every even column of every even row: (w/2) x (h/2), no filtering.
// Fails with kHalfImageText when the source holds fewer bytes than its size says.
Result<RgbaImage> halve_image(const RgbaImage& source);

// JPEG of the image's colour bytes (alpha is dropped, not blended).
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality = kJpegQuality);

// The whole screenshot: capture, halve, JPEG, Base64, with its progress lines on `out`.
Result<std::string> capture_screenshot(ScreenCapturer& capturer, std::ostream& out);

// The capturer the application uses: App::screen_capturer, or the X11 one when that is null.
std::shared_ptr<ScreenCapturer> capturer_for(const App& app);

}  // namespace kiv::screen
