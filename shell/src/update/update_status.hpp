#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/engine_state.hpp"

namespace mirval {

// {"idle": …, "version": …}: whether the shell is quiet enough to restart now, and the version
// of the update waiting, or null.
std::string update_status(SharedState& state);

// Records "user postponed" when an update is waiting; the update keeps waiting.
void postpone_update(const std::optional<std::filesystem::path>& storage, SharedState& state);

}  // namespace mirval
