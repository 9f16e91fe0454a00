/*
 * Finds a window by its title over an X connection of its own and has it shown in front.
 * activate_window_titled goes through the candidates of top_level_windows and hands the first
 * match to bring_forward, which works through the window manager or, without one, on the window
 * itself. What is read from windows comes through property, which copies it out of Xlib's memory.
 * The helpers count on the error handler set by activate_window_titled, since a window can
 * disappear between any two requests.
 */
#include "platform/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirval {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
  void operator()(void* data) const { XFree(data); }
};

// One window property of a given type, or nothing.
std::optional<std::vector<unsigned char>> property(Display* display, Window window, Atom name, Atom type,
                                                   int* format_out = nullptr, unsigned long* count_out = nullptr) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so at most 4 MiB is read; anything beyond stays behind
  // in `remaining`.
  if (XGetWindowProperty(display, window, name, 0, 1 << 20, False, type, &actual_type, &format, &count, &remaining,
                         &data) != Success)
    return std::nullopt;
  // Taken over before the type is looked at, so the early return below frees the data too.
  std::unique_ptr<unsigned char, XFreer> owned(data);
  if (actual_type != type || !data) return std::nullopt;
  if (format_out) *format_out = format;
  if (count_out) *count_out = count;
  // Xlib hands out items of format 32 as longs, whatever the size of a long: where it has 8 bytes,
  // three window ids take 24 bytes, not 12.
  const std::size_t bytes = count * static_cast<std::size_t>(format == 32 ? sizeof(long) : format / 8);
  return std::vector<unsigned char>(data, data + bytes);
}

std::optional<std::string> window_title(Display* display, Window window) {
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  // The UTF-8 title is preferred; the older WM_NAME is read only when that one is missing or has
  // another type.
  if (auto name = property(display, window, net_wm_name, utf8)) return std::string(name->begin(), name->end());
  if (auto name = property(display, window, XA_WM_NAME, XA_STRING)) return std::string(name->begin(), name->end());
  return std::nullopt;
}

// The window manager's client list, or the root's children when no window manager keeps one.
std::vector<Window> top_level_windows(Display* display, Window root) {
  int format = 0;
  unsigned long count = 0;
  if (auto list = property(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW, &format, &count);
      list && format == 32) {
    // Format 32 was checked above, so the bytes are `count` longs and can be read as window ids.
    const auto* ids = reinterpret_cast<const unsigned long*>(list->data());
    return std::vector<Window>(ids, ids + count);
  }
  Window root_out = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display, root, &root_out, &parent, &children, &n)) return {};
  std::unique_ptr<Window, XFreer> owned(children);
  // Without a window manager the unmapped helper windows of toolkits sit here too.
  std::vector<Window> mapped;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state != IsUnmapped)
      mapped.push_back(children[i]);
  }
  return mapped;
}

bool has_window_manager(Display* display, Window root) {
  return property(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW).has_value();
}

void bring_forward(Display* display, Window root, Window window) {
  if (has_window_manager(display, root)) {
    // _NET_ACTIVE_WINDOW also de-iconifies; source 2 says a pager asked, so no focus-stealing rule applies.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    // The request goes to the root window with the substructure masks below, which is where a
    // window manager listens for it.
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XMapRaised(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  }
  // Waits until the server has handled the requests, so that their errors arrive while
  // ignore_x_errors is still set.
  XSync(display, False);
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool activate_window_titled(std::string_view title) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  // A window may vanish while we look at it; that is no reason to end the program.
  auto* previous = XSetErrorHandler(ignore_x_errors);
  const Window root = DefaultRootWindow(display.get());
  bool found = false;
  for (Window window : top_level_windows(display.get(), root)) {
    // A window without a title gives nothing, which equals no text, not even an empty one.
    if (window_title(display.get(), window) == title) {
      bring_forward(display.get(), root, window);
      found = true;
      break;
    }
  }
  // Errors arrive late; this collects the outstanding ones before the previous handler, which may
  // end the program, is back.
  XSync(display.get(), False);
  XSetErrorHandler(previous);
  return found;
}

}  // namespace mirval
