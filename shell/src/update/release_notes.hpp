#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"

namespace mirval {

inline constexpr std::string_view kSeenVersionFile = "seen-version.txt";
inline constexpr std::string_view kSeenVersionTempFile = "seen-version.txt.tmp";
inline constexpr std::string_view kUnknownPathText = "unknown path";
inline constexpr std::string_view kSeenVersionReadFailedText = "The previous version could not be read.";
inline constexpr std::string_view kSeenVersionSaveFailedText = "The version notice could not be saved.";

// {"notes": …, "updated": …, "version": …}: the release notes of the running version and whether
// the notice is due, which it is when the version seen last (in the roaming folder) is another
// one, or, with none seen yet, when a being already existed at start-up.
Result<std::string> release_info(const std::optional<std::filesystem::path>& roaming, std::string_view version,
                                 std::string_view notes, SharedState& state);

// Stores the running version as seen.
Result<Unit> release_seen(const std::optional<std::filesystem::path>& roaming, std::string_view version);

}  // namespace mirval
