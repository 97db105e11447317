// Screenshot time at 1920x1080 on the X server named by DISPLAY (the test script's Xvfb): the
// capture with XShm and with XGetImage, then halving, JPEG and Base64 on their own, and the whole
// screenshot. The reference is one bare XGetImage of the same screen on an open connection,
// measured in the same run: the least any X11 screenshot pays to get the pixels.
#include "capture/screen/screenshot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "bench_util.h"
#include "capture/screen/x11_capturer.h"

// Xlib's macros clash with names in the headers above, so it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kRuns = 20;
constexpr int kWarmUp = 3;

double median_ms(const std::function<void()>& step) {
  return kiv::bench::median_ms(kWarmUp, kRuns, step);
}

// Something like a desktop: gradients with many small blocks of text-sized detail, so the JPEG
// has real work to do (a black screen encodes in no time).
void paint_desktop(Display* display) {
  const int screen = DefaultScreen(display);
  const int w = DisplayWidth(display, screen);
  const int h = DisplayHeight(display, screen);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen),
                               static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, 0,
                               nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  image->data = static_cast<char*>(
      std::malloc(static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(h)));
  unsigned state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned long r = static_cast<unsigned long>(x * 255 / w);
      unsigned long g = static_cast<unsigned long>(y * 255 / h);
      unsigned long b = 128;
      if ((y / 14) % 3 != 0 && (x / 8) % 5 != 4) {  // "text lines"
        state = state * 1103515245u + 12345u;
        if ((state >> 16) % 3 == 0) r = g = b = 20;
      }
      XPutPixel(image, x, y, (r << 16) | (g << 8) | b);
    }
  }
  GC gc = XCreateGC(display, RootWindow(display, screen), 0, nullptr);
  XPutImage(display, RootWindow(display, screen), gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  XFreeGC(display, gc);
  XSync(display, False);
  XDestroyImage(image);
}

}  // namespace

int main() {
  using namespace kiv::screen;
  // Kept open for the whole run: a test server resets (and repaints) when its last client leaves.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display; run with DISPLAY set (scripts/lib/services.sh)\n");
    return 1;
  }
  paint_desktop(display);
  const int screen = DefaultScreen(display);
  const unsigned w = static_cast<unsigned>(DisplayWidth(display, screen));
  const unsigned h = static_cast<unsigned>(DisplayHeight(display, screen));

  const double reference = median_ms([&] {
    XImage* image = XGetImage(display, RootWindow(display, screen), 0, 0, w, h, AllPlanes, ZPixmap);
    XDestroyImage(image);
  });

  X11ScreenCapturer::Options shm_options;
  X11ScreenCapturer shm(shm_options);
  X11ScreenCapturer::Options get_options;
  get_options.use_shm = false;
  X11ScreenCapturer get_image(get_options);

  RgbaImage frame;
  const double capture_shm = median_ms([&] { frame = std::move(*shm.capture_primary()); });
  const std::string shm_method = shm.last_method();
  const double capture_get = median_ms([&] { frame = std::move(*get_image.capture_primary()); });

  RgbaImage half;
  const double halving = median_ms([&] { half = std::move(*halve_image(frame)); });
  std::vector<std::uint8_t> jpeg;
  const double encoding = median_ms([&] { jpeg = std::move(*encode_jpeg(half)); });
  std::string text;
  const double base64 = median_ms([&] { text = kiv::base64_encode(jpeg.data(), jpeg.size()); });

  std::ostringstream quiet;
  const double whole_shm = median_ms([&] { (void)capture_screenshot(shm, quiet); });
  const double whole_get = median_ms([&] { (void)capture_screenshot(get_image, quiet); });

  std::printf("screenshot at %ux%u, medians of %d runs (ms); %s\n", w, h, kRuns,
              kiv::bench::cpus_text().c_str());
  std::printf("  reference: bare XGetImage on an open connection  %7.2f\n", reference);
  std::printf("  capture, %s (own connection, XRandR)          %7.2f\n", shm_method.c_str(),
              capture_shm);
  std::printf("  capture, XGetImage (own connection, XRandR)    %7.2f\n", capture_get);
  std::printf("  halving %ux%u -> %ux%u                     %7.2f\n", frame.width, frame.height,
              half.width, half.height, halving);
  std::printf("  JPEG quality 75 (%zu KB)                       %7.2f\n", jpeg.size() / 1024,
              encoding);
  std::printf("  Base64 (%zu KB)                                %7.2f\n", text.size() / 1024,
              base64);
  std::printf("  whole screenshot with XShm                     %7.2f  (%.2fx reference)\n",
              whole_shm, whole_shm / reference);
  std::printf("  whole screenshot with XGetImage                %7.2f  (%.2fx reference)\n",
              whole_get, whole_get / reference);
  std::printf("  goal: whole screenshot with XShm under 10 ms: %s\n",
              whole_shm < 10.0 ? "met" : "NOT met");
  XCloseDisplay(display);
  return 0;
}
