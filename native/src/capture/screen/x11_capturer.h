#pragma once
// The X11 screen capturer: its own display connection per capture, the primary display found
// through XRandR, pixels read with XShm where the server offers it and XGetImage otherwise.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/screen/screenshot.h"

namespace kiv::screen {

class X11ScreenCapturer final : public ScreenCapturer {
 public:
  struct Options {
    // The display to open; absent means the process's $DISPLAY, empty means none at all.
    std::optional<std::string> display_name;
    // Off reads the pixels with XGetImage even where XShm is available.
    bool use_shm = true;
    // Replaces the XRandR listing; given the screen's size. Tests use it to show layouts that a
    // virtual server cannot have.
    std::function<Result<std::vector<DisplayRect>>(std::uint32_t screen_width,
                                                   std::uint32_t screen_height)>
        list_displays;
  };

  X11ScreenCapturer() = default;
  explicit X11ScreenCapturer(Options options) : m_options(std::move(options)) {}

  Result<RgbaImage> capture_primary() override;

  // How the last successful capture read its pixels: "XShm" or "XGetImage" (benchmarks).
  const std::string& last_method() const { return m_last_method; }

 private:
  Options m_options;
  std::string m_last_method;
};

}  // namespace kiv::screen
