#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "engine/process.hpp"

namespace mirval {

inline constexpr std::string_view kDuplicateWindowText =
    "MIRVAL is already open in another window. Close this window and use the other one.";
inline constexpr std::string_view kUnexpectedStopText =
    "The application server stopped unexpectedly. See Settings for diagnostics.";

inline constexpr std::chrono::milliseconds kReadyPoll{200};
// How long work that the second window must not do waits for the first engine's outcome.
inline constexpr std::chrono::milliseconds kFirstOutcomeWait{120'000};

// Whether another window serves the being: an engine of this copy ended finding the being held
// (exit code 3), at any time in this run. Such a window checks for no update and does no being work.
inline bool another_window_serves(const EngineState& s) { return s.second_window; }

// Refuses work that belongs to the window serving the being with `text`. Until this copy's first
// engine has handshaked or ended it cannot tell whether it is the second window: it waits for
// that first (at most `limit`, and not once the shell closes). Asked before any dialog opens,
// guard is taken or action runs.
Status refuse_in_second_window(SharedState& state, std::string_view text,
                               std::chrono::milliseconds limit = kFirstOutcomeWait,
                               std::chrono::milliseconds poll = kReadyPoll);

// Applies one event of the engine started as `generation`. Events of an engine that a later
// start has replaced only reach the log: the later engine's child, handshake, error and
// download notice stay its own.
void handle_engine_event(const ProcessEvent& event, SharedState& state, std::uint64_t generation);

// Handles the events of one engine process in order until they end. The body of its task.
void engine_event_loop(ProcessEvents events, StateRef state, std::uint64_t generation);

// True once the engine has handshaked; false when it will not, the shell is closing, or the
// limit has passed. Looks at least once, then every `poll`.
bool wait_for_engine_ready(SharedState& state, std::chrono::milliseconds limit,
                           std::chrono::milliseconds poll = kReadyPoll);

}  // namespace mirval
