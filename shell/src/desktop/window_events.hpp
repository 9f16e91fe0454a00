#pragma once

#include <functional>
#include <memory>

#include "core/engine_state.hpp"
#include "core/shell_window.hpp"

namespace mirval {

// What the window's events ask of the engine host; it fills them. Empty members mean no engine
// to stop: the window is then destroyed at once.
struct ShutdownServices {
  // The exit task body: asks the engine to stop, stops its tree, destroys the window.
  std::function<void(ShellWindow& window, const StateRef& state)> shutdown_engine_on_exit;
  // Stops the engine's process tree without waiting.
  std::function<void(const StateRef& state)> stop_engine_process_tree;
};

// Under the state lock: starts the shutdown unless it has begun or a being backup or restore runs.
bool begin_shutdown_once(SharedState& state);

// A close request (always held back by the window): the first one, outside a being backup or
// restore, starts the exit task; any other changes nothing.
void handle_close_requested(const std::shared_ptr<ShellWindow>& window, const StateRef& state,
                            const ShutdownServices& services);

// The window is gone: stop whatever is left of the engine's tree.
void handle_window_destroyed(const StateRef& state, const ShutdownServices& services);

}  // namespace mirval
