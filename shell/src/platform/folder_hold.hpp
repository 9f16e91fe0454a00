#pragma once

#include <chrono>
#include <filesystem>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace mirval {

// A writer that holds it writes a few small files; a hold longer than this is a process that
// stopped while holding it, and the write fails rather than the program waiting on.
inline constexpr std::chrono::milliseconds kFolderHoldWait{3000};

// An exclusive lock on a folder itself, which every process that writes files in it takes first:
// without it two copies of the program that write one file at once mix their bytes, and two that
// find one log full both rotate it. Taken on a descriptor of the folder opened afresh
// (close-on-exec), so it also keeps apart two threads of one process; the kernel drops it with a
// holder that dies. Adds no file to the folder.
class FolderHold {
 public:
  // Waits `longest` at most for another holder; past that, the error of a busy lock.
  static IoResult<FolderHold> take(const std::filesystem::path& folder,
                                   std::chrono::milliseconds longest = kFolderHoldWait);

 private:
  explicit FolderHold(UniqueFd folder) : folder_(std::move(folder)) {}
  UniqueFd folder_;  // closing it lets go
};

}  // namespace mirval
