#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "package/packaged_config.hpp"
#include "platform/app_paths.hpp"
#include "update/installer_launch.hpp"
#include "update/partial_download.hpp"

namespace mirval {

// The name of the lock that lets one update check or installation run at a time for this user.
inline constexpr std::string_view kUpdateLockName = "Local\\MIRVAL-update-check";

// What update checks and installs reach through the application. The authority, the installer
// root and the exit are for tests; the program leaves them as they are.
struct UpdateApp {
  std::optional<std::filesystem::path> storage;         // the local data folder, when start-up resolved it
  std::optional<UpdateFeed> feed;                       // the packaged "updater" entry
  std::string running_version;                          // the version checks are made for
  std::optional<std::filesystem::path> lock_file;       // the update lock's file; none without a lock folder
  std::optional<std::filesystem::path> ca_file;         // the only authority trusted instead of the system's
  std::optional<std::filesystem::path> installer_root;  // else "updater-install" in the storage folder
  std::function<void()> exit_program = exit_after_install;
  // The downloads under way, whose files an orderly exit removes: the program gives the start-up
  // check and every page command the same list.
  std::shared_ptr<UnfinishedDownloads> unfinished_downloads = std::make_shared<UnfinishedDownloads>();
};

// The program's own: the packaged updater entry, and the update lock in the folder of the
// single-window lock.
UpdateApp packaged_update_app(std::optional<std::filesystem::path> storage, const AppPaths& paths,
                              std::string running_version);

// Where installers are placed before they start: a folder only this user can write, on disk
// beside the installer cache. None without the storage folder (unless a test gave its own).
std::optional<std::filesystem::path> installer_root(const UpdateApp& app);

// "MIRVAL/<version>", the user agent of every update request.
std::string update_user_agent(std::string_view running_version);

// The packaged updater entry, or "Update settings could not be read." without one.
Result<UpdateFeed> read_updater_config(const UpdateApp& app);

}  // namespace mirval
