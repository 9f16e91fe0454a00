/*
 * Both ways into a check, the person's request and the start-up task, meet in run_update_check,
 * which moves the work to a blocking thread where the update lock is tried and update_flow runs
 * under it. They differ in the gate before that: a request made in a second window is refused with
 * a text, while the start-up check ends silently when it cannot claim its flag in the shared
 * state.
 */
#include "update/update_check.hpp"

#include "core/tasks.hpp"
#include "engine/output.hpp"
#include "log/app_log.hpp"

namespace mirval {

Result<std::optional<ExclusiveLock>> try_lock_update(const UpdateApp& app) {
  if (!app.lock_file) return fail(std::string(kUpdateLockFailedText));
  auto lock = ExclusiveLock::try_acquire(*app.lock_file);
  if (!lock) return fail(std::string(kUpdateLockFailedText));
  return std::move(lock).value();
}

bool claim_startup_update_check(SharedState& state) {
  return state.with([](EngineState& s) {
    // Test and set share one visit to the state, so two callers cannot both get true. A refusal
    // leaves the flag unset.
    if (s.closing || s.auto_check_claimed || another_window_serves(s)) return false;
    s.auto_check_claimed = true;
    return true;
  });
}

Result<UpdateCheckResult> check_for_updates_locked(const UpdateCheckRequest& request) {
  auto lock = try_lock_update(*request.app);
  if (!lock) return fail(lock.error());
  if (!lock.value()) return UpdateCheckResult{request.automatic ? "busy" : "busy_other_window", {}};
  // The lock is given back when this returns or unwinds.
  return update_flow(request);
}

Result<UpdateCheckResult> run_update_check(const UpdateCheckRequest& request) {
  auto result = run_blocking([&] { return check_for_updates_locked(request); });
  if (!result) return fail(std::string(kCheckNotStartedText));
  return std::move(*result);
}

Result<UpdateCheckResult> check_for_updates(const std::shared_ptr<const UpdateApp>& app, const StateRef& state) {
  if (auto refused = refuse_in_second_window(*state, kOtherWindowUpdateText); !refused) return refused.failure();
  return run_update_check({app, state, false});
}

void startup_update_check(const std::shared_ptr<const UpdateApp>& app, const StateRef& state,
                          std::chrono::milliseconds engine_wait) {
  (void)wait_for_engine_ready(*state, engine_wait);
  // Claimed after the wait, so a close that began meanwhile still stops the check.
  if (!claim_startup_update_check(*state)) return;
  auto result = run_update_check({app, state, true});
  if (result) return;
  add_warning(*state, result.error());
  write_app_log(*state, "ERROR", "Update check failed");
}

}  // namespace mirval
