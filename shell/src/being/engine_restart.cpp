#include "being/engine_restart.hpp"

#include "engine/launch.hpp"
#include "engine/output.hpp"

namespace mirval {

Status restart_engine_and_wait(const AppPaths& paths, const StateRef& state, std::chrono::milliseconds limit,
                               std::chrono::milliseconds poll) {
  // Only the new engine's handshake may end the wait, and the page no longer sees the old ones.
  state->with([](EngineState& s) {
    s.handshake.reset();
    s.error.reset();
    s.download_start.reset();
  });
  if (auto started = start_engine(paths, state); !started) return started;
  if (!wait_for_engine_ready(*state, limit, poll)) return fail(std::string(kRestartFailedText));
  return success();
}

}  // namespace mirval
