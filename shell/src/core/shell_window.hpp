#pragma once

namespace mirval {

// What the engine host needs of the main window. The desktop layer implements it on GTK; tests
// implement it with a recorder. destroy() may be called from any thread.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual void destroy() = 0;
};

}  // namespace mirval
