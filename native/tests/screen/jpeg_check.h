#pragma once
// Decodes a screenshot text (Base64 of a JPEG) back into RGB pixels, so tests can look at what
// the ask would send.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"

namespace kiv::testing {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::size_t jpeg_size = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3, rows top to bottom
};

inline DecodedJpeg decode_base64_jpeg(const std::string& text) {
  DecodedJpeg out;
  const auto bytes = base64_decode(text);
  if (!bytes) {
    ADD_FAILURE() << "not Base64";
    return out;
  }
  const std::vector<std::uint8_t> jpeg(bytes->begin(), bytes->end());
  out.jpeg_size = jpeg.size();

  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling,
                          &colourspace) != 0) {
    ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(handle);
    tjDestroy(handle);
    return out;
  }
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height,
                    TJPF_RGB, 0) != 0) {
    ADD_FAILURE() << "JPEG does not decode: " << tjGetErrorStr2(handle);
  }
  tjDestroy(handle);
  return out;
}

}  // namespace kiv::testing
