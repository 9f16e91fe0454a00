#include "screen_watch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace mirval::bench {
namespace {

// A caret is a couple of pixels wide and a line tall; a line of text that changes is hundreds.
constexpr std::size_t kCaretPixels = 400;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

bool has_content(const std::vector<std::uint32_t>& pixels) {
  return std::any_of(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p != pixels.front(); });
}

}  // namespace

ScreenWatch::ScreenWatch() : display_(XOpenDisplay(nullptr)) {
  // A window may go between finding and reading it: that read fails, nothing more.
  XSetErrorHandler(ignore_x_errors);
}

ScreenWatch::~ScreenWatch() {
  if (display_) XCloseDisplay(display_);
}

std::optional<unsigned long> ScreenWatch::find(const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(display_, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

void ScreenWatch::focus(unsigned long window) {
  XRaiseWindow(display_, window);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

bool ScreenWatch::grab(unsigned long window, std::vector<std::uint32_t>& pixels) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  pixels.resize(static_cast<std::size_t>(attributes.width) * static_cast<std::size_t>(attributes.height));
  for (int y = 0; y < attributes.height; ++y) {
    std::uint32_t* row = pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(attributes.width);
    if (image->bits_per_pixel == 32) {
      std::memcpy(row, image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(attributes.width) * 4);
      for (int x = 0; x < attributes.width; ++x) row[x] &= 0xFFFFFFu;
    } else {
      for (int x = 0; x < attributes.width; ++x)
        row[x] = static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu;
    }
  }
  XDestroyImage(image);
  return true;
}

std::size_t differing_pixels(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

bool same_picture(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  return differing_pixels(a, b) < kCaretPixels;
}

std::vector<ScreenWatch::Frame> watch_until_still(ScreenWatch& x, const std::string& title, Clock::duration still,
                                                  Clock::time_point limit, bool focus,
                                                  const std::function<bool()>& settled) {
  std::vector<ScreenWatch::Frame> frames;
  std::optional<unsigned long> window;
  Clock::time_point still_since = Clock::now();
  std::vector<std::uint32_t> pixels;
  bool content = false;  // a window that shows only its background has not painted yet
  while (Clock::now() < limit) {
    if (!window) {
      window = x.find(title);
      if (window && focus) x.focus(*window);
    }
    if (window && x.grab(*window, pixels)) {
      const auto now = Clock::now();
      if (frames.empty() || pixels != frames.back().pixels) {
        if (frames.empty() || !same_picture(pixels, frames.back().pixels)) still_since = now;
        content = content || has_content(pixels);
        frames.push_back({now, pixels});
      }
      if (content && now - still_since >= still && settled()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(window ? 3 : 2));
  }
  return frames;
}

std::optional<Clock::time_point> first_final_paint(const std::vector<ScreenWatch::Frame>& frames) {
  if (frames.empty()) return std::nullopt;
  std::size_t first = frames.size() - 1;
  while (first > 0 && same_picture(frames[first - 1].pixels, frames.back().pixels)) --first;
  return frames[first].seen;
}

std::optional<Clock::time_point> first_content_paint(const std::vector<ScreenWatch::Frame>& frames) {
  for (const auto& frame : frames) {
    if (has_content(frame.pixels)) return frame.seen;
  }
  return std::nullopt;
}

}  // namespace mirval::bench
