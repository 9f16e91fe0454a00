/*
 * Builds the UpdateApp from the packaged configuration and derives from it the installer folder,
 * the user agent and the updater entry.
 */
#include "update/update_app.hpp"

#include "package/app_context.hpp"
#include "platform/named_lock.hpp"
#include "update/settings.hpp"

namespace mirval {

UpdateApp packaged_update_app(std::optional<std::filesystem::path> storage, const AppPaths& paths,
                              std::string running_version) {
  const PackagedConfig& config = packaged_config();
  UpdateApp app;
  app.storage = std::move(storage);
  app.feed = config.update_feed;
  app.running_version = std::move(running_version);
  // A failure to find the lock folder is not reported here; lock_file just stays empty.
  if (auto folder = lock_folder(config.identifier, paths))
    app.lock_file = named_lock_file(folder.value(), kUpdateLockName);
  return app;
}

std::optional<std::filesystem::path> installer_root(const UpdateApp& app) {
  // An explicit root wins, even without a storage folder.
  if (app.installer_root) return app.installer_root;
  if (!app.storage) return std::nullopt;
  return *app.storage / kInstallerFolder;
}

std::string update_user_agent(std::string_view running_version) { return "MIRVAL/" + std::string(running_version); }

Result<UpdateFeed> read_updater_config(const UpdateApp& app) {
  // An entry with an empty public key counts as none, since signatures could not be checked with
  // it.
  if (!app.feed || app.feed->pubkey.empty()) return fail(std::string(kSettingsReadFailedText));
  return *app.feed;
}

}  // namespace mirval
