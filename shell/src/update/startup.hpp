#pragma once

#include <filesystem>
#include <string_view>

#include "core/engine_state.hpp"

namespace mirval {

// The start-up prune of the installer cache, recorded in the update log of the storage folder:
// "cached installer removed" when it removed one, the cache error's event when it failed.
void prune_installer_cache_at_start(const std::filesystem::path& storage, SharedState& state,
                                    const std::filesystem::path& cache, std::string_view running_version);

}  // namespace mirval
