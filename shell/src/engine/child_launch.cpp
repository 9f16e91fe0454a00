#include "engine/child_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/retry_on_eintr.hpp"
#include "engine/exec_failure.hpp"
#include "engine/output_pump.hpp"
#include "engine/process_leader.hpp"
#include "engine/program_path.hpp"

extern char** environ;

namespace mirval {
namespace {

namespace fs = std::filesystem;

void report_errno(int status_fd) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(status_fd, &e, sizeof e);
}

// A started child that nobody will read or wait for: it goes, and leaves no zombie behind.
void stop_and_reap(const ProcessLeader& leader) {
  ::pidfd_send_signal(leader.pidfd(), SIGKILL, nullptr, 0);
  siginfo_t info{};
  retry_on_eintr([&] { return ::waitid(P_PIDFD, static_cast<id_t>(leader.pidfd()), &info, WEXITED); });
}

}  // namespace

// Both ends close-on-exec and above the standard streams, so dup2 onto 0-2 always makes a copy.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(std::strerror(errno));
    *end = UniqueFd(moved);
  }
  return pipe;
}

Result<std::unique_ptr<ChildLaunch>, SpawnError> prepare_launch(const fs::path& program,
                                                                const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg.find('\0') != std::string::npos) return Failure<SpawnError>{{"an argument holds a NUL byte", EINVAL}};
  const auto path = find_program(program);
  if (!path) return system_failure(program.string(), ENOENT);
  auto launch = std::make_unique<ChildLaunch>();
  launch->path = path->string();
  launch->argv_text.push_back(program.string());
  launch->argv_text.insert(launch->argv_text.end(), args.begin(), args.end());
  for (auto& a : launch->argv_text) launch->argv.push_back(a.data());
  launch->argv.push_back(nullptr);
  for (Pipe* p : {&launch->in, &launch->out, &launch->err, &launch->status}) {
    auto made = make_pipe();
    if (!made.ok()) return Failure<SpawnError>{{"pipe: " + made.error()}};
    *p = std::move(made).value();
  }
  return launch;
}

// System calls only, nothing that may allocate or lock: the shell's other threads may have held
// any lock at the fork.
void exec_child(const ChildLaunch& launch, pid_t parent) {
  const int status_fd = launch.status.write.get();
  reset_child_signals();
  ::setpgid(0, 0);
  // Dies with the thread that forked it; if that is already gone, so is the point.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  const int streams[] = {launch.in.read.get(), launch.out.write.get(), launch.err.write.get()};
  if (!place_descriptors(streams)) {
    report_errno(status_fd);
    ::_exit(127);
  }
  // Nothing but the three streams reaches the program: every other descriptor (the shell's
  // locks, its sockets, a keeper's own) closes on exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
    for (int fd = 3; fd < limit; ++fd)
      if (fd != status_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(launch.path.c_str(), launch.argv.data(), environ);
  report_errno(status_fd);
  ::_exit(127);
}

int await_exec(ChildLaunch& launch) {
  launch.in.read.reset();
  launch.out.write.reset();
  launch.err.write.reset();
  launch.status.write.reset();
  int child_errno = 0;
  const ssize_t n = retry_on_eintr([&] { return ::read(launch.status.read.get(), &child_errno, sizeof child_errno); });
  if (n < 0) return errno;
  return n == 0 ? 0 : (child_errno != 0 ? child_errno : EIO);
}

bool place_descriptors(std::span<const int> from) {
  for (std::size_t i = 0; i < from.size(); ++i)
    if (::dup2(from[i], static_cast<int>(i)) != static_cast<int>(i)) return false;
  return true;
}

void reset_child_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

Result<SpawnedProcess, SpawnError> fork_and_exec(const fs::path& program, const std::vector<std::string>& args,
                                                 LineLimit line_limit, const ThreadStarter& start_thread) {
  auto prepared = prepare_launch(program, args);
  if (!prepared.ok()) return prepared.failure();
  ChildLaunch& launch = *prepared.value();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return system_failure("fork", errno);
  if (pid == 0) exec_child(launch, parent);

  // Also from this side, so that the group exists before anyone can signal it.
  ::setpgid(pid, pid);
  const int child_errno = await_exec(launch);
  UniqueFd pidfd(child_errno == 0 ? ::pidfd_open(pid, 0) : -1);
  if (!pidfd) {
    const SpawnError error =
        child_errno == 0 ? system_failure("pidfd", errno).error : exec_failure(launch.path, child_errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Failure<SpawnError>{error};
  }
  auto leader = std::make_shared<ProcessLeader>(pid, std::move(pidfd));
  try {
    return start_events(leader, launch, line_limit, start_thread);
  } catch (const std::system_error& e) {
    stop_and_reap(*leader);
    return system_failure("output thread", e.code().value());
  } catch (...) {
    stop_and_reap(*leader);
    throw;
  }
}

}  // namespace mirval
