#pragma once

#include <filesystem>
#include <optional>

namespace mirval {

enum class KnownFolder { Documents, Desktop };

// The person's Documents or Desktop folder from the XDG user directories, read afresh on every
// call. An unset or missing one is the home folder, as XDG treats a disabled user directory.
// Nothing when not even the home folder exists.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

}  // namespace mirval
