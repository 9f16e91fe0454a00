#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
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

  // Opens the lock file (0600) and holds it shared. `existed` tells whether another process held
  // it already when this one arrived.
  static Result<PresenceLock> open(const std::filesystem::path& file);
  bool existed() const { return existed_; }

 private:
  PresenceLock(int fd, bool existed) : fd_(fd), existed_(existed) {}
  int fd_ = -1;
  bool existed_ = false;
};

}  // namespace mirval
