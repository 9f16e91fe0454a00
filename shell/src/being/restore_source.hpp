#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "core/engine_state.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

// The private folder in the local data folder that holds a restore's copy of its file.
inline constexpr std::string_view kRestoreCopyFolderName = "restore-copy";

// The file a restore's verify and action read. Mostly the chosen file itself; but the action
// writes the safety copy before an engine may read its file, so a file that is the safety copy
// or lies in the being's folders (in_being_folders) is read from a private copy, made in
// kRestoreCopyFolderName and removed again when this goes out of scope, however the restore
// ends. One left by a shell that was killed goes with the next such copy.
class RestoreSource {
 public:
  // Fails with a sentence for the page when the copy is needed and cannot be made. A file that
  // cannot be opened at all is left to the engine's check.
  static Result<RestoreSource> choose(const AppPaths& paths, SharedState& state, const std::string& path);

  RestoreSource(RestoreSource&&) noexcept = default;
  RestoreSource& operator=(RestoreSource&&) = delete;
  ~RestoreSource();

  const std::string& path() const { return path_; }

 private:
  RestoreSource(std::string path, UniqueFd folder) : path_(std::move(path)), folder_(std::move(folder)) {}
  std::string path_;
  UniqueFd folder_;  // of the private copy; none when the chosen file is read itself
};

}  // namespace mirval
