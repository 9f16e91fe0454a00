#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

// Where the engine keeps the previous being during a restore: beside the being folder.
inline constexpr std::string_view kSafetyCopyFolderName = "being-before-restore";

// Whether the file of a backup or restore may reach the engine at all, checked before anything
// runs; the refusal's text when it must not. A path holding a NUL byte could only reach the engine cut short, so
// another file than the one named would be used; a restore from something that exists but is no
// regular file (a FIFO would hold the check for ever); a backup written into the being's own
// folder or its safety copy, or onto one of their files or folders under another name (a hard
// link, a bind mount), would write over what it saves. A walk of those folders that cannot see
// all of them refuses the backup too, and logs the error's number (never a path) into `state`'s log.
Status refuse_being_path(const AppPaths& paths, SharedState& state, std::string_view action, const std::string& path);

}  // namespace mirval
