#pragma once

#include <functional>

struct _WebKitWebView;

namespace mirval {

struct UpdateApp;

// What a test build changes in the program it runs; the shipped program passes none.
struct DesktopOverrides {
  // Applied to the update settings before any check or install uses them.
  std::function<void(UpdateApp&)> adjust_updates;
  // Handed the window's web view once the window is shown.
  std::function<void(_WebKitWebView*)> watch_page;
};

// The exit code of a run that cannot go on (no display, no thread for the application context, a
// context that could not be built), that ended after a window handler or the exit task panicked,
// or that a panic on the main thread ended.
inline constexpr int kAbnormalExit = 101;

// Runs the desktop shell to its end and returns the process exit code: 0 also when a running
// copy was brought to the front instead. A task may still be running when it returns, so the
// caller ends the process at once (std::_Exit) rather than through the static destructors.
int run_desktop(const DesktopOverrides& overrides = {});

}  // namespace mirval
