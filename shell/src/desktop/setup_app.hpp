#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine_state.hpp"
#include "base/result.hpp"
#include "package/packaged_config.hpp"
#include "platform/app_paths.hpp"
#include "platform/system_facts.hpp"

namespace mirval {

// What start-up asks of the engine host and of the updates subsystem; an empty member is
// skipped.
struct StartupServices {
  // Starts the engine; a failure text when it could not.
  std::function<Status(const StateRef&)> start_engine;
  // Prunes the installer cache ("updater-cache" in the local data folder) against the running
  // version, recording the outcome in the update log, and removes the installer folders that
  // earlier runs left behind.
  std::function<void(const StateRef&, const std::filesystem::path& cache, std::string_view version)>
      prune_installer_cache_and_stale_installers;
  // Spawns the start-up update check; never awaited.
  std::function<void(const StateRef&)> spawn_startup_update_check;
};

// What setup leaves for the rest of the run: the update storage (the local data folder) when
// that folder resolved.
struct SetupOutcome {
  std::optional<std::filesystem::path> update_storage;
};

inline constexpr std::string_view kLegacyCleanupMarker = ".raw-logs-removed";
inline constexpr std::string_view kUpdateStorageWarning = "Update storage is unavailable. Updates cannot be saved.";

// The one-time set-up at the start of the event loop. Never fails: every problem becomes a
// warning, a log line or the stored engine error, and a panic (a thread that cannot start, say)
// ends the set-up there and is reported, never thrown.
SetupOutcome setup_app(const StateRef& state, const AppPaths& paths, const PackagedConfig& config,
                       const SystemFacts& facts, const StartupServices& services);

// "App started; version=…; Windows=…; CPU cores=…; RAM MB=…; GPU present=yes|no".
std::string start_line(const SystemFacts& facts);

}  // namespace mirval
