#pragma once

#include <filesystem>
#include <optional>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace mirval {

// Opens one of the program's private folders (the update files', the lock files'), for work
// through the descriptor alone (openat, unlinkat, renameat), so that nothing outside it is ever
// touched by name. A link at the path, or a folder another account owns or that group or others
// can write, is refused (EPERM for the latter) and left as it is; one of ours that others can only
// read is taken back to 0700. With `make`, a missing folder is made 0700 (in a parent that must
// exist); without it, a missing folder is none. Allocates nothing unless it fails.
IoResult<std::optional<UniqueFd>> open_own_folder(const char* folder, bool make);
inline IoResult<std::optional<UniqueFd>> open_own_folder(const std::filesystem::path& folder, bool make) {
  return open_own_folder(folder.c_str(), make);
}

}  // namespace mirval
