#include "platform/folder_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "base/retry_on_eintr.hpp"

namespace mirval {
namespace {

// Short, even steps: the kernel keeps no queue for a lock that is only tried, and a waiter that
// slept longer and longer would lose it again and again to writers that keep coming.
constexpr std::chrono::microseconds kRetryStep{500};

}  // namespace

IoResult<FolderHold> FolderHold::take(const std::filesystem::path& folder, std::chrono::milliseconds longest) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return io_failure(errno);
  const auto give_up = std::chrono::steady_clock::now() + longest;
  while (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) return io_failure(errno);
    std::this_thread::sleep_for(kRetryStep);
  }
  return FolderHold(std::move(fd));
}

}  // namespace mirval
