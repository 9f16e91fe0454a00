#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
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
  // The size of the window's content area.
  std::pair<int, int> size(Window window);
  // The colour shown at (x, y) inside the window's content area, as the X server holds it.
  std::optional<unsigned long> pixel(Window window, int x, int y);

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

std::filesystem::path program_path();

// The program under test (build/app/mirval_under_test): the real program, beside it and finding
// the engine and the resources as it does, with its update settings taken from its arguments:
//   mirval_under_test [--update-endpoint URL] [--update-pubkey BASE64] [--update-ca-file PATH]
//                     [--installer-temp-root PATH]
// The endpoint replaces the packaged ones, the key is the one updates are verified with, the CA
// file is the only authority the update requests trust, and the installer's private folder is
// made under the temp root ($TMPDIR or /tmp without it). A member left empty keeps the program's
// own setting; with none it runs exactly as the program does. An unknown argument exits 2.
struct TestUpdateEndpoint {
  std::string manifest_url;                   // UpdateServer::url("/latest.json")
  std::string pubkey;                         // TestSigner::public_key()
  std::filesystem::path ca_file;              // process_certificates().ca_file
  std::filesystem::path installer_temp_root;  // optional
};
std::filesystem::path program_under_test_path();
// Its command line for that endpoint, for Process.
std::vector<std::string> program_under_test_argv(const TestUpdateEndpoint& endpoint);

}  // namespace mirval::test
