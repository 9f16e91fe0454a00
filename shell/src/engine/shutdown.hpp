#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/engine_state.hpp"
#include "base/result.hpp"
#include "core/shell_window.hpp"
#include "engine/job.hpp"

namespace mirval {

using std::chrono::milliseconds;

inline constexpr milliseconds kShutdownGrace{60'000};  // the graceful request, waits included
inline constexpr milliseconds kTreeWait{15'000};       // for the job to empty after termination
inline constexpr milliseconds kShutdownPoll{50};

inline constexpr std::string_view kGracefulFailedLine = "Graceful shutdown failed; stopping engine process tree.";
inline constexpr std::string_view kTreeStillRunningLine =
    "Engine process tree still running after the wait; the installer waits for it.";

enum class WindowEvent { close_requested, destroyed, other };

// The main window's events. Returns true when the event is a close request, which is always
// held back: the first one (no being backup or restore running) starts the shutdown, whose
// task destroys the window when the engine is gone. `exit_panicked`, when given, runs if that
// task panicked, before it destroys the window.
bool handle_window_event(const std::shared_ptr<ShellWindow>& window, WindowEvent event, const StateRef& state,
                         milliseconds grace = kShutdownGrace, std::function<void()> exit_panicked = nullptr);

// Sets closing unless it is set already or a being backup or restore runs; true when it did.
bool begin_shutdown_once(SharedState& state);

// The exit task: the graceful request within grace, the tree stopped without waiting, the
// window destroyed. The window goes whatever happened before: the close was marked begun, so no
// later close request would end the program. A panic on the way is reported, then `panicked`
// runs (when given), and then the window is destroyed.
void shutdown_engine_on_exit(const std::shared_ptr<ShellWindow>& window, const StateRef& state,
                             milliseconds grace = kShutdownGrace, milliseconds poll = kShutdownPoll,
                             const std::function<void()>& panicked = nullptr);

// The graceful request within grace, then the tree stop (with wait, when given), with the two
// bare log lines where they apply.
void shutdown_engine(SharedState& state, milliseconds grace, std::optional<milliseconds> wait,
                     milliseconds poll = kShutdownPoll);

// Asks the engine to stop (POST "/shutdown", 202 only, never through a proxy) and waits for its
// process to end, all within limit. Success as well when there is no engine to ask.
Status request_graceful_shutdown(SharedState& state, milliseconds limit = kShutdownGrace,
                                 milliseconds poll = kShutdownPoll);

struct ShutdownTarget {
  bool child_present = false;
  std::optional<Handshake> handshake;
};
ShutdownTarget read_shutdown_target(SharedState& state);

// Takes the job and the child out of the state, kills the child and lets the job go, which kills
// the rest. With a wait, first terminates the job and waits for it to empty; false only then,
// when processes remain.
bool stop_engine_process_tree(SharedState& state, std::optional<milliseconds> wait, milliseconds poll = kShutdownPoll);

// True when the job was seen empty within limit (looked at once more when it has passed).
bool wait_job_empty(const EngineJob& job, milliseconds limit, milliseconds poll = kShutdownPoll);

// stop_engine_process_tree with a wait of 15 s. Blocks.
bool stop_engine_tree_blocking(SharedState& state, milliseconds wait = kTreeWait);

// Before an installer: begins the shutdown (whether or not it was begun already) and runs it on
// a thread of its own, returning when it has finished.
void spawn_shutdown_worker(const StateRef& state, milliseconds grace = kShutdownGrace, milliseconds wait = kTreeWait);
void run_shutdown_blocking(StateRef state, milliseconds grace, milliseconds wait);

// Appends one bare line (no time, level or redaction) to "app.log", under the state lock.
// Nothing when the run has no log or the file is not there; errors are ignored.
void append_engine_log_line(SharedState& state, std::string_view text);

}  // namespace mirval
