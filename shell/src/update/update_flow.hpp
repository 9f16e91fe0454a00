#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "update/update_app.hpp"

namespace mirval {

// One update check: the application, the shared state and whether it is the start-up check.
struct UpdateCheckRequest {
  std::shared_ptr<const UpdateApp> app;
  StateRef state;
  bool automatic = false;
};

// {"status": …} with "version" only for "ready".
struct UpdateCheckResult {
  std::string status;  // "busy", "busy_other_window", "disabled", "no_update" or "ready"
  std::optional<std::string> version;
};
std::string update_check_result_json(const UpdateCheckResult& result);

inline constexpr std::string_view kFlowStorageUnavailableText =
    "Update storage is unavailable. Check free space and folder permissions.";
inline constexpr std::string_view kAutomaticSettingsFailedText =
    "Update settings could not be read. Automatic checks are paused.";
inline constexpr std::string_view kCheckFailedText = "Could not check for updates. Please try again later.";
inline constexpr std::string_view kDownloadFailedText =
    "The update could not be downloaded or checked. Please try again later.";
inline constexpr std::string_view kCacheSaveWarning =
    "The update could not be saved. Check free space and folder permissions.";

inline constexpr std::chrono::milliseconds kUpdateRequestLimit{300'000};

// Runs when an update is installed, right before its installer starts: stops the engine (60 s for
// the graceful request, 15 s for the process tree) and returns once it has. It holds the state
// weakly: the hook lives in the pending update, which the state itself holds.
std::function<void()> updater_before_exit_hook(std::weak_ptr<SharedState> state);

// The whole check: asks the endpoint, reuses the cached installer or downloads and caches it, and
// publishes it as the pending update, recording each step in the update log. Memory running out
// anywhere fails it with the text and the log's failure line of the step under way ("check
// failed" until "download started", "download failed" after), with nothing logged while "check
// started" is not yet written. Blocks; the caller holds the update lock.
Result<UpdateCheckResult> update_flow(const UpdateCheckRequest& request);

}  // namespace mirval
