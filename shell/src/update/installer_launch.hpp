#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "update/updater.hpp"
#include "update/updater_failure.hpp"

namespace mirval {

// Installs a verified update the way the platform's passive install does: the installer is
// written into a private folder of its own (0700, made with mkdtemp under `temp_root`) as an
// executable only this user can reach, and synced; the record's before-exit hook stops the
// engine; the installer starts detached (its own session, stdio on /dev/null, nothing else
// inherited) as `INSTALLER --passive`; then `exit_program` ends this process. Fails with Io
// when the installer cannot be written or started; the hook may have run by then.
Result<Unit, UpdaterFailure> install_update_record(const UpdateRecord& record, std::string_view installer_bytes,
                                                   const std::filesystem::path& temp_root,
                                                   const std::function<void()>& exit_program);

// Where installers are unpacked: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path installer_temp_root();

// Ends the program as a successful install does: exit code 0, without running static destructors
// under tasks that may still be running.
void exit_after_install();

}  // namespace mirval
