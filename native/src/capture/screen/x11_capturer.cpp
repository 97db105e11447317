#include "capture/screen/x11_capturer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "capture/screen/pixel_layout.h"

namespace kiv::screen {
namespace {

// Xlib has one error handler per process, and its default one ends the process. While a capture
// runs, the handler below is installed: errors on the capturing thread's own connection become
// texts, every other error goes on to the handler that was installed before (GDK's, for the
// window's connection). Errors are reported on the thread that made the failing call, and each
// capture uses its connection from one thread only, so the record is kept per thread.
//
// `mutex` guards `users` and `previous`; it is held only to install or restore the handler and
// to read `previous`, never around a request to the server.
struct ErrorTrap {
  std::mutex mutex;
  int users = 0;
  XErrorHandler previous = nullptr;
};

ErrorTrap& error_trap() {
  static ErrorTrap* trap = new ErrorTrap;  // never destroyed: the handler may outlive statics
  return *trap;
}

thread_local Display* t_trapped_display = nullptr;
thread_local std::string t_trapped_error;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == t_trapped_display) {
    if (t_trapped_error.empty()) {
      char description[256] = {};
      XGetErrorText(display, event->error_code, description, sizeof description);
      t_trapped_error = std::string("X11 error: ") + description + " (request " +
                        std::to_string(event->request_code) + "." +
                        std::to_string(event->minor_code) + ")";
    }
    return 0;
  }
  XErrorHandler forward = nullptr;
  {
    ErrorTrap& trap = error_trap();
    std::lock_guard lock(trap.mutex);
    forward = trap.previous;
  }
  return forward != nullptr ? forward(display, event) : 0;
}

// Owns one connection for the life of the object and turns its errors into texts; the
// connection is closed while its errors are still caught.
class TrapScope {
 public:
  explicit TrapScope(Display* display) : m_display(display) {
    {
      ErrorTrap& trap = error_trap();
      std::lock_guard lock(trap.mutex);
      if (trap.users++ == 0) trap.previous = XSetErrorHandler(on_x_error);
    }
    t_trapped_display = display;
    t_trapped_error.clear();
  }
  ~TrapScope() {
    XCloseDisplay(m_display);
    t_trapped_display = nullptr;
    t_trapped_error.clear();
    ErrorTrap& trap = error_trap();
    std::lock_guard lock(trap.mutex);
    if (--trap.users == 0) {
      XErrorHandler current = XSetErrorHandler(trap.previous);
      // Someone installed a handler of their own after us; leave theirs in place.
      if (current != on_x_error) XSetErrorHandler(current);
      trap.previous = nullptr;
    }
  }
  TrapScope(const TrapScope&) = delete;
  TrapScope& operator=(const TrapScope&) = delete;

  Display* display() const { return m_display; }

  // Waits for the server to process every request so far and returns (and clears) the first
  // error it reported on this connection, if any.
  std::string sync_and_take() {
    XSync(m_display, False);
    return std::exchange(t_trapped_error, std::string());
  }

 private:
  Display* m_display;
};

Result<std::vector<DisplayRect>> randr_displays(Display* display, Window root,
                                                std::uint32_t screen_w, std::uint32_t screen_h) {
  std::vector<DisplayRect> displays;
  const DisplayRect whole{0, 0, screen_w, screen_h};
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Without RandR 1.3 the screen is the one display there is.
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 3)) {
    displays.push_back(whole);
    return displays;
  }
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr) return Err("Could not list the displays (XRandR)");
  if (resources->ncrtc == 0) displays.push_back(whole);
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
    if (crtc == nullptr) continue;
    if (crtc->mode != None && crtc->noutput > 0 && crtc->width > 0 && crtc->height > 0) {
      displays.push_back(DisplayRect{crtc->x, crtc->y, crtc->width, crtc->height});
    }
    XRRFreeCrtcInfo(crtc);
  }
  XRRFreeScreenResources(resources);
  return displays;
}

PixelLayout layout_of(const XImage& image, const Visual& visual) {
  PixelLayout layout;
  layout.width = static_cast<std::uint32_t>(image.width);
  layout.height = static_cast<std::uint32_t>(image.height);
  layout.bytes_per_line = static_cast<std::size_t>(image.bytes_per_line);
  layout.bits_per_pixel = image.bits_per_pixel;
  layout.msb_first = image.byte_order == MSBFirst;
  layout.red_mask = visual.red_mask;
  layout.green_mask = visual.green_mask;
  layout.blue_mask = visual.blue_mask;
  return layout;
}

Result<RgbaImage> convert(const XImage& image, const Visual& visual) {
  const std::size_t size =
      static_cast<std::size_t>(image.bytes_per_line) * static_cast<std::size_t>(image.height);
  return rgba_from_pixels(layout_of(image, visual),
                          reinterpret_cast<const std::uint8_t*>(image.data), size);
}

// A shared-memory segment for XShm. Fresh pages cost about as much to fault in as the whole
// capture takes otherwise (9 ms for a full-HD frame), so one segment is kept for the next
// capture. It is marked for removal as soon as it exists (Linux still lets the server attach it),
// so it goes away with the process however that ends.
struct SharedSegment {
  int id = -1;
  char* address = nullptr;
  std::size_t size = 0;
};

void release_segment(const SharedSegment& segment) { shmdt(segment.address); }

std::optional<SharedSegment> create_segment(std::size_t size) {
  SharedSegment segment;
  segment.size = size;
  segment.id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (segment.id < 0) return std::nullopt;
  void* address = shmat(segment.id, nullptr, 0);
  shmctl(segment.id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return std::nullopt;
  segment.address = static_cast<char*>(address);
  return segment;
}

// Holds at most one idle segment. `mutex` guards `idle` only while a segment is handed out or
// back; captures never hold it while they talk to the server.
struct SegmentPool {
  std::mutex mutex;
  std::optional<SharedSegment> idle;

  std::optional<SharedSegment> take(std::size_t size) {
    std::optional<SharedSegment> found;
    {
      std::lock_guard lock(mutex);
      if (idle && idle->size >= size) found = std::exchange(idle, std::nullopt);
    }
    return found ? found : create_segment(size);
  }

  void give_back(const SharedSegment& segment) {
    std::optional<SharedSegment> spare = segment;
    {
      std::lock_guard lock(mutex);
      if (!idle || idle->size < segment.size) std::swap(idle, spare);
    }
    if (spare) release_segment(*spare);
  }
};

SegmentPool& segment_pool() {
  static SegmentPool* pool = new SegmentPool;  // never destroyed: captures may run at exit
  return *pool;
}

// Reads the rectangle through a shared-memory segment, which spares the copy through the socket
// that XGetImage makes. An empty result (no error) means "not possible here, use XGetImage"
// (for example a server in another IPC namespace or on another machine).
std::optional<Result<RgbaImage>> capture_shm(Display* display, TrapScope& trap, Window root,
                                             Visual* visual, int depth, const DisplayRect& r) {
  if (!XShmQueryExtension(display)) return std::nullopt;
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                  &info, r.width, r.height);
  if (image == nullptr) return std::nullopt;
  const std::size_t size =
      static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
  std::optional<SharedSegment> segment = segment_pool().take(size);
  if (!segment) {
    XDestroyImage(image);
    return std::nullopt;
  }
  info.shmid = segment->id;
  info.shmaddr = segment->address;
  info.readOnly = False;
  image->data = segment->address;

  std::optional<Result<RgbaImage>> result;
  if (XShmAttach(display, &info) != 0 && trap.sync_and_take().empty()) {
    const bool got = XShmGetImage(display, root, image, r.x, r.y, AllPlanes) != 0;
    std::string error = trap.sync_and_take();
    if (got && error.empty()) {
      result = convert(*image, *visual);
    } else {
      result = Result<RgbaImage>(Err(error.empty() ? "Could not read the screen (XShm)" : error));
    }
    XShmDetach(display, &info);
    trap.sync_and_take();
  }
  image->data = nullptr;  // the segment is not Xlib's to free
  XDestroyImage(image);
  segment_pool().give_back(*segment);
  return result;
}

Result<RgbaImage> capture_get_image(Display* display, TrapScope& trap, Window root, Visual* visual,
                                    const DisplayRect& r) {
  XImage* image = XGetImage(display, root, r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
  std::string error = trap.sync_and_take();
  if (image == nullptr) {
    return Err(error.empty() ? "Could not read the screen (XGetImage)" : error);
  }
  auto converted = convert(*image, *visual);
  XDestroyImage(image);
  return converted;
}

}  // namespace

Result<RgbaImage> X11ScreenCapturer::capture_primary() {
  std::string name;
  if (m_options.display_name) {
    name = *m_options.display_name;
    if (name.empty()) {
      return Err(
          "No X display to capture: DISPLAY is not set (screenshots need an X11 session or "
          "XWayland)");
    }
  }
  Display* opened = XOpenDisplay(m_options.display_name ? name.c_str() : nullptr);
  if (opened == nullptr) {
    const char* shown = m_options.display_name ? name.c_str() : XDisplayName(nullptr);
    return Err(std::string("Cannot open X display \"") + (shown ? shown : "") +
               "\" (screenshots need an X11 session or XWayland)");
  }
  TrapScope trap(opened);
  Display* display = trap.display();

  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const auto screen_w = static_cast<std::uint32_t>(DisplayWidth(display, screen));
  const auto screen_h = static_cast<std::uint32_t>(DisplayHeight(display, screen));
  auto displays = m_options.list_displays ? m_options.list_displays(screen_w, screen_h)
                                          : randr_displays(display, root, screen_w, screen_h);
  if (!displays) return std::move(displays).take_error();
  if (std::string error = trap.sync_and_take(); !error.empty()) return Err(std::move(error));
  auto primary = find_primary_display(*displays);
  if (!primary) return std::move(primary).take_error();

  // A display can reach past the screen while the layout changes; read only what exists.
  DisplayRect r = *primary;
  r.width = std::min(r.width, screen_w);
  r.height = std::min(r.height, screen_h);
  if (r.width == 0 || r.height == 0) return Err("The primary display has no pixels");

  Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  if (m_options.use_shm) {
    if (auto shm = capture_shm(display, trap, root, visual, depth, r)) {
      if (shm->ok()) m_last_method = "XShm";
      return std::move(*shm);
    }
  }
  auto image = capture_get_image(display, trap, root, visual, r);
  if (image.ok()) m_last_method = "XGetImage";
  return image;
}

}  // namespace kiv::screen
