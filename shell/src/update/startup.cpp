/*
 * Runs two clean-ups at start-up: one prunes the installer cache and logs the outcome, the other
 * deletes leftover installer folders and reports nothing.
 */
#include "update/startup.hpp"

#include "update/installer_cache.hpp"
#include "update/installer_launch.hpp"
#include "update/update_check.hpp"
#include "update/update_log.hpp"

namespace mirval {

void prune_installer_cache_at_start(const std::filesystem::path& storage, SharedState& state,
                                    const std::filesystem::path& cache, std::string_view running_version) {
  auto pruned = prune_installer_cache(cache, running_version);
  // A prune that succeeds without removing anything writes no log entry.
  if (!pruned)
    log_cache_error(storage, state, pruned.error());
  else if (pruned.value())
    write_update_log(storage, state, {UpdateLogCode::cached_installer_removed});
}

void remove_stale_installers_at_start(const UpdateApp& app) {
  const auto root = installer_root(app);
  if (!root) return;
  auto lock = try_lock_update(app);
  // The lock stays in scope until the removal has finished.
  if (lock && lock.value()) remove_stale_installer_folders(*root);
}

}  // namespace mirval
