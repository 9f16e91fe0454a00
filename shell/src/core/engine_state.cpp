/*
 * Admits work on the engine under the state's lock and takes it back when it ends. Ordinary
 * requests are counted in in_flight, an exclusive being operation sets busy and being_work, and
 * neither kind is admitted while the other is under way. The returned guards undo these marks in
 * their destructors.
 */
#include "core/engine_state.hpp"

#include <algorithm>
#include <exception>

namespace mirval {

namespace {

// A guard cannot throw from its destructor: a poisoned lock found there is reported here, unless
// the guard ends because its task is already unwinding, whose boundary reports that panic once.
template <class F>
void release(SharedState& state, F change) noexcept {
  try {
    state.with(change);
  } catch (...) {
    if (std::uncaught_exceptions() == 0) report_panic();
  }
}

}  // namespace

EngineRequestGuard::~EngineRequestGuard() {
  // A guard that was moved from holds no state, so each admitted request is subtracted once.
  if (state_) release(*state_, [](EngineState& s) { --s.in_flight; });
}

BeingWorkGuard::~BeingWorkGuard() {
  if (state_) {
    release(*state_, [](EngineState& s) {
      s.being_work = false;
      s.busy = false;
    });
  }
}

Result<EngineRequestGuard> begin_engine_request(const StateRef& state) {
  const std::uint64_t place = state->with([](EngineState& s) -> std::uint64_t {
    // 0 stands for a refusal. It cannot be mistaken for a place, as the count is raised first:
    // with two requests in flight, the next gets 3.
    if (s.closing || s.busy) return 0;
    return ++s.in_flight;
  });
  if (place == 0) return fail(std::string(kRestartingText));
  return EngineRequestGuard(state, place);
}

Result<BeingWorkGuard> begin_being_exclusive(const StateRef& state) {
  const bool admitted = state->with([](EngineState& s) {
    // Test and marking share one hold of the lock; split in two, they could let a second caller in
    // between.
    if (s.closing || s.being_work || s.in_flight != 0 || s.busy) return false;
    s.busy = true;
    s.being_work = true;
    return true;
  });
  if (!admitted) return fail(std::string(kBeingBusyText));
  return BeingWorkGuard(state);
}

void add_warning(SharedState& state, std::string_view text) {
  state.with([&](EngineState& s) {
    if (std::find(s.warnings.begin(), s.warnings.end(), text) == s.warnings.end()) s.warnings.emplace_back(text);
  });
}

Result<EngineAddress> engine_base_url(SharedState& state) {
  return state.with([](EngineState& s) -> Result<EngineAddress> {
    // The order picks the text: closing outranks an error, and an error outranks a handshake,
    // present or not.
    if (s.closing) return fail(std::string(kEngineClosingText));
    if (s.error) return fail(*s.error);
    if (!s.handshake) return fail(std::string(kEngineNotReadyText));
    return EngineAddress{"http://127.0.0.1:" + std::to_string(s.handshake->port), s.handshake->token};
  });
}

std::filesystem::path being_dir(const AppPaths& paths) {
  return paths.roaming_dir ? *paths.roaming_dir / "being" : std::filesystem::path("being");
}

}  // namespace mirval
