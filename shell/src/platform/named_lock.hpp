#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

// The folder that holds the program's lock files: $XDG_RUNTIME_DIR/<identifier>, or a 0700
// "locks" folder in the local data folder when there is no usable runtime folder.
Result<std::filesystem::path> lock_folder(std::string_view identifier, const AppPaths& paths);

// The file of a named lock: "Local\MIRVAL-one-window" is "MIRVAL-one-window.lock" in `folder`.
std::filesystem::path named_lock_file(const std::filesystem::path& folder, std::string_view name);

// A lock every running copy holds for its life, like a named mutex that exists while anyone has
// it open. The kernel drops it when the process ends.
class PresenceLock {
 public:
  PresenceLock(PresenceLock&& other) noexcept;
  PresenceLock& operator=(PresenceLock&&) = delete;
  ~PresenceLock();

  // Opens the lock file (0600) and holds it shared, never waiting. `existed` tells whether another
  // process held it already when this one arrived; a file held exclusively by someone else counts
  // as that too (and is then not held at all).
  static Result<PresenceLock> open(const std::filesystem::path& file);
  bool existed() const { return existed_; }

 private:
  PresenceLock(int fd, bool existed) : fd_(fd), existed_(existed) {}
  int fd_ = -1;
  bool existed_ = false;
};

// A lock that one process holds at a time, like a named mutex taken with a wait of 0: an exclusive
// flock on a 0600 file, opened afresh for each attempt and close-on-exec, so no child (the engine,
// an installer) ever keeps it. Released when the object ends, or by the kernel with the process.
class ExclusiveLock {
 public:
  // The lock, nothing when another holder has it, or an error when the file cannot be opened.
  static Result<std::optional<ExclusiveLock>> try_acquire(const std::filesystem::path& file);

 private:
  explicit ExclusiveLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace mirval
