#include "desktop/window_events.hpp"

#include "core/panic.hpp"
#include "engine/shutdown.hpp"
#include "log/app_log.hpp"

namespace mirval {

WindowEvents program_window_events(WindowSlot window, StateRef state, std::function<void()> quit_loop,
                                   std::shared_ptr<std::atomic<bool>> panicked) {
  WindowEvents events;
  events.close_requested = [window, state, panicked] {
    const std::shared_ptr<ShellWindow> shown = window->lock();
    // The exit task runs on a worker; it sets the flag before it destroys the window.
    const auto exit_panicked = [panicked] { *panicked = true; };
    if (run_catching_panics(
            [&] { handle_window_event(shown, WindowEvent::close_requested, state, kShutdownGrace, exit_panicked); }))
      return;
    *panicked = true;
    if (shown) shown->destroy();
  };
  events.destroyed = [window, state, quit_loop = std::move(quit_loop), panicked] {
    if (!run_catching_panics([&] { handle_window_event(window->lock(), WindowEvent::destroyed, state); }))
      *panicked = true;
    quit_loop();
  };
  // A session's end signals every process, the web process among them, while the close runs or
  // while a being backup or restore holds it back.
  events.page_process_ended = [state](const std::string& log_line) {
    if (state->with([](EngineState& s) { return s.closing || s.end_signalled; })) return false;
    write_app_log(*state, "ERROR", log_line);
    return true;
  };
  return events;
}

}  // namespace mirval
