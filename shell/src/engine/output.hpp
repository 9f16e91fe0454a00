#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/engine_state.hpp"
#include "engine/process.hpp"

namespace mirval {

inline constexpr std::string_view kDuplicateWindowText =
    "MIRVAL is already open in another window. Close this window and use the other one.";
inline constexpr std::string_view kUnexpectedStopText =
    "The application server stopped unexpectedly. See Settings for diagnostics.";

inline constexpr std::chrono::milliseconds kReadyPoll{200};

// Whether another window serves the being: this copy's engine ended with the duplicate-window
// text as its error. Such a window checks for no update and does no being work.
inline bool another_window_serves(const EngineState& s) { return s.error && *s.error == kDuplicateWindowText; }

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
