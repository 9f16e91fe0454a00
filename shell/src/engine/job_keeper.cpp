#include "engine/job_keeper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "engine/spawner.hpp"

namespace mirval {
namespace {

// The keeper kills at once when its socket ends; this only bounds a keeper that was stopped.
constexpr int kKeeperExitLimitMs = 2000;

static_assert(sizeof(pid_t) == 4, "a group id goes over the socket as one 4-byte record");

// Closes the descriptors from `first` to `last`; close_range when the kernel has it.
void close_descriptors(unsigned first, unsigned last, int open_max) {
  if (first > last || ::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(open_max); ++fd) ::close(static_cast<int>(fd));
}

// The keeper's whole life. It never execs, so it makes system calls only: the shell's other
// threads may have held any lock at the fork.
[[noreturn]] void run_keeper(int socket, int open_max) {
  // A descriptor kept by mistake could be the shell's own end of the socket (the keeper would
  // then never see its end) or a lock or socket the shell means to let go of.
  if (socket > 0) close_descriptors(0, static_cast<unsigned>(socket) - 1, open_max);
  close_descriptors(static_cast<unsigned>(socket) + 1, ~0U, open_max);
  reset_child_signals();
  // Out of the shell's group, so that a signal to that group (Ctrl-C in a terminal) cannot end
  // the keeper together with the shell and leave the job's groups running.
  ::setpgid(0, 0);

  pid_t groups[kMaxJobGroups];
  std::size_t count = 0;
  pid_t record = 0;
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(socket, reinterpret_cast<char*>(&record) + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the socket: the job was closed, or the shell is gone
    have += static_cast<std::size_t>(n);
    if (have < sizeof record) continue;
    have = 0;
    // Never 0 or 1: kill(0) would hit the keeper's own group and kill(-1) every process.
    if (record > 1 && count < kMaxJobGroups) groups[count++] = record;
  }
  // While the shell lives, each leader stays an unreaped zombie until the keeper has ended, so
  // no group id here can have been handed on. After the shell died, init reaps the leaders; a
  // group id is free again only once every member of the group is gone, so this may then meet
  // an unrelated group that took the same id in the moment between. The kernel hands out ids in
  // turn through the whole range, which makes that all but impossible.
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

Result<std::unique_ptr<JobKeeper>> fork_keeper() {
  int ends[2];
  // Close-on-exec: no program the shell starts, the engine included, may hold the job open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail(std::string("socketpair: ") + std::strerror(errno));
  UniqueFd shell_end(ends[0]), keeper_end(ends[1]);
  const int open_max = static_cast<int>(::sysconf(_SC_OPEN_MAX));

  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) run_keeper(keeper_end.get(), open_max);

  ::setpgid(pid, pid);  // also from here, so that it has left the shell's group on return
  keeper_end.reset();
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    const std::string reason = std::string("pidfd: ") + std::strerror(errno);
    shell_end.reset();  // the keeper sees the end and exits
    ::waitpid(pid, nullptr, 0);
    return fail(reason);
  }
  return std::make_unique<JobKeeper>(std::move(pidfd), std::move(shell_end));
}

}  // namespace

Status JobKeeper::remember(pid_t group) {
  const char* bytes = reinterpret_cast<const char*>(&group);
  std::size_t sent = 0;
  while (sent < sizeof group) {
    // MSG_NOSIGNAL: a keeper that died must give a failure here, never a SIGPIPE to the shell.
    const ssize_t n = ::send(socket_.get(), bytes + sent, sizeof group - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("the job keeper is gone: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  return success();
}

bool JobKeeper::close() {
  if (!pidfd_) return false;
  socket_.reset();
  pollfd ended{pidfd_.get(), POLLIN, 0};
  int rc;
  do rc = ::poll(&ended, 1, kKeeperExitLimitMs);
  while (rc < 0 && errno == EINTR);
  const bool in_time = rc > 0;
  if (!in_time) ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  // By its pidfd, never any child: the shell has other children (the web view's helpers).
  siginfo_t info{};
  do rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  while (rc != 0 && errno == EINTR);
  pidfd_.reset();
  return in_time && rc == 0 && info.si_code == CLD_EXITED && info.si_status == 0;
}

Result<std::unique_ptr<JobKeeper>> start_job_keeper() {
  std::optional<Result<std::unique_ptr<JobKeeper>>> started;
  run_on_spawner_thread([&] { started.emplace(fork_keeper()); });
  return std::move(*started);
}

}  // namespace mirval
