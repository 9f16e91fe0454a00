#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include "base/unique_fd.hpp"

namespace mirval {

// The pidfd of one child. Exit statuses are read with WNOWAIT, so the child stays a zombie, and
// its process id (and with it its group id) stays taken, until the last holder of this lets go
// and reaps it. The output pump holds one until it has seen the exit, so that last holder never
// finds the child still running.
class ProcessLeader {
 public:
  ProcessLeader(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~ProcessLeader() {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  }
  ProcessLeader(const ProcessLeader&) = delete;
  ProcessLeader& operator=(const ProcessLeader&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
};

}  // namespace mirval
