#include "desktop/run.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "core/engine_state.hpp"
#include "core/panic.hpp"
#include "core/tasks.hpp"
#include "desktop/app_window.hpp"
#include "desktop/context_thread.hpp"
#include "desktop/end_signals.hpp"
#include "desktop/gtk_file_dialogs.hpp"
#include "desktop/page_commands.hpp"
#include "desktop/setup_app.hpp"
#include "desktop/web_sandbox.hpp"
#include "desktop/window_events.hpp"
#include "engine/launch.hpp"
#include "engine/shutdown.hpp"
#include "log/app_log.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/single_window.hpp"
#include "update/startup.hpp"
#include "update/update_app.hpp"
#include "update/update_check.hpp"

namespace mirval {
namespace {

// Once the window is gone, how long the tasks still running (the engine's last output, an
// answer nobody will see) get to finish before the process ends.
constexpr std::chrono::milliseconds kTasksAtExit{2000};

int run_failed(const char* why) {
  std::fprintf(stderr, "error while running MIRVAL shell: %s\n", why);
  return kAbnormalExit;
}

int run_program(const DesktopOverrides& overrides) {
  survive_file_size_limit();
  raise_open_file_limit();
  const PackagedConfig& config = packaged_config();
  const AppPaths paths = resolve_app_paths(config.identifier);
  const SingleWindowCheck single_window = activate_existing_window(config.identifier, paths, config.window.title);
  if (single_window.activated) return 0;

  start_web_sandbox_probe();  // it runs while the context is built
  StateRef state = make_engine_state();
  const AppContext context = build_context_on_thread();

  mark_script_heap_on_one_thread();
  // X11 everywhere (XWayland on Wayland desktops), so a second start can find this window.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return run_failed("cannot open the X display");

  std::optional<std::filesystem::path> storage;
  if (paths.local_dir) storage = *paths.local_dir;
  UpdateApp update_app = packaged_update_app(storage, paths, context.config.version);
  if (overrides.adjust_updates) overrides.adjust_updates(update_app);
  auto updates = std::make_shared<const UpdateApp>(std::move(update_app));
  const StartupServices startup{
      .start_engine = [&paths](const StateRef& s) { return start_engine(paths, s); },
      .prune_installer_cache_and_stale_installers =
          [updates](const StateRef& s, const std::filesystem::path& cache, std::string_view version) {
            prune_installer_cache_at_start(cache.parent_path(), *s, cache, version);
            remove_stale_installers_at_start(*updates);
          },
      .spawn_startup_update_check =
          [updates](const StateRef& s) { spawn_task([updates, s] { startup_update_check(updates, s); }); },
  };
  const SystemFacts facts = collect_system_facts();

  // The window and its web process start before setup, so that the page loads while the engine
  // starts. Nothing of it is handled before the main loop runs, after setup: by then the page's
  // commands have their handler.
  const auto page_commands = std::make_shared<CommandHandler>();
  const WindowSlot window_slot = std::make_shared<std::weak_ptr<ShellWindow>>();
  const auto panicked = std::make_shared<std::atomic<bool>>(false);
  // A throw before the loop runs destroys the window while unwinding: no loop to quit then.
  const auto quit_loop = [] {
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  WindowEvents events = program_window_events(window_slot, state, quit_loop, panicked);
  // Before the engine starts: from then on an end asked of the process closes as the window does.
  take_end_signals_as_close(events.close_requested, state);
  const auto window = std::make_shared<AppWindow>(
      context, [page_commands](BridgeCall call) { return (*page_commands)(std::move(call)); }, std::move(events),
      open_with_system_handler, web_painting_for(facts));
  *window_slot = window;
  window->show();
  if (overrides.watch_page) overrides.watch_page(window->web_view());

  const SetupOutcome setup = setup_app(state, paths, context.config, facts, startup);

  CommandContext commands;
  commands.state = state;
  commands.paths = paths;
  commands.update_storage = setup.update_storage;
  commands.open_link = open_with_system_handler;
  commands.adjust_updates = overrides.adjust_updates;
  commands.unfinished_downloads = updates->unfinished_downloads;  // the page's downloads with the start-up check's
  commands.dialogs = std::make_shared<GtkFileDialogs>([window_slot]() -> GtkWindow* {
    const auto shown = std::dynamic_pointer_cast<AppWindow>(window_slot->lock());
    return shown ? shown->gtk_window() : nullptr;
  });
  *page_commands = page_command_handler(std::move(commands), window_slot);
  gtk_main();

  // The window is destroyed only after the engine's shutdown, so what is left are tasks
  // finishing up. They get a moment, then the process ends without running static
  // destructors under a task that may still be using them.
  wait_for_tasks(kTasksAtExit);
  // A download still under way ends with the process, whichever check started it: what it wrote
  // goes now, not at the next start.
  updates->unfinished_downloads->remove_files();
  return *panicked ? kAbnormalExit : 0;
}

}  // namespace

int run_desktop(const DesktopOverrides& overrides) {
  // The main thread's own boundary, as every callback and task has one: a throw anywhere in the
  // run (a thread or memory that cannot be had) is a panic, reported and logged once the log
  // exists, and the abnormal exit; never std::terminate. The engine's tree goes with the process.
  int code = kAbnormalExit;
  run_catching_panics([&] { code = run_program(overrides); });
  return code;
}

}  // namespace mirval
