/*
 * Ends the engine when the window closes or an installer is about to run. Both ways mark the state
 * as closing, then run shutdown_engine on another thread: the graceful request first, the tree
 * stop after it. The close path destroys the window last, while the installer path makes its
 * caller wait for the worker.
 */
#include "engine/shutdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "base/unique_fd.hpp"
#include "core/panic.hpp"
#include "core/tasks.hpp"
#include "log/app_log.hpp"

namespace mirval {

bool handle_window_event(const std::shared_ptr<ShellWindow>& window, WindowEvent event, const StateRef& state,
                         milliseconds grace, std::function<void()> exit_panicked) {
  switch (event) {
    case WindowEvent::close_requested:
      if (!begin_shutdown_once(*state)) return true;
      try {
        spawn_task([window, state, grace, exit_panicked = std::move(exit_panicked)] {
          shutdown_engine_on_exit(window, state, grace, kShutdownPoll, exit_panicked);
        });
      } catch (const std::system_error& e) {
        // No thread for the exit task: the close still closes, without the graceful request,
        // whose waits cannot run here. Stopping the tree without a wait does not block.
        write_thread_unavailable_log(*state, "exit", e);
        append_engine_log_line(*state, kGracefulFailedLine);
        stop_engine_process_tree(*state, std::nullopt);
        window->destroy();
      }
      return true;
    case WindowEvent::destroyed:
      // Covers a window that goes without a close request. After an exit task that has already
      // taken the job and child out of the state, it finds nothing to stop.
      stop_engine_process_tree(*state, std::nullopt);
      return false;
    case WindowEvent::other:
      return false;
  }
  return false;
}

bool begin_shutdown_once(SharedState& state) {
  // Test and set happen under one hold of the lock, so two requests at once cannot both start a
  // shutdown.
  return state.with([](EngineState& s) {
    if (s.closing || s.being_work) return false;
    s.closing = true;
    return true;
  });
}

void shutdown_engine(SharedState& state, milliseconds grace, std::optional<milliseconds> wait, milliseconds poll) {
  // The request must come first, as the tree stop takes the child out of the state and kills it. A
  // failed request is logged and the stop still runs.
  if (!request_graceful_shutdown(state, grace, poll).ok()) append_engine_log_line(state, kGracefulFailedLine);
  if (!stop_engine_process_tree(state, wait, poll)) append_engine_log_line(state, kTreeStillRunningLine);
}

void shutdown_engine_on_exit(const std::shared_ptr<ShellWindow>& window, const StateRef& state, milliseconds grace,
                             milliseconds poll, const std::function<void()>& panicked) {
  const bool ended = run_catching_panics([&] { shutdown_engine(*state, grace, std::nullopt, poll); });
  // Caught as well, so a panic in the handler cannot keep the window from being destroyed.
  if (!ended && panicked) run_catching_panics(panicked);
  window->destroy();
}

void run_shutdown_blocking(StateRef state, milliseconds grace, milliseconds wait) {
  shutdown_engine(*state, grace, wait);
}

void spawn_shutdown_worker(const StateRef& state, milliseconds grace, milliseconds wait) {
  begin_shutdown_once(*state);
  std::thread worker;
  try {
    // An exception leaving a thread's function would end the whole program, so panics are caught
    // inside it.
    worker =
        std::thread([state, grace, wait] { run_catching_panics([&] { run_shutdown_blocking(state, grace, wait); }); });
  } catch (const std::system_error&) {
    throw Panic("failed to spawn thread");
  }
  // With the default limits the caller may be held for about 60 s + 15 s = 75 s.
  worker.join();
}

void append_engine_log_line(SharedState& state, std::string_view text) {
  state.with([&](EngineState& s) {
    if (!s.diagnostic_log) return;
    // Never created here, and never anything but a regular file: opening a FIFO would hang
    // with the state lock held.
    UniqueFd fd(::open(s.diagnostic_log->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // Checks the opened descriptor, not the path, so the file tested is the file written.
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string line = std::string(text) + "\n";
    [[maybe_unused]] const auto written = ::write(fd.get(), line.data(), line.size());
  });
}

}  // namespace mirval
