#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "update/updater.hpp"
#include "update/updater_failure.hpp"

namespace mirval {

// The folder, in the local data folder, that the installers' private folders are made in.
inline constexpr std::string_view kInstallerFolder = "updater-install";

// Installs a verified update the way the platform's passive install does. Everything that can
// fail before the engine stops comes first: the installer file behind `installer` is copied into
// a private folder of its own (0700) in `install_root`, a folder on disk that only this user can
// write (made 0700 when missing, taken back to 0700 when others can only read it; one that is a
// link, not ours or that group or others can write is refused), as
// an executable only this user can reach; it is synced, checked to be executable where it lies,
// and verified once more with the record's verifier through the descriptor it will start from.
// Then the record's before-exit hook stops the engine, the installer starts from that descriptor
// (so whatever replaces its path meanwhile never runs) detached (its own session, stdio on
// /dev/null, nothing else inherited) as `INSTALLER --passive`, and `exit_program` ends this
// process. Fails with Io when the installer cannot be placed or started, with Signature when the
// copy does not verify; the hook has run only when the start failed. A failure removes what was
// written.
Result<Unit, UpdaterFailure> install_update_record(const UpdateRecord& record, int installer,
                                                   const std::filesystem::path& install_root,
                                                   const std::function<void()>& exit_program);

// Removes the private installer folders that earlier runs left in `install_root`, when that is
// a folder install_update_record would use (and then it is 0700 again). Listed and removed
// through the descriptor that check opened: whatever is put at the path meanwhile is not touched.
void remove_stale_installer_folders(const std::filesystem::path& install_root);

// Ends the program as a successful install does: exit code 0, without running static destructors
// under tasks that may still be running.
void exit_after_install();

}  // namespace mirval
