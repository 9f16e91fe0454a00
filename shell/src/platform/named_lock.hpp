#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

// The folder that holds the program's lock files: $XDG_RUNTIME_DIR/<identifier>, or a "locks"
// folder in the local data folder when there is no usable runtime folder. Either is a private
// folder of ours (open_own_folder's rule: no link, our own, nobody else may write in it, 0700).
Result<std::filesystem::path> lock_folder(std::string_view identifier, const AppPaths& paths);

// The file of a named lock: "Local\MIRVAL-one-window" is "MIRVAL-one-window.lock" in `folder`.
std::filesystem::path named_lock_file(const std::filesystem::path& folder, std::string_view name);

// A lock every running copy holds for its life, like a named mutex that exists while anyone has
// it open. The kernel drops it when the process ends.
class PresenceLock {
 public:
  PresenceLock(PresenceLock&&) noexcept = default;
  PresenceLock& operator=(PresenceLock&&) = delete;

  // Opens the lock file (0600) and holds it shared, never waiting. `existed` tells whether another
  // process held it already when this one arrived; a file held exclusively by someone else counts
  // as that too (and is then not held at all).
  // The file's folder must pass as a private folder of ours (see open_own_folder).
  static Result<PresenceLock> open(const std::filesystem::path& file);
  // The lock `name` in the first of the lock folders (lock_folder's order) where it can be had: a
  // folder that is refused and a lock file that cannot be opened or locked there alike pass the
  // start on to the next, so that no copy runs unseen while a fallback could have held it.
  static Result<PresenceLock> open_named(std::string_view identifier, const AppPaths& paths, std::string_view name);
  bool existed() const { return existed_; }

 private:
  explicit PresenceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  static Result<PresenceLock> hold(UniqueFd file);
  UniqueFd fd_;
  bool existed_ = false;
};

// A lock that one process holds at a time, like a named mutex taken with a wait of 0: an exclusive
// flock on a 0600 file, opened afresh for each attempt and close-on-exec, so no child (the engine,
// an installer) ever keeps it. Released when the object ends, or by the kernel with the process.
class ExclusiveLock {
 public:
  // The lock, nothing when another holder has it, or an error when the file cannot be opened (its
  // folder, too, must pass as a private one).
  static Result<std::optional<ExclusiveLock>> try_acquire(const std::filesystem::path& file);

 private:
  explicit ExclusiveLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace mirval
