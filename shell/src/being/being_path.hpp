#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app_paths.hpp"

namespace mirval {

// Where the engine keeps the previous being during a restore: beside the being folder.
inline constexpr std::string_view kSafetyCopyFolderName = "being-before-restore";

// Why the file of a backup or restore must not reach the engine at all, checked before anything
// runs; nothing when it may. A path holding a NUL byte could only reach the engine cut short, so
// another file than the one named would be used; a restore from something that exists but is no
// regular file (a FIFO would hold the check for ever); a backup written into the being's own
// folder or its safety copy, or onto one of their files under another name (a hard link), would
// write over what it saves.
std::optional<std::string> refuse_being_path(const AppPaths& paths, std::string_view action, const std::string& path);

}  // namespace mirval
