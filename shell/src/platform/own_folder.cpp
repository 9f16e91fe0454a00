/*
 * Opens the folder first and judges it afterwards through its descriptor, so the checks, the mode
 * change and the caller's work all concern the same folder.
 */
#include "platform/own_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace mirval {

IoResult<std::optional<UniqueFd>> open_own_folder(const char* folder, bool make) {
  // EEXIST is no failure: whatever stands there already must pass the checks below.
  if (make && ::mkdir(folder, 0700) != 0 && errno != EEXIST) return io_failure(errno);
  UniqueFd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT && !make) return std::optional<UniqueFd>();
    return io_failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return io_failure(EPERM);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return io_failure(errno);
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace mirval
