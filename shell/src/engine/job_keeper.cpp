#include "engine/job_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "base/retry_on_eintr.hpp"
#include "engine/child_launch.hpp"
#include "engine/exec_failure.hpp"
#include "engine/output_pump.hpp"
#include "engine/process_leader.hpp"
#include "engine/spawner.hpp"

namespace mirval {
namespace {

// pidfd_send_signal's PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9), which this glibc's header lacks:
// the signal goes to the group the pidfd's process made, and to no later group of its number.
constexpr unsigned kSignalProcessGroup = 1U << 2;
// The keeper kills at once when its socket ends; this only bounds a keeper that was stopped.
constexpr int kKeeperExitLimitMs = 2000;
// While it kills, the keeper looks at its tree again after every end, and at least this often.
constexpr int kKillRoundMs = 50;
// The most processes one kill round remembers as the tree's; anything past it is caught in a
// later round, once its parent has died and it has come back to the keeper.
constexpr std::size_t kMaxTreeProcesses = 4096;

// What the keeper sends once, when the program has been forked: its id and, with SCM_RIGHTS,
// its pidfd; or the errno that kept the keeper from getting that far.
struct StartRecord {
  std::int32_t pid;
  std::int32_t error;
};

// ---- the keeper process: system calls only ----------------------------------------------
//
// The keeper never execs: the shell's other threads may have held any lock at the fork, so
// nothing here allocates, locks or touches the C++ library.

void write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes, size); });
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Closes every descriptor but those in keep (at most a handful, any order).
void close_all_but(const int* keep, std::size_t count, int open_max) {
  unsigned next = 0;  // the lowest descriptor not yet dealt with
  for (;;) {
    unsigned lowest = ~0U;
    for (std::size_t i = 0; i < count; ++i) {
      const auto fd = static_cast<unsigned>(keep[i]);
      if (keep[i] >= 0 && fd >= next && fd < lowest) lowest = fd;
    }
    const unsigned last = lowest == ~0U ? ~0U : lowest - 1;
    if (next <= last && ::close_range(next, last, 0) != 0)
      for (unsigned fd = next; fd <= last && fd < static_cast<unsigned>(open_max); ++fd) ::close(static_cast<int>(fd));
    if (lowest == ~0U) return;
    next = lowest + 1;
  }
}

// "/proc/<pid>/stat" into path (at least 32 bytes).
void stat_path(char* path, pid_t pid) {
  char digits[16];
  int n = 0;
  for (auto v = static_cast<unsigned>(pid); n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  std::memcpy(path, "/proc/", 6);
  char* at = path + 6;
  while (n > 0) *at++ = digits[--n];
  std::memcpy(at, "/stat", 6);
}

// The parent of pid from "pid (comm) state ppid ...": comm may hold blanks and parentheses, but
// nothing after it does, so the last ')' read closes it. 0 when the process is gone.
pid_t parent_of(pid_t pid) {
  char path[32];
  stat_path(path, pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[256];
  const ssize_t n = retry_on_eintr([&] { return ::read(fd, text, sizeof text); });
  ::close(fd);
  const char* close = nullptr;
  for (ssize_t i = 0; i < n; ++i)
    if (text[i] == ')') close = text + i;
  if (!close) return 0;
  const char* at = close + 1;
  const char* end = text + n;
  while (at < end && *at == ' ') ++at;
  if (at < end) ++at;  // the state
  while (at < end && *at == ' ') ++at;
  long parent = 0;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) parent = parent * 10 + (*at - '0');
  return static_cast<pid_t>(parent);
}

// The processes of the current kill round. Not on the stack, which it would take too much of;
// the keeper is the only user of its copy.
pid_t tree_[kMaxTreeProcesses];

class Keeper {
 public:
  Keeper(pid_t self, pid_t program, int report, int signals)
      : self_(self), program_(program), report_(report), signals_(signals) {}

  // Until the socket ends or brings a byte (the job's stop), then the kill. Ends on its own,
  // too, once its whole tree has ended.
  [[noreturn]] void serve(int socket) {
    for (;;) {
      pollfd fds[2] = {{socket, POLLIN, 0}, {signals_, POLLIN, 0}};
      if (retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
      if (fds[1].revents != 0) {
        drain_signals();
        if (!reap_ended()) ::_exit(0);
      }
      if (fds[0].revents != 0) {
        char command;
        retry_on_eintr([&] { return ::read(socket, &command, 1); });
        break;  // a stop, the job released, or the shell gone
      }
    }
    kill_tree();
    ::_exit(0);
  }

 private:
  // Kills rounds until no child is left. Every live descendant has a live parent that is the
  // keeper or itself a descendant, so no child means no descendant; and a round finds whatever
  // was started during the last one, since its parent then was in the tree.
  void kill_tree() {
    for (;;) {
      kill_descendants();
      if (!reap_ended()) return;
      pollfd ended{signals_, POLLIN, 0};
      ::poll(&ended, 1, kKillRoundMs);
      drain_signals();
    }
  }

  // One pass over /proc, repeated while it finds more: every process whose parent is the keeper
  // or one found before gets SIGKILL.
  void kill_descendants() {
    std::size_t size = 0;
    for (bool grew = true; grew;) {
      grew = false;
      const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return;
      char buffer[8192];
      for (;;) {
        const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
          at += entry->d_reclen;
          const pid_t pid = pid_named(entry->d_name);
          if (pid <= 1 || pid == self_ || in_tree(pid, size)) continue;
          const pid_t parent = parent_of(pid);
          if (parent != self_ && !in_tree(parent, size)) continue;
          kill_below(pid, size);
          if (size < kMaxTreeProcesses) {
            tree_[size++] = pid;
            grew = true;
          }
        }
      }
      ::close(dir);
    }
  }

  // By a pidfd taken before the parent is looked at again, so that an id handed on meanwhile
  // never brings the signal to a process outside the tree.
  void kill_below(pid_t pid, std::size_t size) {
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) return;
    const pid_t parent = parent_of(pid);
    if (parent == self_ || in_tree(parent, size)) ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }

  bool in_tree(pid_t pid, std::size_t size) const {
    for (std::size_t i = 0; i < size; ++i)
      if (tree_[i] == pid) return true;
    return false;
  }

  static pid_t pid_named(const char* name) {
    long pid = 0;
    for (; *name; ++name) {
      if (*name < '0' || *name > '9' || pid > 0x3fffffff) return 0;
      pid = pid * 10 + (*name - '0');
    }
    return static_cast<pid_t>(pid);
  }

  // Reaps every child that has ended, the program's end reported; false once none is left.
  bool reap_ended() {
    for (;;) {
      int status = 0;
      const pid_t pid = retry_on_eintr([&] { return ::waitpid(-1, &status, WNOHANG); });
      if (pid > 0) {
        if (pid == program_) report_end(status);
        continue;
      }
      return pid == 0;
    }
  }

  void report_end(int status) {
    const EndRecord record{WIFEXITED(status) ? 1 : 0, WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)};
    write_all(report_, &record, sizeof record);
    ::close(report_);
  }

  void drain_signals() {
    signalfd_siginfo info;
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }

  pid_t self_;
  pid_t program_;
  int report_;
  int signals_;
};

void send_start(int socket, pid_t pid, int error, int pidfd) {
  StartRecord record{pid, error};
  iovec part{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (pidfd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pidfd, sizeof(int));
  }
  retry_on_eintr([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); });
}

[[noreturn]] void refuse_start(int socket, int error) {
  send_start(socket, 0, error, -1);
  ::_exit(1);
}

// The keeper's whole life.
[[noreturn]] void run_keeper(const ChildLaunch& launch, int socket, int report, int open_max) {
  // A descriptor kept by mistake could be the shell's own end of the socket (the keeper would
  // then never see its end) or a lock or socket the shell means to let go of.
  const int keep[] = {
      socket, report, launch.in.read.get(), launch.out.write.get(), launch.err.write.get(), launch.status.write.get()};
  close_all_but(keep, sizeof keep / sizeof keep[0], open_max);
  reset_child_signals();
  // Out of the shell's group, so that a signal to that group (Ctrl-C in a terminal) cannot end
  // the keeper together with the shell and leave the tree running.
  ::setpgid(0, 0);
  const pid_t self = ::getpid();

  sigset_t child_ended;
  ::sigemptyset(&child_ended);
  ::sigaddset(&child_ended, SIGCHLD);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::sigprocmask(SIG_BLOCK, &child_ended, nullptr) != 0)
    refuse_start(socket, errno);
  const int signals = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) refuse_start(socket, errno);

  const pid_t program = ::fork();
  if (program < 0) refuse_start(socket, errno);
  if (program == 0) exec_child(launch, self);
  ::setpgid(program, program);  // also from here, so that the group exists on return
  const int pidfd = ::pidfd_open(program, 0);
  const int pidfd_error = errno;
  // The program's streams and its exec report are its own now.
  for (int fd : {launch.in.read.get(), launch.out.write.get(), launch.err.write.get(), launch.status.write.get()})
    ::close(fd);
  send_start(socket, pidfd >= 0 ? program : 0, pidfd >= 0 ? 0 : pidfd_error, pidfd);
  if (pidfd >= 0) ::close(pidfd);
  Keeper(self, program, report, signals).serve(socket);
}

// ---- the shell's side ----------------------------------------------------------------------

struct Started {
  pid_t pid = 0;
  UniqueFd pidfd;
};

// The keeper's start record; fails when it could not start the program or is gone.
Result<Started> receive_start(int socket) {
  StartRecord record{};
  iovec part{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = retry_on_eintr([&] { return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL); });
  Started started;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    started.pidfd = UniqueFd(fd);
  }
  if (n != static_cast<ssize_t>(sizeof record)) return fail("the job keeper ended before it started the program");
  if (record.error != 0)
    return fail(std::string("the job keeper could not start the program: ") + std::strerror(record.error));
  if (!started.pidfd || record.pid <= 1) return fail("the job keeper sent no process");
  started.pid = record.pid;
  return started;
}

Failure<JobSpawnError> job_failure(std::string text) { return {{{std::move(text)}, true}}; }
Failure<JobSpawnError> program_failure(SpawnError error) { return {{std::move(error), false}}; }

Result<KeptProcess, JobSpawnError> fork_kept(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             const ThreadStarter& start_thread) {
  auto prepared = prepare_launch(program, args);
  if (!prepared.ok()) return program_failure(prepared.error());
  ChildLaunch& launch = *prepared.value();
  int ends[2];
  // Close-on-exec: no program the shell starts, the keeper's own included, may hold the job open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return job_failure(std::string("socketpair: ") + std::strerror(errno));
  UniqueFd shell_end(ends[0]), keeper_end(ends[1]);
  auto report = make_pipe();
  if (!report.ok()) return job_failure("pipe: " + report.error());
  const int open_max = static_cast<int>(::sysconf(_SC_OPEN_MAX));

  const pid_t pid = ::fork();
  if (pid < 0) return job_failure(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) run_keeper(launch, keeper_end.get(), report.value().write.get(), open_max);

  ::setpgid(pid, pid);  // also from here, so that it has left the shell's group on return
  keeper_end.reset();
  report.value().write.reset();
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    const std::string reason = std::string("pidfd: ") + std::strerror(errno);
    shell_end.reset();  // the keeper sees the end, kills what it started and exits
    ::waitpid(pid, nullptr, 0);
    return job_failure(reason);
  }
  auto started = receive_start(shell_end.get());
  // The keeper reaps the program as soon as it ends, so its id may name another process at any
  // time after this: the keeper's hold on the program is a descriptor of its own, never the id.
  const pid_t program_pid = started.ok() ? started.value().pid : 0;
  UniqueFd program_pidfd(started.ok() ? ::fcntl(started.value().pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  auto keeper =
      std::make_unique<JobKeeper>(pid, std::move(pidfd), std::move(shell_end), program_pid, std::move(program_pidfd));
  if (!started.ok()) return job_failure(started.error());  // the keeper's close ends the rest
  if (const int exec_errno = await_exec(launch); exec_errno != 0)
    return program_failure(exec_failure(launch.path, exec_errno));

  auto leader = std::make_shared<ProcessLeader>(started.value().pid, std::move(started.value().pidfd),
                                                std::move(report.value().read));
  try {
    auto process = start_events(std::move(leader), launch, kMaxLineBytes, start_thread);
    return KeptProcess{std::move(keeper), std::move(process)};
  } catch (const std::system_error& e) {
    // Nobody would read the program or see it end: the keeper, let go here, ends its tree.
    return program_failure(system_failure("output thread", e.code().value()).error);
  }
}

}  // namespace

bool JobKeeper::ended() const {
  if (!pidfd_) return true;
  pollfd end{pidfd_.get(), POLLIN, 0};
  return ::poll(&end, 1, 0) > 0;
}

void JobKeeper::stop_tree() {
  if (!socket_) return;
  const char stop = 'k';
  // MSG_NOSIGNAL: a keeper that has ended must give a failure here, never a SIGPIPE to the shell.
  retry_on_eintr([&] { return ::send(socket_.get(), &stop, 1, MSG_NOSIGNAL); });
}

void JobKeeper::kill_program_group() const {
  if (program_ <= 1 || !program_pidfd_) return;
  // To the group the program made, as the kernel knows it rather than by its number: once that
  // group has emptied it is gone, and a group that took the number later is another one.
  if (::pidfd_send_signal(program_pidfd_.get(), SIGKILL, nullptr, kSignalProcessGroup) == 0 || errno != EINVAL) return;
  // A kernel without that: by number, but only while the program is unreaped. Its id, the group's
  // number, is then still taken, so no other group can have it.
  if (::pidfd_send_signal(program_pidfd_.get(), 0, nullptr, 0) == 0) ::killpg(program_, SIGKILL);
}

bool JobKeeper::close() {
  if (!pidfd_) return false;
  socket_.reset();
  pollfd ended{pidfd_.get(), POLLIN, 0};
  const bool in_time = retry_on_eintr([&] { return ::poll(&ended, 1, kKeeperExitLimitMs); }) > 0;
  if (!in_time) ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  // By its pidfd, never any child: the shell has other children (the web view's helpers).
  siginfo_t info{};
  const int rc = retry_on_eintr([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED); });
  pidfd_.reset();
  return in_time && rc == 0 && info.si_code == CLD_EXITED && info.si_status == 0;
}

Result<KeptProcess, JobSpawnError> spawn_kept_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const ThreadStarter& start_thread) {
  std::optional<Result<KeptProcess, JobSpawnError>> started;
  run_on_spawner_thread([&] { started.emplace(fork_kept(program, args, start_thread)); });
  return std::move(*started);
}

}  // namespace mirval
