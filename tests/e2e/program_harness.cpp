#include "e2e/program_harness.hpp"

#include "e2e/webkit_harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mirval::test {

namespace fs = std::filesystem;

Process::Process(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
}

bool Process::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  if (!eventually([&] { return !running(); }, limit)) return std::nullopt;
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

Openbox::Openbox() : process_({"openbox", "--sm-disable"}) {
  Display* display = XOpenDisplay(nullptr);
  managing_ = eventually([&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0,
                       1, False, XA_WINDOW, &type, &format, &count, &rest, &data);
    if (data) XFree(data);
    return count == 1;
  });
  XCloseDisplay(display);
}

XView::XView() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display: run the test under xvfb-run");
}
XView::~XView() { XCloseDisplay(display_); }

namespace {

std::optional<std::string> title_of(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type,
                         &format, &count, &rest, &data) != Success ||
      !data)
    return std::nullopt;
  std::string title(reinterpret_cast<char*>(data), count);
  XFree(data);
  return title;
}

void collect(Display* display, Window window, const std::string& title, std::vector<Window>& out) {
  if (title_of(display, window) == title) out.push_back(window);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) collect(display, children[i], title, out);
  if (children) XFree(children);
}

}  // namespace

std::optional<Window> XView::find(const std::string& title) {
  std::vector<Window> found;
  collect(display_, DefaultRootWindow(display_), title, found);
  for (Window window : found) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    if (attributes.width > 10 || iconified(window)) return window;  // not a toolkit's hidden leader window
  }
  return std::nullopt;
}

std::optional<Window> XView::wait_for(const std::string& title, std::chrono::milliseconds limit) {
  std::optional<Window> window;
  eventually([&] { return (window = find(title)) && viewable(*window); }, limit);
  return window && viewable(*window) ? window : std::nullopt;
}

bool XView::iconified(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  XGetWindowProperty(display_, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &rest, &data);
  const bool iconic = data && count >= 1 && reinterpret_cast<long*>(data)[0] == IconicState;
  if (data) XFree(data);
  return iconic;
}

bool XView::viewable(Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

void XView::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display_, False);
}

std::pair<int, int> XView::size(Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, window, &attributes);
  return {attributes.width, attributes.height};
}

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(root, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    const auto time = entry.last_write_time(ec).time_since_epoch().count();
    files[entry.path().string()] =
        (entry.is_regular_file(ec) ? std::to_string(entry.file_size(ec)) : std::string("dir")) + "@" +
        std::to_string(time);
  }
  return files;
}

void save_screen(const std::string& name) {
  init_gtk_for_tests();
  save_screenshot(name);
}

fs::path program_path() { return fs::path(MIRVAL_APP_DIR) / "mirval"; }

}  // namespace mirval::test
