#pragma once

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "update/update_app.hpp"

namespace mirval {

inline constexpr std::string_view kInstallLockHeldText = "An update check is running. Please try again shortly.";
inline constexpr std::string_view kInstallNotReadyText =
    "The update is not ready yet. Please try again when MIRVAL is quiet.";
inline constexpr std::string_view kInstallCheckFailedText =
    "The update could not be checked. Please check for updates again.";
inline constexpr std::string_view kInstallFailedText =
    "The update could not be installed. Please close and reopen MIRVAL to try again.";

// Installs the pending update under the update lock: verifies its installer once more, then the
// updater stops the engine, starts the installer and ends the program. Returns only when that
// did not happen (or the program's exit was replaced): with a text, the shell left usable and a
// failed install pending again.
Status install_update(const UpdateApp& app, const StateRef& state);

}  // namespace mirval
