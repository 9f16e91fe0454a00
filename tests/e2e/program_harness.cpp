/*
 * Runs the desktop program as a child process under an X server and drives it from outside, as a
 * person would: xdotool sends the keys and clicks, Xlib finds the windows and reads their state,
 * and the page is read through the clipboard or a probe socket. ProgramWindow ties these together:
 * start() scripts the engine, launches the program and waits for its window, and the other methods
 * act on that window. Input goes to whatever holds the focus, so the helpers that type or press
 * activate the window first. Nearly every step is polled against a time limit, and a failure comes
 * back as false, an empty value or nullopt.
 */
#include "e2e/program_harness.hpp"

#include "e2e/webkit_harness.hpp"
#include "support/page_probe_client.hpp"
#include "update/settings.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace mirval::test {

namespace fs = std::filesystem;

// The pointers in args refer to the strings of argv, which live until posix_spawnp has returned. A
// bare name such as "openbox" is looked up in PATH. When the start fails the constructor throws,
// so the destructor does not run and no invalid pid is killed.
Process::Process(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
}

// A process already reaped is left alone, since the kernel may have given its pid to another one.
// Otherwise it is killed outright, and the blocking waitpid keeps it from staying behind as a
// zombie.
Process::~Process() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
}

// Also collects the exit status: the first call that finds the process ended reaps it and fills
// status_. reaped_ must remember this, because a second waitpid for the same pid returns -1, which
// would read as still running.
bool Process::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Gives nullopt both when the limit passes and when a signal ended the process; only an ordinary
// exit gives a code, such as 0.
std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  if (!eventually([&] { return !running(); }, limit)) return std::nullopt;
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

Openbox::Openbox() : process_({"openbox", "--sm-disable"}) {
  Display* display = XOpenDisplay(nullptr);
  // A window manager that follows the EWMH standard puts this property on the root window once it
  // has taken over, so exactly one value there means that windows can now be activated and closed
  // through it.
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
  if (!display_)
    throw std::runtime_error("no X display: run the window tests under an X server (tools/dev test starts them)");
  // Windows come and go while the tree is walked: a request about one that has just gone is no
  // failure, and Xlib's default handler would end the test process for it.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
}
XView::~XView() { XCloseDisplay(display_); }

namespace {

// Reads at most 1024 units of 32 bits, so 4096 bytes of title. A window without the property gives
// nullopt, which differs from a window with an empty title.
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

// Walks the whole tree, parents before children, because a window manager puts a program's window
// inside a frame of its own and it is then no direct child of the root. A window that vanishes
// during the walk only loses its own branch.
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
    // Zeroed so that a window gone since the walk has width 0 and is passed over. An iconified
    // window is accepted at any width.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    if (attributes.width > 10 || iconified(window)) return window;  // not a toolkit's hidden leader window
  }
  return std::nullopt;
}

std::optional<Window> XView::wait_for(const std::string& title, std::chrono::milliseconds limit) {
  std::optional<Window> window;
  eventually([&] { return (window = find(title)) && viewable(*window); }, limit);
  // Checked again because the last window found stays in the variable after a timeout: one that
  // exists but was never mapped must give nullopt.
  return window && viewable(*window) ? window : std::nullopt;
}

bool XView::iconified(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  XGetWindowProperty(display_, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &rest, &data);
  // Xlib hands out 32-bit properties as an array of long, even where a long has 64 bits, so the
  // state is read as the first long.
  const bool iconic = data && count >= 1 && reinterpret_cast<long*>(data)[0] == IconicState;
  if (data) XFree(data);
  return iconic;
}

bool XView::viewable(Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

// Asks the window manager to close the window, as a click on its close button does, so the program
// can go through its own way of ending. The message goes to the root window and only names the
// window to close; the 2 marks it, by the EWMH standard, as a direct wish of the user.
void XView::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Sends the request out now and waits until the server has handled it; without this it could
  // stay in Xlib's buffer.
  XSync(display_, False);
}

// Returns the instance part of WM_CLASS (res_name), not the class part, and an empty string when
// the window has no such hint. Both strings belong to the caller and are freed here.
std::string XView::class_name(Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return {};
  std::string name = hint.res_name ? hint.res_name : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

std::pair<int, int> XView::size(Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, window, &attributes);
  return {attributes.width, attributes.height};
}

// The value is in the raw format of the window's visual. A failed XGetImage, for example at a
// point outside the window, gives nullopt.
std::optional<unsigned long> XView::pixel(Window window, int x, int y) {
  XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return value;
}

// Translates the window's own corner to root coordinates, because the position in its attributes
// is relative to its parent, which may be the window manager's frame.
std::pair<int, int> XView::origin(Window window) {
  int left = 0, top = 0;
  ::Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &left, &top, &child);
  return {left, top};
}

// The picture is cut out of the root window, so it holds what is on the screen at that place,
// including anything that lies over the window. When it cannot be taken, width and height are 0
// and pixels stays empty.
WindowPicture::WindowPicture(XView& x, Window window) {
  init_gtk_for_tests();
  const auto [left, top] = x.origin(window);
  std::tie(width, height) = x.size(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), left, top, width, height);
  if (!shot) {
    width = height = 0;
    return;
  }
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* data = gdk_pixbuf_read_pixels(shot);
  pixels.reserve(static_cast<std::size_t>(width) * height);
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px) {
      // Rows may be padded, so each begins at a multiple of the stride and not of width times
      // channels.
      const guchar* p = data + py * stride + px * channels;
      // Packed as 0xRRGGBB with any alpha dropped: the bytes 2a, 2d, 34 become 0x2a2d34, the form
      // in which new_button_pair compares colours.
      pixels.push_back(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
  g_object_unref(shot);
}

// Finds two buttons side by side that are in the second picture but not in the first, and returns
// the middle of the left one in window coordinates. Only columns left of right_end are searched,
// from the top row down. The pictures are compared point by point, so their sizes must be equal.
std::optional<std::pair<int, int>> new_button_pair(const WindowPicture& before, const WindowPicture& after,
                                                   int right_end) {
  constexpr std::uint32_t kButtonFill = 0x2a2d34;  // --line, the dark theme's button background
  // Wider than any border corner, narrower than a separating line across the window.
  constexpr int kShortest = 30, kLongest = 250, kNearest = 250;
  if (before.width != after.width || before.height != after.height) return std::nullopt;
  const int end = std::min(right_end, after.width);
  for (int py = 0; py < after.height; ++py) {
    std::vector<std::pair<int, int>> runs;  // [from, to) of new fill in this row
    for (int px = 0; px < end;) {
      int to = px;
      while (to < end && after.at(to, py) == kButtonFill && before.at(to, py) != kButtonFill) ++to;
      if (to - px >= kShortest && to - px <= kLongest) runs.emplace_back(px, to);
      // A run is skipped whole, even one of the wrong length; where there is no run, the scan
      // moves on by one pixel so that it cannot stall.
      px = std::max(to, px + 1);
    }
    if (runs.size() >= 2 && runs[1].first - runs[0].second < kNearest) {
      // This row lies just inside the button's top edge; its left padding runs down to the bottom.
      int bottom = py;
      while (bottom + 1 < after.height && after.at(runs[0].first + 2, bottom + 1) == kButtonFill) ++bottom;
      // With runs [100, 180) and [190, 260) in row 400, and fill reaching down to row 430 at
      // column 102, the gap is 10 and the result is (140, 415).
      return std::make_pair((runs[0].first + runs[0].second) / 2, (py + bottom) / 2);
    }
  }
  return std::nullopt;
}

// Maps each path below root to its size and modification time, so that two snapshots compare equal
// only if no entry was added, removed, resized or given another time. Whatever is not a regular
// file counts as "dir". A root that does not exist gives an empty map.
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

std::vector<pid_t> processes_of_home(const fs::path& root, pid_t besides) {
  // The equals sign ties the path to the start of a variable's value and the slash ends the name:
  // for /tmp/h1, HOME=/tmp/h1/home matches and HOME=/tmp/h10/home does not.
  const std::string inside = "=" + root.string() + "/";
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    // Only directories named by digits are processes; this also keeps std::stoi from throwing on
    // the others.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const pid_t pid = std::stoi(name); pid == getpid() || pid == besides) continue;
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(in, variable, '\0');) {
      if (variable.find(inside) == std::string::npos) continue;
      // Asked at the end because the process may have ended since its environment was read. The
      // break below lists it once, however many of its variables match.
      if (process_alive(std::stoi(name))) out.push_back(std::stoi(name));
      break;
    }
  }
  return out;
}

void save_screen(const std::string& name) {
  init_gtk_for_tests();
  save_screenshot(name);
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process tool(std::move(argv));
  // A timeout or a death by signal gives nullopt, which is not equal to 0 and so counts as
  // failure; a tool that still runs is then killed by its destructor.
  return tool.wait_exit(std::chrono::seconds(20)) == 0;
}

namespace {

// On a loaded machine xdotool may give up waiting for the window manager's answer; the request
// is made again before the keys are given up.
bool focus(Window window) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (xdotool({"windowactivate", "--sync", std::to_string(window)})) return true;
  std::cerr << "the window " << window << " could not be given the focus\n";
  return false;
}

}  // namespace

// The keys go to the focused window, hence the activation first. At 30 ms a key, 100 characters
// take about 3 seconds of the 20 that xdotool() allows.
bool type_into(Window window, const std::string& text) {
  return focus(window) && xdotool({"type", "--delay", "30", text});
}

// One xdotool run for each key, in order. After a failure the keys before it have already been
// pressed.
bool press_in(Window window, const std::vector<std::string>& keys) {
  if (!focus(window)) return false;
  for (const auto& key : keys)
    if (!xdotool({"key", key})) return false;
  return true;
}

// Clicks at (x, y), then selects and copies everything. The click moves the focus out of any text
// field, where ctrl+a would select only the field's content, so the point must lie on nothing that
// reacts to a click. A failed step and a page without text both return an empty string.
std::string page_text(Window window, int x, int y) {
  init_gtk_for_tests();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "", 0);  // so a stale copy is never read as the page's
  if (!focus(window) ||
      !xdotool({"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click", "1"}) ||
      !press_in(window, {"ctrl+a", "ctrl+c"}))
    return "";
  std::string text;
  eventually(
      [&] {
        spin_for(std::chrono::milliseconds(50));
        gchar* copied = gtk_clipboard_wait_for_text(clipboard);
        if (copied) text = copied;
        g_free(copied);
        return !text.empty();
      },
      std::chrono::seconds(5));
  // The pointer is still on the quiet spot: a single click there (not a double one) lets go
  // of the selection.
  xdotool({"sleep", "0.6", "click", "1"});
  return text;
}

bool act_in_window(const std::string& title, const std::vector<std::vector<std::string>>& commands) {
  // Only a mapped window: a dialog shown again keeps its window while it is hidden. The pause
  // lets the window put the focus into its entry before the first key arrives. xdotool's search
  // dies on the X error of a window that closes while it walks the tree (the dialog before this
  // one, say), so a failed search is tried again until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The title is used as a regular expression, anchored so that a longer title containing it does
  // not match. One attempt may last the 20 seconds of xdotool(), so giving up can take about 80
  // seconds.
  while (!xdotool({"search", "--sync", "--onlyvisible", "--limit", "1", "--name", "^" + title + "$", "windowactivate",
                   "--sync", "sleep", "0.5"}))
    if (std::chrono::steady_clock::now() > deadline) return false;
  for (const auto& command : commands)
    if (!xdotool(command)) return false;
  return true;
}

// Works on a dialog from a second thread, so the calling thread is free to run the code that shows
// it.
Person::Person(std::string title, std::vector<std::vector<std::string>> commands)
    : thread_(
          [this, title = std::move(title), commands = std::move(commands)] { ok_ = act_in_window(title, commands); }) {}

// Destroying a thread that is still joinable would end the test process, so this waits for the
// commands to finish or give up.
Person::~Person() {
  if (thread_.joinable()) thread_.join();
}

// Blocks until the thread has ended, and is no mere look at its progress. The join also makes the
// thread's write to ok_ visible here; later calls return the same result.
bool Person::done() {
  if (thread_.joinable()) thread_.join();
  return ok_;
}

// Succeeds only once the dialog has gone from the screen. A key can be lost, so while the dialog
// stays open Return is pressed again about every 3 seconds, for up to a minute; Return must
// therefore be an acceptable answer to it.
bool answer_dialog(const std::string& title, const std::vector<std::vector<std::string>>& commands) {
  if (!act_in_window(title, commands)) return false;
  XView x;
  const auto open = [&] {
    const auto window = x.find(title);
    return window && x.viewable(*window);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!eventually([&] { return !open(); }, std::chrono::seconds(3))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (const auto window = x.find(title)) press_in(*window, {"Return"});
  }
  return true;
}

fs::path program_path() { return fs::path(MIRVAL_APP_DIR) / "mirval"; }

fs::path program_under_test_path() { return fs::path(MIRVAL_APP_DIR) / "mirval_under_test"; }

// An empty field of the endpoint leaves out both the flag and its value, so the program never
// receives a flag with an empty value.
std::vector<std::string> program_under_test_argv(const TestUpdateEndpoint& endpoint) {
  std::vector<std::string> argv{program_under_test_path().string()};
  const auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    argv.push_back(name);
    argv.push_back(value);
  };
  add("--update-endpoint", endpoint.manifest_url);
  add("--update-pubkey", endpoint.pubkey);
  add("--update-ca-file", endpoint.ca_file.string());
  add("--installer-temp-root", endpoint.installer_temp_root.string());
  return argv;
}

// Has to run before the program starts in this home. It throws, so that a test does not go on with
// the check still on.
void turn_off_update_check(const TempHome& home) {
  if (!save_update_settings(home.state_home() / "com.mirval.desktop", false))
    throw std::runtime_error("cannot write the update settings of the test's home");
}

namespace {

// start() passes this path to the program and ask_page_probe() connects to it, so both must take
// it from here.
fs::path probe_path(const TempHome& home) { return home.root() / "page-probe"; }

}  // namespace

ProgramWindow::ProgramWindow() = default;

// Closes the program politely if it has a window. The wait comes in the body, while openbox and
// the home are still there: members are destroyed only afterwards. The window manager is left out
// of the count because it outlives this wait.
ProgramWindow::~ProgramWindow() {
  if (program && program->running() && window) close();
  // The web view's helper processes end on their own shortly after the program.
  eventually([&] { return processes_of_home(rig.home.root(), openbox.pid()).empty(); });
}

// The scenario is set before the launch, so the engine has it when the program first asks. An
// empty argv means the ordinary program, which has no page probe: in_page() and the methods built
// on it need the program under test. Returns 0 when no window appeared.
Window ProgramWindow::start(const nlohmann::json& scenario, std::vector<std::string> argv) {
  rig.script(scenario);
  if (argv.empty()) argv.push_back(program_path().string());
  if (std::find(argv.begin(), argv.end(), "--update-endpoint") == argv.end()) turn_off_update_check(rig.home);
  if (argv[0] == program_under_test_path().string()) {
    // A program started earlier in this home left its socket behind; the new one listens afresh.
    std::error_code ignored;
    fs::remove(probe_path(rig.home), ignored);
    argv.push_back("--page-probe");
    argv.push_back(probe_path(rig.home).string());
  }
  // The new process starts before the old Process object is released, so an earlier program that
  // is still running is killed only after this one has started.
  program = std::make_unique<Process>(std::move(argv));
  window = x.wait_for("MIRVAL").value_or(0);
  return window;
}

// nullopt means that the program did not end within a minute or was ended by a signal.
std::optional<int> ProgramWindow::close() {
  x.request_close(window);
  return program->wait_exit(std::chrono::seconds(60));
}

std::string ProgramWindow::page() {
  std::string text;
  eventually([&] { return !(text = page_text(window, kQuietX, kQuietY)).empty(); }, std::chrono::seconds(30));
  return text;
}

// All the texts must stand in one and the same copy of the page; otherwise the result is empty.
std::string ProgramWindow::page_showing(const std::vector<std::string>& texts) {
  std::string text;
  const bool shown = eventually(
      [&] {
        text = page();
        return std::all_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return text.find(t) != std::string::npos; });
      },
      std::chrono::seconds(30));
  return shown ? text : std::string();
}

// Runs the body in the page and returns its answer as text. The reason for a failure is dropped
// here, so page_answers() asks the probe directly to be able to report it.
std::optional<std::string> ProgramWindow::in_page(const std::string& body) {
  auto asked = ask_page_probe(probe_path(rig.home), body);
  if (!asked) return std::nullopt;
  return std::move(asked).value();
}

// Returns as soon as the page has begun, with "sent"; the loop goes on in the page. It tries again
// every 200 ms only while the error is exactly the busy text, and any other error ends it
// silently, so the outcome must be observed elsewhere. Dumping the path as JSON makes it a
// properly quoted script string.
std::optional<std::string> ProgramWindow::start_restore(const std::filesystem::path& backup) {
  return in_page("const busy = " + nlohmann::json(kBeingBusyText).dump() +
                 ", path = " + nlohmann::json(backup.string()).dump() + R"(;
    (async () => {
      for (;;) {
        try { return await window.__MIRVAL__.invoke('restore_being', {path}); }
        catch (e) { if (e !== busy) return; }
        await new Promise((r) => setTimeout(r, 200));
      }
    })();
    return 'sent';)");
}

namespace {

// argv[0] of a process, empty when it is gone.
std::string program_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string argv0;
  std::getline(in, argv0, '\0');
  return argv0;
}

// Where a process sleeps in the kernel ("do_epoll_wait"), or its state letter alone.
std::string state_of(const ProcessEntry& p) {
  std::ifstream in("/proc/" + std::to_string(p.pid) + "/wchan");
  std::string wchan;
  std::getline(in, wchan);
  // Gives "S in do_epoll_wait" for a sleeping process and just "R" where the kernel names no
  // place.
  return std::string(1, p.state) + (wchan.empty() || wchan == "0" ? "" : " in " + wchan);
}

}  // namespace

namespace {

// The processes below `root` whose program is a web process of WebKit's.
std::vector<const ProcessEntry*> web_processes_below(const std::vector<ProcessEntry>& table, pid_t root) {
  // These point into the caller's table, which must outlive the result.
  std::vector<const ProcessEntry*> web;
  std::vector<pid_t> below{root};  // breadth first
  // The list grows while it is walked, so it is indexed and its size is read anew each time. If
  // 100 started 120 and 120 started 130, it becomes 100, 120, 130, and grandchildren are found
  // too.
  for (std::size_t i = 0; i < below.size(); ++i)
    for (const ProcessEntry& p : table) {
      if (p.ppid != below[i]) continue;
      below.push_back(p.pid);
      if (program_of(p.pid).find("WebKitWebProcess") != std::string::npos) web.push_back(&p);
    }
  return web;
}

}  // namespace

std::vector<pid_t> ProgramWindow::web_processes() {
  std::vector<pid_t> out;
  if (!program) return out;
  const auto table = process_table();
  // State Z is a process that has ended but was not yet reaped by its parent.
  for (const ProcessEntry* p : web_processes_below(table, program->pid()))
    if (p->state != 'Z') out.push_back(p->pid);
  return out;
}

// Describes the program and its web processes for the message of a failed page_answers(), to tell
// a program that ended from one that hangs.
std::string ProgramWindow::what_runs() {
  const auto table = process_table();
  const auto own = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& p) {
    return program && p.pid == program->pid() && p.state != 'Z';
  });
  if (own == table.end()) return "the program has ended";
  std::string web;
  for (const ProcessEntry* p : web_processes_below(table, own->pid))
    web += (web.empty() ? "" : ", ") + std::to_string(p->pid) + " (" + state_of(*p) + ")";
  return "the program " + std::to_string(own->pid) + " runs (" + state_of(*own) + "), " +
         (web.empty() ? "no web process of it" : "its web process " + web);
}

// Asks the same question until the answer equals the expected text, and on failure prints the last
// answer or error. The comparison is between texts, so a script's true is expected as "true". The
// body runs many times and must bear repetition.
bool ProgramWindow::page_answers(const std::string& body, const std::string& expected, const std::string& failure) {
  Result<std::string> seen = fail("no question was asked");
  if (eventually([&] { return (seen = ask_page_probe(probe_path(rig.home), body)) && seen.value() == expected; },
                 std::chrono::seconds(30)))
    return true;
  std::cerr << failure << ": "
            << (seen ? seen.value() : "the page probe did not answer: " + seen.error() + "; " + what_runs()) << "\n";
  return false;
}

// Takes the first match whose aria-label, or else trimmed text, equals the name; an empty name
// accepts the first match. Any answer but "focused" is asked again, so a control that is still
// hidden or disabled is waited for. The active element is checked because focus() does nothing on
// an element that cannot take it.
bool ProgramWindow::focus_control(const std::string& selector, const std::string& name) {
  const std::string body =
      "const selector = " + nlohmann::json(selector).dump() + ", name = " + nlohmann::json(name).dump() + R"(;
    const said = (e) => (e.getAttribute('aria-label') || e.textContent).trim();
    const control = [...document.querySelectorAll(selector)].find((e) => !name || said(e) === name);
    if (!control) return 'not there';
    if (control.disabled) return 'disabled';
    if (control.closest('.hidden') || !control.getClientRects().length ||
        getComputedStyle(control).visibility === 'hidden')
      return 'hidden';
    control.scrollIntoView({block: 'center'});
    control.focus();
    const now = document.activeElement;
    return now === control ? 'focused' : 'the focus is on ' + (now ? now.tagName + '#' + now.id : 'nothing');)";
  return page_answers(body, "focused", "the control " + selector + " was not reached");
}

// The text is typed once and only the check is repeated. The field must hold exactly this text
// afterwards, so it should be empty before.
bool ProgramWindow::type_in(const std::string& selector, const std::string& text) {
  if (!focus_control(selector) || !type_into(window, text)) return false;
  const std::string body = "return document.querySelector(" + nlohmann::json(selector).dump() +
                           ").value === " + nlohmann::json(text).dump() + ";";
  return page_answers(body, "true", "the field " + selector + " does not hold what was typed");
}

// The script only moves the focus; the keys arrive through the X server as real input.
bool ProgramWindow::press_on(const std::string& selector, const std::vector<std::string>& keys,
                             const std::string& name) {
  return focus_control(selector, name) && press_in(window, keys);
}

std::vector<nlohmann::json> ProgramWindow::requests_to(const std::string& method, const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : rig.requests())
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  return out;
}

// Takes POST requests only, and throws if one of their bodies is not JSON.
std::vector<nlohmann::json> ProgramWindow::bodies_of(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests_to("POST", path)) out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
  return out;
}

// A request made before this call counts too, as long as the rig still lists it.
bool ProgramWindow::requested(const std::string& method, const std::string& path) const {
  return eventually([&] { return !requests_to(method, path).empty(); }, std::chrono::seconds(30));
}

}  // namespace mirval::test
