#pragma once

#include <chrono>
#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

inline constexpr std::chrono::milliseconds kRestartLimit{120'000};
inline constexpr std::chrono::milliseconds kRestartPoll{200};
inline constexpr std::string_view kRestartFailedText = "Your being could not restart. Please close and reopen MIRVAL.";

// Forgets the previous engine's handshake, error and download notice, starts the engine again
// and waits for its handshake, the limit counted from the start's return. The start's own text
// when it could not start; kRestartFailedText when it did not become ready.
Status restart_engine_and_wait(const AppPaths& paths, const StateRef& state,
                               std::chrono::milliseconds limit = kRestartLimit,
                               std::chrono::milliseconds poll = kRestartPoll);

}  // namespace mirval
