// The X11 capturer against the test script's Xvfb (1920x1080, 24 bits, one RandR output at
// (0, 0)): a pattern drawn on the root window must come back pixel for pixel, and halved in the
// JPEG.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "capture/screen/screenshot.h"
#include "capture/screen/x11_capturer.h"
#include "core/app.h"
#include "screen/jpeg_check.h"

// Xlib's macros (None, Status, Bool) clash with names in the headers above, so it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv::screen {
namespace {

using ::kiv::testing::decode_base64_jpeg;

struct Rgb {
  std::uint8_t r, g, b;
};

// Colours that tell the channels apart: a swapped red and blue, or a shifted channel, changes
// every one of them.
constexpr std::array<Rgb, 12> kPalette = {{{255, 0, 0},
                                           {0, 255, 0},
                                           {0, 0, 255},
                                           {200, 100, 50},
                                           {50, 100, 200},
                                           {255, 255, 0},
                                           {0, 255, 255},
                                           {255, 0, 255},
                                           {30, 60, 90},
                                           {128, 128, 128},
                                           {255, 255, 255},
                                           {0, 0, 0}}};
constexpr int kBlockW = 240;  // 8 columns of blocks
constexpr int kBlockH = 180;  // 6 rows of blocks

Rgb expected_at(int x, int y) {
  const int column = x / kBlockW;
  const int row = y / kBlockH;
  return kPalette[static_cast<std::size_t>(row * 8 + column + row) % kPalette.size()];
}

const char* display_name() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

// Paints the block pattern on the root window and waits until the server has drawn it. The
// connection must stay open while the test runs: a test server without -noreset resets, and
// repaints the root window, when its last client leaves.
void draw_pattern(Display* display) {
  ASSERT_NE(display, nullptr) << "these tests need the X server that scripts/test starts";
  const int screen = DefaultScreen(display);
  ASSERT_EQ(DisplayWidth(display, screen), 1920);
  ASSERT_EQ(DisplayHeight(display, screen), 1080);
  const Window root = RootWindow(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetSubwindowMode(display, gc, IncludeInferiors);
  for (int y = 0; y < 1080; y += kBlockH) {
    for (int x = 0; x < 1920; x += kBlockW) {
      const Rgb c = expected_at(x, y);
      XColor colour{};
      colour.red = static_cast<unsigned short>(c.r * 257);
      colour.green = static_cast<unsigned short>(c.g * 257);
      colour.blue = static_cast<unsigned short>(c.b * 257);
      ASSERT_NE(XAllocColor(display, DefaultColormap(display, screen), &colour), 0);
      XSetForeground(display, gc, colour.pixel);
      XFillRectangle(display, root, gc, x, y, kBlockW, kBlockH);
    }
  }
  XFreeGC(display, gc);
  XSync(display, False);
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(display_name(), nullptr) << "DISPLAY is not set; run the tests through scripts/test";
    m_display = XOpenDisplay(display_name());
    draw_pattern(m_display);
  }
  void TearDown() override {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }

  Display* m_display = nullptr;
};

// Counts pixels that differ from the pattern inside the rectangle (x0, y0, w, h) of the screen.
std::size_t mismatches(const RgbaImage& image, int x0, int y0) {
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      const Rgb e = expected_at(x0 + static_cast<int>(x), y0 + static_cast<int>(y));
      if (p[0] != e.r || p[1] != e.g || p[2] != e.b || p[3] != 255) ++wrong;
    }
  }
  return wrong;
}

TEST_F(X11Capture, ReadsTheRootWindowPixelForPixelWithEitherMethod) {
  for (const bool use_shm : {true, false}) {
    SCOPED_TRACE(use_shm ? "XShm" : "XGetImage");
    X11ScreenCapturer::Options options;
    options.use_shm = use_shm;
    X11ScreenCapturer capturer(options);
    auto image = capturer.capture_primary();
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(capturer.last_method(), use_shm ? "XShm" : "XGetImage");
    ASSERT_EQ(image->width, 1920u);
    ASSERT_EQ(image->height, 1080u);
    ASSERT_EQ(image->pixels.size(), 1920u * 1080u * 4u);
    EXPECT_EQ(mismatches(*image, 0, 0), 0u);
  }
}

TEST_F(X11Capture, TheScreenshotIsAHalvedJpegOfTheScreen) {
  X11ScreenCapturer capturer;
  std::ostringstream out;
  auto text = capture_screenshot(capturer, out);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(out.str().find("Downsampling from 1920x1080 to 960x540\n"), std::string::npos);

  const auto jpeg = decode_base64_jpeg(*text);
  ASSERT_EQ(jpeg.width, 960);
  ASSERT_EQ(jpeg.height, 540);
  // Each block is 120x90 in the half image; its middle is far from the edges that JPEG blurs.
  for (int by = 0; by < 6; ++by) {
    for (int bx = 0; bx < 8; ++bx) {
      const int x = bx * kBlockW / 2 + kBlockW / 4;
      const int y = by * kBlockH / 2 + kBlockH / 4;
      const Rgb e = expected_at(bx * kBlockW, by * kBlockH);
      const std::uint8_t* p = &jpeg.rgb[(static_cast<std::size_t>(y) * 960 + x) * 3];
      EXPECT_NEAR(p[0], e.r, 8) << "block " << bx << "," << by;
      EXPECT_NEAR(p[1], e.g, 8) << "block " << bx << "," << by;
      EXPECT_NEAR(p[2], e.b, 8) << "block " << bx << "," << by;
    }
  }
}

TEST_F(X11Capture, ThePrimaryDisplayIsTheFirstOutputAtTheOrigin) {
  X11ScreenCapturer::Options options;
  options.list_displays = [](std::uint32_t, std::uint32_t) -> Result<std::vector<DisplayRect>> {
    return std::vector<DisplayRect>{{-1920, 0, 1920, 1080}, {0, 0, 800, 600}, {0, 0, 1920, 1080}};
  };
  X11ScreenCapturer capturer(options);
  auto image = capturer.capture_primary();
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 800u);
  EXPECT_EQ(image->height, 600u);
  EXPECT_EQ(mismatches(*image, 0, 0), 0u);
}

TEST_F(X11Capture, WithoutAnOutputAtTheOriginThereIsNoPrimaryDisplay) {
  X11ScreenCapturer::Options options;
  options.list_displays = [](std::uint32_t w, std::uint32_t h) -> Result<std::vector<DisplayRect>> {
    return std::vector<DisplayRect>{{static_cast<std::int32_t>(w), 0, w, h}};
  };
  X11ScreenCapturer capturer(options);
  std::ostringstream out;
  auto text = capture_screenshot(capturer, out);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Error: Could not find a primary display.");
  EXPECT_EQ(out.str(), "Capturing screenshot...\n");
}

TEST(X11CaptureWithoutDisplay, SaysSoInsteadOfEndingTheProcess) {
  {
    X11ScreenCapturer::Options options;
    options.display_name = "";
    auto image = X11ScreenCapturer(options).capture_primary();
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(),
              "No X display to capture: DISPLAY is not set (screenshots need an X11 session or "
              "XWayland)");
  }
  {
    X11ScreenCapturer::Options options;
    options.display_name = ":4093";
    auto image = X11ScreenCapturer(options).capture_primary();
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(),
              "Cannot open X display \":4093\" (screenshots need an X11 session or XWayland)");
  }
  {
    // The application's capturer follows the application's environment, not the process's.
    App app = App::make(Env(), "/nonexistent");
    std::ostringstream out;
    auto text = capture_screenshot(*capturer_for(app), out);
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().find("DISPLAY is not set"), std::string::npos);
  }
}

TEST(ScreenshotConcurrency, CapturesOnSeveralThreadsAtOnce) {
  ASSERT_NE(display_name(), nullptr) << "DISPLAY is not set; run the tests through scripts/test";
  constexpr int kThreads = 4;
  std::array<std::string, kThreads> errors;
  std::array<std::uint32_t, kThreads> widths{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &errors, &widths] {
      for (int round = 0; round < 3; ++round) {
        X11ScreenCapturer::Options options;
        options.use_shm = (i + round) % 2 == 0;
        auto image = X11ScreenCapturer(options).capture_primary();
        if (!image.ok()) {
          errors[i] = image.error();
          return;
        }
        widths[i] = image->width;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << "thread " << i;
    EXPECT_EQ(widths[i], 1920u) << "thread " << i;
  }
}

}  // namespace
}  // namespace kiv::screen
