#include "desktop/window_events.hpp"

#include "core/tasks.hpp"

namespace mirval {

bool begin_shutdown_once(SharedState& state) {
  return state.with([](EngineState& s) {
    if (s.closing || s.being_work) return false;
    s.closing = true;
    return true;
  });
}

void handle_close_requested(const std::shared_ptr<ShellWindow>& window, const StateRef& state,
                            const ShutdownServices& services) {
  if (!begin_shutdown_once(*state)) return;
  if (!services.shutdown_engine_on_exit) {
    window->destroy();
    return;
  }
  spawn_task([window, state, exit_task = services.shutdown_engine_on_exit] { exit_task(*window, state); });
}

void handle_window_destroyed(const StateRef& state, const ShutdownServices& services) {
  if (services.stop_engine_process_tree) services.stop_engine_process_tree(state);
}

}  // namespace mirval
