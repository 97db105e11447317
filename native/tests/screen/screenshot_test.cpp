// The screenshot's pure steps: halving, the pixel layouts of a server image, JPEG, Base64, and
// the capture sequence with its progress lines, driven through a fake capturer.
#include "capture/screen/screenshot.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <sstream>
#include <stdexcept>

#include "capture/screen/pixel_layout.h"
#include "screen/jpeg_check.h"

namespace kiv::screen {
namespace {

using ::kiv::testing::decode_base64_jpeg;

// A pixel whose bytes name its own position, so any wrong source pixel shows.
RgbaImage positional_image(std::uint32_t w, std::uint32_t h) {
  // Widening w first makes the whole product a size_t, so a large image cannot overflow 32 bits
  // before the buffer is sized.
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 4];
      // Each coordinate is split low byte first. Column 1000 is stored as 232 and 3, since 3 * 256
      // + 232 = 1000. Two bytes per axis keep positions unique up to 65535.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(x >> 8);
      p[2] = static_cast<std::uint8_t>(y);
      p[3] = static_cast<std::uint8_t>(y >> 8);
    }
  }
  return image;
}

TEST(HalveImage, TakesEvenColumnsOfEvenRowsAndDropsTheOddRemainder) {
  struct Case {
    std::uint32_t w, h, nw, nh;
  };
  // An odd last column or row is lost to integer division: 3x3 becomes 1x1 and keeps just pixel
  // (0, 0). A 1x1 source halves to 0x0, which still counts as success with an empty buffer.
  for (const Case c : {Case{2560, 1440, 1280, 720}, Case{1921, 1081, 960, 540}, Case{3, 3, 1, 1},
                       Case{1, 1, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const RgbaImage source = positional_image(c.w, c.h);
    auto half = halve_image(source);
    ASSERT_TRUE(half.ok()) << half.error();
    EXPECT_EQ(half->width, c.nw);
    EXPECT_EQ(half->height, c.nh);
    // This has to stop the test on a mismatch, because the loop below indexes the buffer by the
    // expected size.
    ASSERT_EQ(half->pixels.size(), std::size_t{c.nw} * c.nh * 4);
    for (std::uint32_t y = 0; y < c.nh; ++y) {
      for (std::uint32_t x = 0; x < c.nw; ++x) {
        const std::uint8_t* p = &half->pixels[(std::size_t{y} * c.nw + x) * 4];
        // The shift binds tighter than the OR, so this rebuilds the source column. Output column
        // 600 must hold 176 and 4, which is 4 * 256 + 176 = 1200.
        const std::uint32_t sx = p[0] | p[1] << 8;
        const std::uint32_t sy = p[2] | p[3] << 8;
        ASSERT_EQ(sx, 2 * x) << "row " << y;
        ASSERT_EQ(sy, 2 * y) << "column " << x;
      }
    }
  }
}

TEST(HalveImage, ABufferShorterThanItsSizeIsRefused) {
  RgbaImage source = positional_image(4, 4);
  // 63 bytes instead of 64. The pixels that halving samples from a 4x4 image end at byte 43, so
  // the refusal must come from comparing the buffer with the declared size, not from running out
  // of sampled data.
  source.pixels.resize(4 * 4 * 4 - 1);
  auto half = halve_image(source);
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error(), "Failed to create image from downsampled data");
}

TEST(PixelLayout, ReadsEveryLayoutIntoRgba) {
  // Two pixels, (10, 20, 30) and (250, 128, 5), in the layouts servers use, each with two bytes
  // of padding at the end of every row and two rows.
  struct Case {
    const char* name;
    // Values go in as width, height, bytes per row, bits per pixel, big-endian flag, then the red,
    // green and blue masks. In the first case bytes 30, 20, 10, 0 read little-endian give
    // 0x000A141E, and the red mask 0xff0000 picks out 0x0A, which is 10.
    PixelLayout layout;
    std::vector<std::uint8_t> row;  // one row without its padding
    // One row of RGBA. Alpha is 255 even where the source's spare byte is 0.
    std::vector<std::uint8_t> expected;
  };
  const std::vector<std::uint8_t> full = {10, 20, 30, 255, 250, 128, 5, 255};
  std::vector<Case> cases = {
      {"32-bit BGRX (little-endian xRGB)",
       {2, 2, 10, 32, false, 0xff0000, 0xff00, 0xff},
       {30, 20, 10, 0, 5, 128, 250, 0},
       full},
      {"32-bit RGBX (little-endian xBGR)",
       {2, 2, 10, 32, false, 0xff, 0xff00, 0xff0000},
       {10, 20, 30, 0, 250, 128, 5, 0},
       full},
      {"32-bit big-endian xRGB",
       {2, 2, 10, 32, true, 0xff0000, 0xff00, 0xff},
       {0, 10, 20, 30, 0, 250, 128, 5},
       full},
      {"24-bit packed",
       {2, 2, 8, 24, false, 0xff0000, 0xff00, 0xff},
       {30, 20, 10, 5, 128, 250},
       full},
      // 5-6-5: red 31, green 0, blue 31 -> 0xF81F; black -> 0x0000.
      {"16-bit 565",
       {2, 2, 6, 16, false, 0xf800, 0x07e0, 0x001f},
       {0x1f, 0xf8, 0x00, 0x00},
       {255, 0, 255, 255, 0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data;
    for (int y = 0; y < 2; ++y) {
      data.insert(data.end(), c.row.begin(), c.row.end());
      // The padding is non-zero so that a reader stepping by pixel width instead of bytes_per_line
      // would take 0xAB as colour at the start of the second row.
      data.resize(data.size() + (c.layout.bytes_per_line - c.row.size()), 0xAB);
    }
    auto image = rgba_from_pixels(c.layout, data.data(), data.size());
    ASSERT_TRUE(image.ok()) << image.error();
    std::vector<std::uint8_t> two_rows = c.expected;
    two_rows.insert(two_rows.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(image->pixels, two_rows);
  }
}

TEST(PixelLayout, RefusesLayoutsItCannotRead) {
  // 64 bytes are more than the first two layouts span (8 * 2 = 16), so their refusal cannot be put
  // down to a short buffer.
  const std::vector<std::uint8_t> data(64);
  PixelLayout palette{2, 2, 8, 8, false, 0, 0, 0};
  EXPECT_FALSE(rgba_from_pixels(palette, data.data(), data.size()).ok());
  PixelLayout short_rows{4, 2, 8, 32, false, 0xff0000, 0xff00, 0xff};  // rows of 16 bytes needed
  EXPECT_FALSE(rgba_from_pixels(short_rows, data.data(), data.size()).ok());
  PixelLayout too_little{4, 4, 16, 32, false, 0xff0000, 0xff00, 0xff};
  // Four rows of 16 bytes need 64. The vector holds that many, but the length passed is one short,
  // and that length must decide.
  EXPECT_FALSE(rgba_from_pixels(too_little, data.data(), 63).ok());
}

TEST(EncodeJpeg, DropsAlphaWithoutBlending) {
  // A fully transparent image must keep its colour: alpha is dropped, not blended with black.
  RgbaImage image{64, 32, {}};
  for (int i = 0; i < 64 * 32; ++i) {
    image.pixels.insert(image.pixels.end(), {200, 40, 90, 0});
  }
  auto jpeg = encode_jpeg(image);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  const auto decoded = decode_base64_jpeg(kiv::base64_encode(jpeg->data(), jpeg->size()));
  // A text that fails to decode can leave the size at 0x0, so this check also guards the pixel
  // index below.
  ASSERT_EQ(decoded.width, 64);
  ASSERT_EQ(decoded.height, 32);
  // The pixel at column 32, row 16, in the middle of the image. The tolerance of 6 allows for JPEG
  // being lossy.
  const std::uint8_t* p = &decoded.rgb[(16 * 64 + 32) * 3];
  EXPECT_NEAR(p[0], 200, 6);
  EXPECT_NEAR(p[1], 40, 6);
  EXPECT_NEAR(p[2], 90, 6);
}

TEST(EncodeJpeg, AnEmptyImageIsTheEncodersError) {
  auto jpeg = encode_jpeg(RgbaImage{});
  ASSERT_FALSE(jpeg.ok());
  EXPECT_FALSE(jpeg.error().empty());
}

// Answers with a fixed result, image or error, so each test chooses what the capture step yields.
// The answer is copied out, so repeated calls give the same one.
class FakeCapturer final : public ScreenCapturer {
 public:
  explicit FakeCapturer(Result<RgbaImage> answer) : m_answer(std::move(answer)) {}
  Result<RgbaImage> capture_primary() override { return m_answer; }

 private:
  Result<RgbaImage> m_answer;
};

// A final newline adds no empty entry: "a\nb\n" gives two lines. Whether the last line was
// terminated therefore has to be checked on the raw text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CaptureScreenshot, PrintsItsFourLinesAndYieldsBase64OfTheHalvedJpeg) {
  FakeCapturer capturer(positional_image(2560, 1440));
  std::ostringstream out;
  auto text = capture_screenshot(capturer, out);
  ASSERT_TRUE(text.ok()) << text.error();
  // The JPEG start bytes FF D8 FF encode to "/9j/" in Base64. With position 0, rfind tests the
  // prefix alone.
  EXPECT_EQ(text->rfind("/9j/", 0), 0u);
  const auto decoded = decode_base64_jpeg(*text);
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);

  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 4u) << out.str();
  EXPECT_EQ(lines[0], "Capturing screenshot...");
  EXPECT_EQ(lines[1], "Downsampling from 2560x1440 to 1280x720");
  // The size is that of the JPEG bytes, not of the longer Base64 text, and is rounded down: 2047
  // bytes print as 1 KB.
  EXPECT_EQ(lines[2], "Downsampled JPEG size: " + std::to_string(decoded.jpeg_size / 1024) + " KB");
  EXPECT_EQ(lines[3], "Screenshot captured, downsampled, and encoded successfully!");
  EXPECT_EQ(out.str().back(), '\n');
}

TEST(CaptureScreenshot, AFailureStopsTheLinesWhereItHappened) {
  {
    FakeCapturer capturer(Err("capture broke"));
    std::ostringstream out;
    auto text = capture_screenshot(capturer, out);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "capture broke");
    EXPECT_EQ(out.str(), "Capturing screenshot...\n");
  }
  {
    RgbaImage truncated = positional_image(8, 8);
    // 10 bytes where 8x8 needs 256. The downsampling line is still expected, because it is printed
    // before halving checks the buffer.
    truncated.pixels.resize(10);
    FakeCapturer capturer(std::move(truncated));
    std::ostringstream out;
    auto text = capture_screenshot(capturer, out);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Failed to create image from downsampled data");
    EXPECT_EQ(out.str(), "Capturing screenshot...\nDownsampling from 8x8 to 4x4\n");
  }
  {
    // A 1x1 display halves to nothing, which the encoder cannot encode.
    FakeCapturer capturer(positional_image(1, 1));
    std::ostringstream out;
    auto text = capture_screenshot(capturer, out);
    ASSERT_FALSE(text.ok());
    // The capture and downsampling lines are out by then; the JPEG size line needs an encoded
    // image and never appears.
    EXPECT_EQ(lines_of(out.str()).size(), 2u);
  }
}

TEST(FindPrimaryDisplay, TakesTheFirstDisplayAtTheOrigin) {
  // Rectangles are x, y, width, height. A display to the left has a negative x, so list order
  // alone does not make it primary.
  auto second = find_primary_display({{-1920, 0, 1920, 1080}, {0, 0, 2560, 1440}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->width, 2560u);
  auto first = find_primary_display({{0, 0, 800, 600}, {0, 0, 1024, 768}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->width, 800u);
  // No displays, one away from the origin, and two that each have a single zero coordinate: both x
  // and y must be 0 to match.
  for (const auto& layout : std::vector<std::vector<DisplayRect>>{
           {}, {{1920, 0, 1920, 1080}}, {{0, 10, 800, 600}, {-5, 0, 800, 600}}}) {
    auto none = find_primary_display(layout);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Error: Could not find a primary display.");
  }
}

}  // namespace
}  // namespace kiv::screen
