#include "desktop/run.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "core/engine_state.hpp"
#include "desktop/app_window.hpp"
#include "desktop/context_thread.hpp"
#include "desktop/setup_app.hpp"
#include "desktop/window_events.hpp"
#include "platform/single_window.hpp"

namespace mirval {
namespace {

constexpr int kRunFailedExit = 101;

int run_failed(const char* why) {
  std::fprintf(stderr, "error while running MIRVAL shell: %s\n", why);
  return kRunFailedExit;
}

}  // namespace

int run_desktop() {
  const PackagedConfig& config = packaged_config();
  const AppPaths paths = resolve_app_paths(config.identifier);
  const SingleWindowCheck single_window = activate_existing_window(config.identifier, paths, config.window.title);
  if (single_window.activated) return 0;

  StateRef state = make_engine_state();
  const AppContext context = build_context_on_thread();

  // X11 everywhere (XWayland on Wayland desktops), so a second start can find this window.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return run_failed("cannot open the X display");

  // Filled by the engine host, the dispatcher and the updates subsystem as they join the program.
  const StartupServices startup;
  const ShutdownServices shutdown;
  const CommandHandler commands;

  const SetupOutcome setup = setup_app(state, paths, context.config, collect_system_facts(), startup);
  (void)setup;

  std::shared_ptr<AppWindow> window;
  WindowEvents events{
      [&] { handle_close_requested(window, state, shutdown); },
      [&] {
        handle_window_destroyed(state, shutdown);
        gtk_main_quit();
      },
  };
  window = std::make_shared<AppWindow>(context, commands, std::move(events));
  window->show();
  gtk_main();
  return 0;
}

}  // namespace mirval
