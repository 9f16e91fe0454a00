#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace mirval {

// How a process ended: its exit code, or the signal that ended it; neither when nobody can tell.
struct ProcessEnd {
  std::optional<int> code;
  std::optional<int> signal;
};

// What a job keeper writes on a child's end report once it has reaped that child.
struct EndRecord {
  std::int32_t exited;  // 1: `value` is the exit code; 0: the signal that ended it
  std::int32_t value;
};

// The pidfd of one child, which tells at once when the child has ended.
//
// A child of the shell itself is read with WNOWAIT, so it stays a zombie, and its process id
// stays taken, until the last holder of this lets go and reaps it. The output pump holds one
// until it has seen the exit, so that last holder never finds the child still running.
//
// A child of a job keeper is not the shell's to wait for: waitid never sees another process's
// child. Its keeper reaps it and writes one EndRecord on `end_report`, a pipe the keeper alone
// writes to; a report that ends empty means the keeper died first, and the child with it (its
// PR_SET_PDEATHSIG follows the keeper).
class ProcessLeader {
 public:
  ProcessLeader(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ProcessLeader(pid_t pid, UniqueFd pidfd, UniqueFd end_report)
      : pid_(pid), pidfd_(std::move(pidfd)), end_report_(std::move(end_report)), own_child_(false) {}
  ~ProcessLeader() {
    siginfo_t info{};
    if (own_child_) ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  }
  ProcessLeader(const ProcessLeader&) = delete;
  ProcessLeader& operator=(const ProcessLeader&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // How the child ended; for after its pidfd has become readable. Blocks only for the moment
  // a keeper takes between its child's end and its report.
  Result<ProcessEnd> end() const;

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd end_report_;
  bool own_child_ = true;
};

}  // namespace mirval
