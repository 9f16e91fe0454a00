#pragma once

#include <functional>

#include "core/engine_state.hpp"

namespace mirval {

// A logout, a shutdown, a service stop, Ctrl-C or a closed terminal asks the program to end with
// SIGTERM, SIGINT or SIGHUP. From now on each of them is a close request, taken on the main loop
// and run through `close_requested`, the window's own close: the engine is asked to stop in
// order, its tree stopped, the window destroyed, exit 0. None of them ends the process any more,
// also not while the close runs or after the loop has ended. A request that comes while a being
// backup or restore holds the close back waits for that to end, then closes: whoever sent it will
// not ask again. Main thread, once; what it installs lives as long as the process.
void take_end_signals_as_close(std::function<void()> close_requested, StateRef state);

}  // namespace mirval
