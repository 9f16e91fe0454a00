// The lock around every append to the application log, shared by every process that writes its
// folder: without it two processes that both find "app.log" full rotate twice, and a whole
// generation of lines is deleted.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/retry_on_eintr.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

// A holder appends one line, rarely after a rotation; a hold longer than this is a process that
// stopped while holding it, and this line is lost rather than the program kept waiting.
constexpr std::chrono::milliseconds kLongestWait{3000};
// Short, even steps: the kernel keeps no queue for a lock that is only tried, and a waiter that
// slept longer and longer would lose it again and again to writers that keep coming.
constexpr std::chrono::microseconds kRetryStep{500};

}  // namespace

IoResult<LogFolderHold> LogFolderHold::take(const AppLog& log) {
  std::unique_lock mutex(log.lock());
  UniqueFd folder(::open(log.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return io_failure(errno);
  const auto give_up = std::chrono::steady_clock::now() + kLongestWait;
  while (retry_on_eintr([&] { return ::flock(folder.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) return io_failure(errno);
    std::this_thread::sleep_for(kRetryStep);
  }
  return LogFolderHold(std::move(mutex), std::move(folder));
}

}  // namespace mirval
