#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "core/shell_window.hpp"
#include "desktop/gtk_page_bridge.hpp"
#include "desktop/navigation.hpp"
#include "package/app_context.hpp"

namespace mirval {

// What the window reports; both run on the main thread.
struct WindowEvents {
  std::function<void()> close_requested;  // the close is always held back
  std::function<void()> destroyed;
};

// The one window: the configured size and title, the web view with the page, the bridge and
// the navigation rule. `context` must outlive it.
class AppWindow final : public ShellWindow {
 public:
  AppWindow(const AppContext& context, CommandHandler commands, WindowEvents events,
            OpenLink open_external = open_with_system_handler);
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Main thread: shows the window and loads the page.
  void show();
  // Any thread: destroys the window on the main loop (once; later calls change nothing).
  void destroy() override;

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  const std::shared_ptr<GtkPageBridge>& bridge() const;

 private:
  struct Widgets;
  std::shared_ptr<Widgets> widgets_;
};

}  // namespace mirval
