#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "core/shell_window.hpp"
#include "desktop/gtk_page_bridge.hpp"
#include "desktop/navigation.hpp"
#include "package/app_context.hpp"
#include "platform/system_facts.hpp"

namespace mirval {

// What the window reports; all run on the main thread.
struct WindowEvents {
  std::function<void()> close_requested;  // the close is always held back
  std::function<void()> destroyed;
  // The page's web process ended: the error line to log (core/page_process_end.hpp). False when
  // the window is closing or about to (an end signal was taken), which needs no page: it is then
  // neither logged nor loaded afresh.
  std::function<bool(const std::string& log_line)> page_process_ended;
};

// How the web view paints. WebKit composites through GL; on a computer without graphics hardware
// that GL is a software rasterizer, and painting through it costs several times the CPU (and the
// first frames several times the wait) of painting on the CPU directly.
enum class WebPainting { accelerated, cpu };
WebPainting web_painting_for(const SystemFacts& facts);
// Before the view loads anything.
void set_web_painting(WebKitWebView* view, WebPainting painting);

// The one window: the configured size and title, the web view with the page, the bridge and
// the navigation rule. `context` must outlive it. When the page's web process ends, the page is
// loaded afresh as at start, unless the page that ended was itself loaded afresh just before:
// the window then shows kWindowStoppedText instead, and its close works as before.
class AppWindow final : public ShellWindow {
 public:
  AppWindow(const AppContext& context, CommandHandler commands, WindowEvents events,
            OpenLink open_external = open_with_system_handler, WebPainting painting = WebPainting::accelerated);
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
  static void load_page(Widgets& w);
  static void page_process_ended(Widgets& w, WebKitWebProcessTerminationReason reason);
  static void show_stopped(Widgets& w);
  std::shared_ptr<Widgets> widgets_;
};

}  // namespace mirval
