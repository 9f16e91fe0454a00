#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/engine_state.hpp"
#include "desktop/app_window.hpp"
#include "desktop/page_commands.hpp"

namespace mirval {

// The window's handlers as the program installs them, on the main thread: a close request
// starts the shutdown; the destroy stops the engine's process tree and then quits the loop; the
// end of the page's web process is logged and its page loaded afresh, unless the close has begun
// or an end signal was taken.
// A handler that panics (the state lock poisoned, say) could leave a window nobody can close,
// so the program ends instead: `panicked` is set for a non-zero exit, the window is destroyed
// and the loop quit in any case; what the tree stop could not reach goes with the process, whose
// end makes the job keeper kill the tree. The same holds for the exit task that a close request
// starts: it destroys the window also when it panicked, and sets `panicked` first, from its
// worker. The panic is reported (and logged) as any other.
WindowEvents program_window_events(WindowSlot window, StateRef state, std::function<void()> quit_loop,
                                   std::shared_ptr<std::atomic<bool>> panicked);

}  // namespace mirval
