#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace mirval {

// The most process groups one job can hold.
inline constexpr std::size_t kMaxJobGroups = 64;

// A small child of the shell that remembers the job's process groups and SIGKILLs every one of
// them once the shell's end of their socket closes: when the job is closed, and equally when the
// shell dies, however it dies, since the kernel then closes that end itself. It leads a group of
// its own and holds no descriptor but its end of the socket.
class JobKeeper {
 public:
  JobKeeper(UniqueFd pidfd, UniqueFd socket) : pidfd_(std::move(pidfd)), socket_(std::move(socket)) {}
  ~JobKeeper() { close(); }
  JobKeeper(const JobKeeper&) = delete;
  JobKeeper& operator=(const JobKeeper&) = delete;

  // Hands one group to the keeper; fails when the keeper is gone.
  Status remember(pid_t group);
  // Closes the socket and reaps the keeper. True when the keeper ended on its own, its kills
  // done; false when it had died before, or did not end in time (it is then killed).
  bool close();

 private:
  UniqueFd pidfd_;
  UniqueFd socket_;
};

// Forks a new keeper from the spawner thread.
Result<std::unique_ptr<JobKeeper>> start_job_keeper();

}  // namespace mirval
