#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace mirval::bench {

using Clock = std::chrono::steady_clock;

// A top-level window's content as the X server holds it, watched from outside the way a person
// sees it: every frame that differs from the one before is kept with the moment it was seen. The
// window is read through shared memory (nothing crosses the X socket but the request) and only
// every second pixel of every second row is kept: a line of text still changes hundreds of them.
class ScreenWatch {
 public:
  ScreenWatch();
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  bool open() const { return display_ != nullptr; }
  // The mapped top-level window titled exactly `title`, if there is one now.
  std::optional<unsigned long> find(const std::string& title);
  // Gives the window the keyboard focus (there is no window manager to do it).
  void focus(unsigned long window);

  struct Frame {
    Clock::time_point seen;
    std::vector<std::uint32_t> pixels;
  };
  // Grabs the window's sampled content; false when it cannot be read (not mapped yet).
  bool grab(unsigned long window, std::vector<std::uint32_t>& pixels);

 private:
  bool grab_shared(unsigned long window, int width, int height, std::vector<std::uint32_t>& pixels);
  void release_shared();

  ::_XDisplay* display_;
  bool shared_ = false;  // the X server offers shared-memory images
  struct Shared;
  Shared* segment_ = nullptr;
};

// Of a window's pixels, every kSampleStep-th of every kSampleStep-th row is compared.
inline constexpr int kSampleStep = 2;

// Pixels in which two frames of one size differ.
std::size_t differing_pixels(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// Watches `title` until its picture has held still for `still` (a blinking caret aside) and
// `settled()` says the rest is ready, or until `limit`. The frames in the order seen, each one
// that differed from the one before.
std::vector<ScreenWatch::Frame> watch_until_still(ScreenWatch& x, const std::string& title, Clock::duration still,
                                                  Clock::time_point limit, bool focus,
                                                  const std::function<bool()>& settled);

// Two frames show the same picture: they differ in fewer pixels than a caret and its blink make.
bool same_picture(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// The first frame that already shows the picture the watch ended on.
std::optional<Clock::time_point> first_final_paint(const std::vector<ScreenWatch::Frame>& frames);
// The first frame with anything drawn on it (more than one colour).
std::optional<Clock::time_point> first_content_paint(const std::vector<ScreenWatch::Frame>& frames);

}  // namespace mirval::bench
