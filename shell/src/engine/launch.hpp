#pragma once

#include "core/engine_state.hpp"
#include "base/result.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

// Starts the engine and the task that reads its output; returns once the process runs (readiness
// is for wait_for_engine_ready). Fails with a user-facing text and stores nothing itself; an
// engine whose reading task cannot be had (no thread, no memory) is stopped again and fails so.
Status start_engine(const AppPaths& paths, const StateRef& state);

}  // namespace mirval
