#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

// Where the engine keeps the previous being during a restore: beside the being folder.
inline constexpr std::string_view kSafetyCopyFolderName = "being-before-restore";

// Whether the path lies in the being's folder or its safety copy's, or is one of their files or
// folders, or lies in one, under another name (a link, a hard link, a bind mount). A walk of those
// folders that cannot see all of them counts as yes, and logs the error's number (never a path)
// into `state`'s log, with `where` naming the call.
bool in_being_folders(const AppPaths& paths, SharedState& state, std::string_view where, const std::string& path);

// Whether the file of a backup or restore may reach the engine at all, checked before anything
// runs; the refusal's text when it must not. A path holding a NUL byte could only reach the engine cut short, so
// another file than the one named would be used; a restore from something that exists but is no
// regular file (a FIFO would hold the check for ever); a backup in_being_folders would write over
// what it saves.
Status refuse_being_path(const AppPaths& paths, SharedState& state, std::string_view action, const std::string& path);

}  // namespace mirval
