#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine_state.hpp"
#include "update/updater_failure.hpp"
#include "log/app_log.hpp"
#include "update/cache_error.hpp"

namespace mirval {

// Why an update step failed, as the update log words it; the value is the position.
enum class UpdateErrorCategory : std::uint8_t {
  network_error,
  http_status_error,
  invalid_response,
  signature_check_error,
  local_storage_error,
  cancelled,
  timeout,
  configuration_error,
  unknown_error,
};

// The events of the update log; the value is the event's code.
enum class UpdateLogCode : std::uint8_t {
  check_started,
  check_failed,  // with a category
  no_update,
  update_available,  // with a version
  download_started,
  download_finished,
  download_failed,  // with a category
  hash_ok,
  hash_failed,
  signature_ok,
  signature_failed,
  install_started,
  install_failed,  // with a category
  user_postponed,
  cached_installer_reused,
  cached_installer_removed,
  cache_failed,     // with a category
  settings_failed,  // with a category
};

// One event for the writer; category and version are read only by the events that carry them.
struct UpdateLogEvent {
  UpdateLogCode code;
  UpdateErrorCategory category = UpdateErrorCategory::unknown_error;
  std::string_view version = {};
};

inline constexpr std::uintmax_t kUpdateLogLimit = 1024 * 1024;
inline constexpr std::string_view kUpdateLogWarning =
    "The update log could not be saved. Check free space and folder permissions.";
inline constexpr std::string_view kInvalidVersionText = "[invalid version]";

// The clock the log stamps its lines with, in whole seconds since the Unix epoch.
using UpdateClock = std::function<std::chrono::sys_seconds()>;
std::chrono::sys_seconds system_update_clock();

std::string_view update_error_category_text(UpdateErrorCategory category);

// The event's words as the log writes them after the time stamp.
std::string update_log_text(const UpdateLogEvent& event);

// The version as logged by "update available": unchanged when it is a SemVer version of at most
// 128 ASCII bytes that does not mention "verification", else "[invalid version]".
std::string logged_version_text(std::string_view version);

// "YYYY-MM-DDTHH:MM:SSZ", or an invalid-data error outside 1970-01-01 to 9999-12-31.
IoResult<std::string> update_log_timestamp(std::chrono::sys_seconds when);

// Appends one line to "updates.log" in the folder (created when missing), rotating it into
// "updates.log.1" first when the line would take it past 1 MiB. Serialised within the process.
IoResult<Unit> append_update_log(const std::filesystem::path& folder, const UpdateLogEvent& event,
                                 const UpdateClock& clock = system_update_clock);

// The one way updates record an event: a line lost for any reason (no folder included) becomes the
// update-log warning, never a failure of the caller.
void write_update_log(const std::optional<std::filesystem::path>& folder, SharedState& state,
                      const UpdateLogEvent& event, const UpdateClock& clock = system_update_clock);

// Records a failed cache or signature operation as its event.
UpdateLogEvent cache_error_event(const CacheError& error);
void log_cache_error(const std::optional<std::filesystem::path>& folder, SharedState& state, const CacheError& error);

UpdateErrorCategory classify_update_error(UpdaterFailureKind failure);

}  // namespace mirval
