#include "desktop/end_signals.hpp"

#include <glib-unix.h>
#include <signal.h>

#include "core/panic.hpp"
#include "engine/shutdown.hpp"

namespace mirval {
namespace {

struct EndRequest {
  std::function<void()> close_requested;
  StateRef state;
  bool waiting = false;  // a request held back by a being backup or restore, asked again
};

// Whether the close has begun (or can never begin: a poisoned lock ends the program through the
// close road's own panic handling).
bool close_begun(SharedState& state) {
  try {
    return state.with([](EngineState& s) { return s.closing; });
  } catch (const Panic&) {
    return true;
  }
}

// The close road once more; true when the close has begun.
bool ask_to_close(EndRequest& request) {
  run_catching_panics(request.close_requested);
  return close_begun(*request.state);
}

gboolean ask_again(gpointer data) {
  auto& request = *static_cast<EndRequest*>(data);
  if (!ask_to_close(request)) return G_SOURCE_CONTINUE;
  request.waiting = false;
  return G_SOURCE_REMOVE;
}

// Whatever ends meanwhile (the web process, signalled by the same session's end) is the close's.
void mark_end_signalled(SharedState& state) {
  try {
    state.with([](EngineState& s) { s.end_signalled = true; });
  } catch (const Panic&) {
    // A poisoned lock: the close road ends the program.
  }
}

gboolean on_end_signal(gpointer data) {
  auto& request = *static_cast<EndRequest*>(data);
  mark_end_signalled(*request.state);
  if (request.waiting || ask_to_close(request)) return G_SOURCE_CONTINUE;
  request.waiting = true;
  g_timeout_add(static_cast<guint>(kShutdownPoll.count()), ask_again, &request);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void take_end_signals_as_close(std::function<void()> close_requested, StateRef state) {
  // Never freed: a signal may come until the process has ended.
  auto* request = new EndRequest{std::move(close_requested), std::move(state)};
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, request);
}

}  // namespace mirval
