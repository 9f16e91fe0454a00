#pragma once

#include <filesystem>
#include <string_view>

#include "core/engine_state.hpp"
#include "update/update_app.hpp"

namespace mirval {

// The start-up prune of the installer cache, recorded in the update log of the storage folder:
// "cached installer removed" when it removed one, the cache error's event when it failed.
void prune_installer_cache_at_start(const std::filesystem::path& storage, SharedState& state,
                                    const std::filesystem::path& cache, std::string_view running_version);

// Removes the private installer folders that earlier runs left behind, unless an install holds
// the update lock right now.
void remove_stale_installers_at_start(const UpdateApp& app);

}  // namespace mirval
