#include "capture/screen/screenshot.h"

#include <turbojpeg.h>

#include <climits>
#include <cstring>
#include <exception>
#include <sstream>

#include "base/base64.h"
#include "capture/screen/x11_capturer.h"
#include "core/app.h"

namespace kiv::screen {
namespace {

// Writes one whole line at once, so lines of concurrent captures do not interleave mid-line.
void print_line(std::ostream& out, const std::string& line) { out << (line + "\n") << std::flush; }

}  // namespace

Result<DisplayRect> find_primary_display(const std::vector<DisplayRect>& displays) {
  for (const auto& d : displays) {
    if (d.x == 0 && d.y == 0) return d;
  }
  return Err(kNoPrimaryDisplayText);
}

Result<RgbaImage> halve_image(const RgbaImage& source) {
  const std::size_t w = source.width;
  const std::size_t h = source.height;
  const std::size_t nw = w / 2;
  const std::size_t nh = h / 2;
  // A capturer that hands over fewer bytes than its size promises must not make us read past
  // the buffer; that is the one way the half image cannot be formed.
  if (source.pixels.size() < w * h * 4) return Err(kHalfImageText);

  RgbaImage half;
  half.width = static_cast<std::uint32_t>(nw);
  half.height = static_cast<std::uint32_t>(nh);
  half.pixels.resize(nw * nh * 4);
  const std::uint8_t* src = source.pixels.data();
  std::uint8_t* dst = half.pixels.data();
  for (std::size_t y = 0; y < nh; ++y) {
    const std::uint8_t* row = src + (2 * y * w) * 4;
    for (std::size_t x = 0; x < nw; ++x) {
      std::memcpy(dst, row + 2 * x * 4, 4);
      dst += 4;
    }
  }
  if (half.pixels.size() != nw * nh * 4) return Err(kHalfImageText);
  return half;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width > INT_MAX / 4 || image.height > INT_MAX ||
      image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return Err("JPEG encoder: image buffer does not match its size");
  }
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return Err(std::string("JPEG encoder: ") + tjGetErrorStr2(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // TJPF_RGBX reads three colour bytes and skips the fourth, which is exactly dropping alpha
  // without blending, and spares a separate RGB copy of the image.
  const int rc = tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width),
                             static_cast<int>(image.width) * 4, static_cast<int>(image.height),
                             TJPF_RGBX, &jpeg, &jpeg_size, TJSAMP_420, quality, 0);
  if (rc != 0) {
    std::string text = std::string("JPEG encoder: ") + tjGetErrorStr2(handle);
    tjFree(jpeg);
    tjDestroy(handle);
    return Err(std::move(text));
  }
  std::vector<std::uint8_t> bytes(jpeg, jpeg + jpeg_size);
  tjFree(jpeg);
  tjDestroy(handle);
  return bytes;
}

Result<std::string> capture_screenshot(ScreenCapturer& capturer, std::ostream& out) {
  print_line(out, "Capturing screenshot...");
  auto captured = capturer.capture_primary();
  if (!captured) return std::move(captured).take_error();
  const RgbaImage& image = *captured;

  std::ostringstream size_line;
  size_line << "Downsampling from " << image.width << "x" << image.height << " to "
            << image.width / 2 << "x" << image.height / 2;
  print_line(out, size_line.str());
  auto half = halve_image(image);
  if (!half) return std::move(half).take_error();

  auto jpeg = encode_jpeg(*half);
  if (!jpeg) return std::move(jpeg).take_error();
  print_line(out, "Downsampled JPEG size: " + std::to_string(jpeg->size() / 1024) + " KB");

  std::string text = base64_encode(jpeg->data(), jpeg->size());
  print_line(out, "Screenshot captured, downsampled, and encoded successfully!");
  return text;
}

std::shared_ptr<ScreenCapturer> capturer_for(const App& app) {
  if (app.screen_capturer) return app.screen_capturer;
  X11ScreenCapturer::Options options;
  options.display_name = app.env.get("DISPLAY").value_or("");
  return std::make_shared<X11ScreenCapturer>(std::move(options));
}

}  // namespace kiv::screen
