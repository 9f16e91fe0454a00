/*
 * Starts a child on the spawner thread and hands back a handle that can kill it later through the
 * leader's pidfd.
 */
#include "engine/process.hpp"

#include <signal.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/child_launch.hpp"
#include "engine/process_leader.hpp"
#include "engine/spawner.hpp"

namespace mirval {

ChildProcess::ChildProcess(std::shared_ptr<ProcessLeader> leader, UniqueFd stdin_pipe)
    : leader_(std::move(leader)), stdin_pipe_(std::move(stdin_pipe)) {}

ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return leader_->pid(); }

Status ChildProcess::kill() {
  const int rc = ::pidfd_send_signal(leader_->pidfd(), SIGKILL, nullptr, 0);
  // Closing the pipe may overwrite errno, so it is kept first.
  const int saved = errno;
  stdin_pipe_.reset();
  // ESRCH means the process had already ended, which counts as success.
  if (rc != 0 && saved != ESRCH) return fail(std::strerror(saved));
  return success();
}

Result<SpawnedProcess, SpawnError> spawn_process(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, LineLimit line_limit) {
  // Filled by reference from the other thread, which holds because the call returns only once the
  // work is done.
  std::optional<Result<SpawnedProcess, SpawnError>> spawned;
  run_on_spawner_thread([&] { spawned.emplace(fork_and_exec(program, args, line_limit)); });
  return std::move(*spawned);
}

}  // namespace mirval
