#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "being/dialog_commands.hpp"
#include "being/engine_restart.hpp"
#include "core/engine_state.hpp"
#include "engine/shutdown.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

inline constexpr std::string_view kPauseUnsafeText =
    "Your being could not pause safely. No files were replaced. Please close and reopen MIRVAL, then try again.";
inline constexpr std::string_view kPauseInterruptedText = "Your being could not pause safely. No files were replaced.";
inline constexpr std::string_view kPauseTreeLeftText =
    "Your being could not pause safely. No files were replaced. Please close and reopen MIRVAL.";

// How long each step of the pause and the restart may take.
struct BeingFlowLimits {
  std::chrono::milliseconds graceful = kShutdownGrace;  // the shutdown request and the engine's end
  std::chrono::milliseconds tree_wait = kTreeWait;      // for the engine's tree to empty
  std::chrono::milliseconds restart = kRestartLimit;
  std::chrono::milliseconds restart_poll = kRestartPoll;
};

// What a backup or restore works with.
struct BeingWork {
  AppPaths paths;
  StateRef state;
  std::string app_version;
  BeingFlowLimits limits;
  // The second half of the pause, run on the blocking pool: true once no engine process is left.
  std::function<bool(SharedState&, std::chrono::milliseconds)> stop_tree = stop_engine_tree_blocking;
};

// The shared road of a backup and a restore: refused in a second copy of the program (once this
// copy can tell, refuse_in_second_window), then the exclusive guard, the file refused before
// anything runs when it cannot be used (refuse_being_path), the verify run before a restore (both
// of a restore's runs read its RestoreSource), the engine paused (graceful request, tree stop),
// the action, then the engine started again or, when the action forbids it, left stopped with
// the action's message as its error.
// The action's JSON answer, or one sentence for the page.
Result<nlohmann::json> run_being_flow(const BeingWork& work, std::string_view action, const std::string& path);

// The save dialog, then the "backup" flow on the chosen file; null when the dialog was cancelled.
Result<nlohmann::json> backup_being(const BeingWork& work, const DialogHost& host);

// The "restore" flow on a file the page chose; past refuse_being_path, the verify run checks it.
Result<nlohmann::json> restore_being(const BeingWork& work, const std::string& path);

}  // namespace mirval
