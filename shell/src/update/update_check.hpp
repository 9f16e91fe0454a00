#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "platform/named_lock.hpp"
#include "update/update_flow.hpp"

namespace mirval {

inline constexpr std::string_view kUpdateLockFailedText = "The update lock could not be opened.";
inline constexpr std::string_view kCheckNotStartedText = "The update check could not be started.";
inline constexpr std::string_view kOtherWindowUpdateText =
    "MIRVAL is already open in another window. Use that window to check for updates.";
inline constexpr std::chrono::milliseconds kStartupCheckEngineWait{120'000};

// The update lock, nothing when another check or install holds it, or kUpdateLockFailedText.
// Never waits.
Result<std::optional<ExclusiveLock>> try_lock_update(const UpdateApp& app);

// True once per run, and only when not closing and not a second copy.
bool claim_startup_update_check(SharedState& state);

// Under the update lock, on this thread: the flow, or "busy" (automatic) / "busy_other_window"
// when the lock is held elsewhere.
Result<UpdateCheckResult> check_for_updates_locked(const UpdateCheckRequest& request);

// check_for_updates_locked on a blocking-pool thread; a panic there is kCheckNotStartedText.
Result<UpdateCheckResult> run_update_check(const UpdateCheckRequest& request);

// The check the person asks for.
Result<UpdateCheckResult> check_for_updates(const std::shared_ptr<const UpdateApp>& app, const StateRef& state);

// The once-per-run automatic check: waits for the engine (at most engine_wait), claims the check
// and runs it; a failure becomes a warning and the application-log ERROR "Update check failed".
void startup_update_check(const std::shared_ptr<const UpdateApp>& app, const StateRef& state,
                          std::chrono::milliseconds engine_wait = kStartupCheckEngineWait);

}  // namespace mirval
