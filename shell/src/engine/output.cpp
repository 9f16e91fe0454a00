/*
 * Turns the events of one engine process into changes of the shared EngineState, and lets other
 * threads wait on that state for the outcome. engine_event_loop takes events one by one and
 * handle_engine_event sends each to its handler, which changes state under the lock and writes the
 * log outside it. The waiting functions never see events: they poll the handshake, error and flags
 * that the handlers leave behind. The generation given at the start ties a loop to its engine, and
 * a handler whose generation is no longer current leaves the state alone.
 */
#include "engine/output.hpp"

#include <thread>

#include "engine/command_line.hpp"
#include "engine/output_lines.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

// Exit code 3 before the handshake: the being is held by another copy's engine.
constexpr int kBeingHeldCode = 3;

// Words an end that came before the handshake. An empty code, as when there is no exit status,
// equals neither number and gets the unexpected-stop text.
std::string_view exit_text(const std::optional<int>& code) {
  if (code == 1) return kModelStartText;
  if (code == kBeingHeldCode) return kDuplicateWindowText;
  return kUnexpectedStopText;
}

void handle_stdout_line(std::string_view line, SharedState& state, std::uint64_t generation) {
  auto handshake = read_handshake(line);
  if (!handshake) return;
  const bool current = state.with([&](EngineState& s) {
    // Compared under the same lock as the store, so a new start cannot slip in between and receive
    // the old engine's port and token.
    if (s.engine_generation != generation) return false;
    s.handshake = std::move(*handshake);
    s.first_outcome_seen = true;
    return true;
  });
  if (current) write_app_log(state, "INFO", "Application server ready");
}

void handle_stderr_line(std::string_view line, SharedState& state, std::uint64_t generation) {
  if (auto notice = model_download_notice(line)) {
    state.with([&](EngineState& s) {
      if (s.engine_generation == generation) s.download_start = *notice;
    });
  }
  auto entry = engine_diagnostic_log_entry(line);
  if (!entry) entry = engine_error_log_entry(line);
  if (entry) write_app_log(state, entry->level, entry->message);
}

// Keeps the child and any handshake: wait_for_engine_ready looks at the handshake before the
// error, so an engine that was already ready still counts as ready.
void handle_error(SharedState& state, std::uint64_t generation) {
  write_app_log(state, "ERROR", "Application server error");
  state.with([&](EngineState& s) {
    if (s.engine_generation != generation) return;
    s.error = std::string(kModelStartText);
    s.first_outcome_seen = true;
  });
}

void handle_terminated(const std::optional<int>& code, SharedState& state, std::uint64_t generation) {
  struct Seen {
    bool current = false;
    bool had_handshake = false;
    bool closing = false;
  };
  std::shared_ptr<ChildProcess> released;  // let go after the lock
  const Seen seen = state.with([&](EngineState& s) {
    // By now s.child belongs to the later engine; moving it out here would drop the wrong process.
    if (s.engine_generation != generation) return Seen{false, false, s.closing};
    released = std::move(s.child);
    s.first_outcome_seen = true;
    const bool had_handshake = s.handshake.has_value();
    if (!had_handshake) {
      s.error = std::string(exit_text(code));
      if (code == kBeingHeldCode) s.second_window = true;
    } else if (!s.closing) {
      // Gone after it was ready: its port may soon belong to another process, so its token
      // must not be sent there. A pause was asked for, so its stop is no fault.
      s.handshake.reset();
      if (!s.pausing) s.error = std::string(kUnexpectedStopText);
    }
    // A pause excuses the end only after a handshake. With pausing set and no handshake, closing
    // stays false and the end is logged as a failure.
    return Seen{true, had_handshake, s.closing || (s.pausing && had_handshake)};
  });
  released.reset();
  // An engine that a later start replaced was stopped on purpose.
  if (seen.closing || !seen.current)
    write_app_log(state, "INFO", "Application server stopped");
  else if (!seen.had_handshake)
    write_app_log(state, "ERROR", "Application server failed");
  else
    write_app_log(state, "ERROR", "Application server error");
}

}  // namespace

void handle_engine_event(const ProcessEvent& event, SharedState& state, std::uint64_t generation) {
  switch (event.kind) {
    case ProcessEvent::Kind::stdout_line:
      return handle_stdout_line(event.data, state, generation);
    case ProcessEvent::Kind::stderr_line:
      return handle_stderr_line(event.data, state, generation);
    case ProcessEvent::Kind::error:
      return handle_error(state, generation);
    case ProcessEvent::Kind::terminated:
      return handle_terminated(event.code, state, generation);
  }
}

void engine_event_loop(ProcessEvents events, StateRef state, std::uint64_t generation) {
  while (auto event = events.receive()) handle_engine_event(*event, *state, generation);
}

bool wait_for_engine_ready(SharedState& state, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::optional<bool> decided = state.with([](EngineState& s) -> std::optional<bool> {
      if (s.closing) return false;
      if (s.handshake) return true;
      if (s.error) return false;
      return std::nullopt;
    });
    // Decided before the deadline is checked, so a late handshake still counts. With a limit of
    // 500 ms and a poll of 200 ms, the looks fall at about 0, 200, 400 and 600 ms, and the last
    // one gives up.
    if (decided) return *decided;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

Status refuse_in_second_window(SharedState& state, std::string_view text, std::chrono::milliseconds limit,
                               std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Without an engine started (a start that could not spawn one) there is nothing to wait for.
    const bool known =
        state.with([](EngineState& s) { return s.closing || s.first_outcome_seen || s.engine_generation == 0; });
    if (known || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(poll);
  }
  // Running out of time is no refusal: while the outcome is unknown second_window is still false,
  // and the work goes ahead.
  if (state.with([](EngineState& s) { return another_window_serves(s); })) return fail(std::string(text));
  return success();
}

}  // namespace mirval
