#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_host.hpp"  // eventually, process_alive, group_members, StandInRig

struct _XDisplay;

namespace mirval::test {

using Window = unsigned long;  // an X window id

// A child process of the test, killed when it goes out of scope unless it has ended.
class Process {
 public:
  explicit Process(std::vector<std::string> argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code, or empty when still running at the limit (or killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The window manager the tests run the program under.
class Openbox {
 public:
  Openbox();
  bool managing() const { return managing_; }
  pid_t pid() const { return process_.pid(); }

 private:
  Process process_;
  bool managing_ = false;
};

// The X display of the test, for looking at the program's windows from outside.
class XView {
 public:
  XView();
  ~XView();
  // The mapped or iconified client window titled exactly `title`, if any.
  std::optional<Window> find(const std::string& title);
  std::optional<Window> wait_for(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool iconified(Window window);
  bool viewable(Window window);
  // Asks the window manager to close the window, as the title bar's close button does.
  void request_close(Window window);
  // The instance name of the window's WM_CLASS, empty when it has none.
  std::string class_name(Window window);
  // The size of the window's content area.
  std::pair<int, int> size(Window window);
  // The colour shown at (x, y) inside the window's content area, as the X server holds it.
  std::optional<unsigned long> pixel(Window window, int x, int y);

  // Where the content area's top left corner is on the screen.
  std::pair<int, int> origin(Window window);

 private:
  ::_XDisplay* display_;
};

// Live processes other than this one and `besides` with an environment variable that points
// into `root` (a TempHome's folder): what the program started there.
std::vector<pid_t> processes_of_home(const std::filesystem::path& root, pid_t besides);

// Every file below `root` with its size and modification time, to tell that nothing was touched.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

// Saves the X screen to build/test-output/<name>.png through an X connection of its own.
void save_screen(const std::string& name);

// What a window's content area shows now, pixel by pixel (0xRRGGBB).
struct WindowPicture {
  WindowPicture(XView& x, Window window);
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int px, int py) const { return pixels[static_cast<std::size_t>(py) * width + px]; }
};

// The middle of the leftmost button that `after` shows and `before` did not, left of `right_end`,
// with a second new button beside it in the same row: found by the fill of the page's dark
// buttons, in rows where the fill runs unbroken between the border and the label.
std::optional<std::pair<int, int>> new_button_pair(const WindowPicture& before, const WindowPicture& after,
                                                   int right_end);

// Runs xdotool with these arguments (XTEST input, as a person's keyboard and mouse give it).
bool xdotool(const std::vector<std::string>& args);
// Gives the window the focus, then types the text into whatever has the page's focus.
bool type_into(Window window, const std::string& text);
// Presses these keys (xdotool names: "Tab", "Return", "ctrl+a") one after the other.
bool press_in(Window window, const std::vector<std::string>& keys);
// What the page shows as text: a click on a spot without controls (x, y inside the window),
// select all, copy, read back from the clipboard. Empty when nothing arrives. The page keeps
// its content; the focus is left on the page itself.
std::string page_text(Window window, int x, int y);

// Waits for the visible window titled exactly `title` (a dialog), brings it forward and runs
// these xdotool commands in it, one after the other; false when one of them failed.
bool act_in_window(const std::string& title, const std::vector<std::vector<std::string>>& commands);

// The person's part in one dialog (act_in_window), played from a thread of its own while the
// test runs the window's main loop.
class Person {
 public:
  Person(std::string title, std::vector<std::vector<std::string>> commands);
  ~Person();
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;
  // Waits for the person to finish; true when every command of theirs ran.
  bool done();

 private:
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

// act_in_window, then Return again while the dialog stays: the location's completion may take the
// first Return for itself. False when the dialog is still there at the end.
bool answer_dialog(const std::string& title, const std::vector<std::vector<std::string>>& commands);

std::filesystem::path program_path();

// The program under test (build/app/mirval_under_test): the real program, beside it and finding
// the engine and the resources as it does, with its update settings taken from its arguments:
//   mirval_under_test [--update-endpoint URL] [--update-pubkey BASE64] [--update-ca-file PATH]
//                     [--installer-temp-root PATH]
// The endpoint replaces the packaged ones, the key is the one updates are verified with, the CA
// file is the only authority the update requests trust, and the installer's private folder is
// made under the temp root (the program's own "updater-install" folder without it). A member left empty keeps the
// program's own setting; with none it runs exactly as the program does. An unknown argument exits 2.
struct TestUpdateEndpoint {
  std::string manifest_url;                   // UpdateServer::url("/latest.json")
  std::string pubkey;                         // TestSigner::public_key()
  std::filesystem::path ca_file;              // process_certificates().ca_file
  std::filesystem::path installer_temp_root;  // optional
};
std::filesystem::path program_under_test_path();
// Its command line for that endpoint, for Process.
std::vector<std::string> program_under_test_argv(const TestUpdateEndpoint& endpoint);

// Spots of the program's 900 px wide window: one in the conversation log with no control under
// it, left of every panel, and the left edge of an open panel (panels are 420 px wide at the
// window's right edge). The log's spot lies below what a short conversation fills, so a click there
// lands on the log itself, never on a message's buttons.
constexpr int kQuietX = 30, kQuietY = 520;
constexpr int kPanelX = 900 - 420 + 8;

// Turns the program's start-up update check off through its own settings file in this home, so
// that the check never goes to the packaged update address, off this machine.
void turn_off_update_check(const TempHome& home);

// The real program in a fresh home under openbox with the stand-in engine behind it, driven from
// outside through the keyboard and mouse the way a person uses it. A program still running at
// the end is closed as a person would, so that none of its processes outlives the home.
class ProgramWindow {
 public:
  ProgramWindow();
  ~ProgramWindow();
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  // Starts the program (argv, else the program itself) with the engine scripted so and waits for
  // its window; 0 when none came. Unless the command line aims it at an update endpoint, its
  // start-up update check is turned off. The test-only program gets the page probe.
  Window start(const nlohmann::json& scenario = nlohmann::json::object(), std::vector<std::string> argv = {});
  // Closes the window as its close button does; the program's exit code.
  std::optional<int> close();

  // The page's text; a busy machine sometimes hands back an empty copy, which is asked again, so
  // that "the page does not show X" is never concluded from nothing. Leaves the focus in the log.
  std::string page();
  bool page_shows(const std::string& text) { return !page_showing({text}).empty(); }
  // The page's text once it shows every one of these; empty when it does not in time.
  std::string page_showing(const std::vector<std::string>& texts);
  // The test-only program only: the control found by `selector` (the first of them whose label
  // or text is `name`, when one is given) gets the page's focus once it is shown and can be used,
  // the way a person's eye finds it by what it says, however the page is laid out around it;
  // false when it does not come in time.
  bool focus_control(const std::string& selector, const std::string& name = {});
  // focus_control, then these keys (xdotool names) from the keyboard.
  bool press_on(const std::string& selector, const std::vector<std::string>& keys, const std::string& name = {});
  // Types the text into the field that `selector` finds, and waits until the field holds it: the
  // keys are still on their way when xdotool returns, and a focus moved too soon takes the rest.
  bool type_in(const std::string& selector, const std::string& text);
  // Opens a side panel with its toggle in the header ("#settings-toggle").
  bool open_panel(const std::string& toggle) { return press_on(toggle, {"Return"}); }
  // Runs the body of an async function in the test-only program's page; what it returned as
  // text, or empty when it could not run.
  std::optional<std::string> in_page(const std::string& body);
  // The test-only program only: a restore from this file started from the page and not awaited;
  // asked again while one of the page's polls is in flight. "sent" once asked.
  std::optional<std::string> start_restore(const std::filesystem::path& backup);

  // The program's web processes (WebKitWebProcess among its descendants), live ones only.
  std::vector<pid_t> web_processes();

  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path) const;
  // The JSON bodies of the POST requests to this route, in order.
  std::vector<nlohmann::json> bodies_of(const std::string& path) const;
  bool requested(const std::string& method, const std::string& path) const;

  StandInRig rig;
  Openbox openbox;
  XView x;
  std::unique_ptr<Process> program;
  Window window = 0;

 private:
  // Asks the page until it answers `expected`; else says on stderr, after `failure`, what it
  // answered last, or what the page probe met instead and what of the program still runs.
  bool page_answers(const std::string& body, const std::string& expected, const std::string& failure);
  // The program's state (and where it sleeps), and its web processes'.
  std::string what_runs();
};

}  // namespace mirval::test
