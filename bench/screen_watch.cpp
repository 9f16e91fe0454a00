/*
 * Polls a window's picture and works out from the collected frames when it was painted. find turns
 * a title into a window id, grab samples that window through a shared segment or, without one,
 * over the X socket, and watch_until_still drives both and returns the frames that
 * first_final_paint and first_content_paint read. The segment is kept between grabs and rebuilt
 * when the window's size changes. The display must have opened before find, focus or grab is
 * called.
 */
#include "screen_watch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <thread>

namespace mirval::bench {
namespace {

// A caret is a couple of pixels wide and a line tall; a line of text that changes is hundreds
// (of the sampled pixels, a quarter of all).
constexpr std::size_t kCaretPixels = 100;

// Xlib's default handler ends the process on such an error; the value returned here is ignored.
// The handler applies to the whole process, not to one display.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// An empty vector gives false without reaching front(), since the predicate is then not called.
bool has_content(const std::vector<std::uint32_t>& pixels) {
  return std::any_of(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p != pixels.front(); });
}

}  // namespace

// Lives on the heap at a fixed address because the image keeps a pointer to info. The size is the
// one the segment was made for.
struct ScreenWatch::Shared {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  int width = 0, height = 0;
};

ScreenWatch::ScreenWatch() : display_(XOpenDisplay(nullptr)) {
  // A window may go between finding and reading it: that read fails, nothing more.
  XSetErrorHandler(ignore_x_errors);
  shared_ = display_ && XShmQueryExtension(display_);
}

ScreenWatch::~ScreenWatch() {
  release_shared();
  if (display_) XCloseDisplay(display_);
}

void ScreenWatch::release_shared() {
  if (!segment_) return;
  XShmDetach(display_, &segment_->info);
  // Waits until the server has handled the detach before the memory is unmapped here.
  XSync(display_, False);
  XDestroyImage(segment_->image);  // frees the image record; the segment is ours to detach
  shmdt(segment_->info.shmaddr);
  delete segment_;
  segment_ = nullptr;
}

bool ScreenWatch::grab_shared(unsigned long window, int width, int height, std::vector<std::uint32_t>& pixels) {
  if (!segment_ || segment_->width != width || segment_->height != height) {
    release_shared();
    auto* s = new Shared{};
    s->width = width;
    s->height = height;
    const int screen = DefaultScreen(display_);
    s->image = XShmCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                               ZPixmap, nullptr, &s->info, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // Rows are read as 32-bit values further down, so another layout switches shared memory off
    // for good and leaves grab to the socket.
    if (!s->image || s->image->bits_per_pixel != 32) {
      if (s->image) XDestroyImage(s->image);
      delete s;
      shared_ = false;
      return false;
    }
    s->info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(s->image->bytes_per_line) * static_cast<std::size_t>(height),
                           IPC_CREAT | 0600);
    s->info.shmaddr = s->image->data = static_cast<char*>(shmat(s->info.shmid, nullptr, 0));
    s->info.readOnly = False;
    const bool attached = s->info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &s->info);
    // A round trip, so that the server has handled the attach before the segment is marked for
    // removal.
    XSync(display_, False);
    shmctl(s->info.shmid, IPC_RMID, nullptr);  // gone once both sides let go
    if (!attached) {
      XDestroyImage(s->image);
      delete s;
      shared_ = false;
      return false;
    }
    segment_ = s;
  }
  if (!XShmGetImage(display_, window, segment_->image, 0, 0, AllPlanes)) return false;
  pixels.clear();
  // A window 5 wide and 3 high is read at x 0, 2, 4 and y 0, 2: six samples.
  for (int y = 0; y < height; y += kSampleStep) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(segment_->image->data +
                                                              static_cast<std::ptrdiff_t>(y) * segment_->image->bytes_per_line);
    for (int x = 0; x < width; x += kSampleStep) pixels.push_back(row[x] & 0xFFFFFFu);
  }
  return true;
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
  if (shared_ && grab_shared(window, attributes.width, attributes.height, pixels)) return true;
  // The flag is still set, so just this read failed and the next poll may succeed. When
  // grab_shared has cleared it, the socket path below takes over within the same call.
  if (shared_) return false;
  // Without shared memory: the whole window over the socket.
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  pixels.clear();
  for (int y = 0; y < attributes.height; y += kSampleStep)
    for (int x = 0; x < attributes.width; x += kSampleStep)
      pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu);
  XDestroyImage(image);
  return true;
}

std::size_t differing_pixels(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // Frames of unequal size have no matching positions, so a resize counts as a change of the whole
  // picture.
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
        // Any difference stores a frame, but only one beyond caret size restarts the clock: a
        // change of 40 samples is recorded while the stillness runs on.
        if (frames.empty() || !same_picture(pixels, frames.back().pixels)) still_since = now;
        content = content || has_content(pixels);
        frames.push_back({now, pixels});
      }
      // settled() is asked last, once content and stillness hold; while it says no, watching goes
      // on until the limit.
      if (content && now - still_since >= still && settled()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(window ? 3 : 2));
  }
  return frames;
}

std::optional<Clock::time_point> first_final_paint(const std::vector<ScreenWatch::Frame>& frames) {
  if (frames.empty()) return std::nullopt;
  // Walks back from the end and stops at the first different picture: for A, B, A, A it gives the
  // third frame, not the first. Comparing with the last frame, not the neighbour, keeps small
  // steps from adding up.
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
