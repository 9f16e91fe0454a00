#include "engine/process.hpp"

#include "engine/process_leader.hpp"

#include "base/retry_on_eintr.hpp"
#include "core/panic.hpp"
#include "engine/spawner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace mirval {

// ---- the event channel ---------------------------------------------------------------------

// Carries one child's events from its pump thread to their consumer. Bounded in events and in
// bytes (one event always fits, however long its line), so that a child flooding its output is
// slowed down by its own pipe instead of growing the shell's memory.
class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::size_t kByteCapacity = 1024 * 1024;

  void push(ProcessEvent event) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock,
                 [&] { return abandoned_ || queue_.empty() || (queue_.size() < kCapacity && bytes_ < kByteCapacity); });
      if (abandoned_) return;
      bytes_ += event.data.size();
      queue_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The consumer is gone: drop what is queued and everything that comes later.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      queue_.clear();
      bytes_ = 0;
    }
    room_.notify_all();
  }
  std::optional<ProcessEvent> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    ProcessEvent event = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= event.data.size();
    lock.unlock();
    room_.notify_one();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<ProcessEvent> queue_;
  std::size_t bytes_ = 0;  // of the queued events' data
  bool closed_ = false;
  bool abandoned_ = false;
};

ProcessEvents::~ProcessEvents() {
  if (channel_) channel_->abandon();
}

ProcessEvents& ProcessEvents::operator=(ProcessEvents&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->abandon();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

std::optional<ProcessEvent> ProcessEvents::receive() { return channel_->pop(); }

ChildProcess::ChildProcess(std::shared_ptr<ProcessLeader> leader, UniqueFd stdin_pipe)
    : leader_(std::move(leader)), stdin_pipe_(std::move(stdin_pipe)) {}

ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return leader_->pid(); }

Status ChildProcess::kill() {
  const int rc = ::pidfd_send_signal(leader_->pidfd(), SIGKILL, nullptr, 0);
  const int saved = errno;
  stdin_pipe_.reset();
  if (rc != 0 && saved != ESRCH) return fail(std::strerror(saved));
  return success();
}

namespace {

namespace fs = std::filesystem;

// ---- the output pump -----------------------------------------------------------------------

ProcessEvent text_event(ProcessEvent::Kind kind, std::string text) {
  ProcessEvent event;
  event.kind = kind;
  event.data = std::move(text);
  return event;
}

ProcessEvent error_event(std::string_view what) {
  return text_event(ProcessEvent::Kind::error, std::string(what) + ": " + std::strerror(errno));
}

// At most this much is read from one pipe per wake-up, so that a flood on one stream never
// keeps the other stream or the child's end from being seen.
constexpr std::size_t kReadPerWake = 16 * 1024;

// Splits one pipe's bytes into line events; drops lines longer than the limit whole.
class LineReader {
 public:
  LineReader(UniqueFd fd, ProcessEvent::Kind kind, EventChannel& channel, LineLimit limit)
      : fd_(std::move(fd)), kind_(kind), channel_(channel), limit_(limit) {}

  bool open() const { return static_cast<bool>(fd_); }
  int fd() const { return open() ? fd_.get() : -1; }

  // One read of at most kReadPerWake bytes; at the pipe's end, delivers the unfinished line and
  // closes it. The number of bytes read.
  std::size_t read_some(std::size_t limit = kReadPerWake) {
    char buffer[kReadPerWake];
    for (;;) {
      if (!open()) return 0;
      const ssize_t n = retry_on_eintr([&] { return ::read(fd_.get(), buffer, std::min(limit, sizeof buffer)); });
      if (n > 0) {
        feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EAGAIN) return 0;
      if (n < 0) channel_.push(error_event("output could not be read"));
      finish();
      return 0;
    }
  }

  // After the child's end: what the pipe holds at this moment, and no more. Everything the child
  // wrote is in it; a descendant that keeps writing to the inherited pipe could go on forever.
  void drain_queued() {
    int queued = 0;
    if (!open() || ::ioctl(fd_.get(), FIONREAD, &queued) != 0) return;
    for (std::size_t left = static_cast<std::size_t>(std::max(queued, 0)); left > 0;) {
      const std::size_t n = read_some(left);
      if (n == 0) return;
      left -= std::min(left, n);
    }
  }

  void finish() {
    if (!discarding_ && !pending_.empty()) deliver();
    pending_.clear();
    fd_.reset();
  }

 private:
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto newline = bytes.find('\n');
      const bool ends_line = newline != std::string_view::npos;
      const std::string_view part = bytes.substr(0, ends_line ? newline + 1 : bytes.size());
      bytes.remove_prefix(part.size());
      if (!discarding_) {
        if (limit_ && pending_.size() + part.size() - (ends_line ? 1 : 0) > *limit_) {
          discarding_ = true;
          pending_.clear();
        } else {
          pending_.append(part);
        }
      }
      if (ends_line) {
        if (!discarding_) deliver();
        pending_.clear();
        discarding_ = false;
      }
    }
  }

  void deliver() { channel_.push(text_event(kind_, pending_)); }

  UniqueFd fd_;
  ProcessEvent::Kind kind_;
  EventChannel& channel_;
  LineLimit limit_;
  std::string pending_;
  bool discarding_ = false;
};

// Delivers the child's lines until it ends, then its end. The end is the child's exit, not the
// pipes' closing: a descendant may hold them open for much longer. Whatever the child wrote
// before it exited is already in the pipes and is delivered before the terminated event. Each
// wake-up reads a bounded amount from each ready pipe and then looks at the pidfd, so a flood
// on either pipe neither starves the other nor hides the end.
void pump_events(const std::shared_ptr<ProcessLeader>& leader, UniqueFd out, UniqueFd err,
                 const std::shared_ptr<EventChannel>& channel, LineLimit limit) {
  LineReader readers[] = {{std::move(out), ProcessEvent::Kind::stdout_line, *channel, limit},
                          {std::move(err), ProcessEvent::Kind::stderr_line, *channel, limit}};
  for (;;) {
    pollfd fds[3] = {{leader->pidfd(), POLLIN, 0}, {readers[0].fd(), POLLIN, 0}, {readers[1].fd(), POLLIN, 0}};
    if (retry_on_eintr([&] { return ::poll(fds, 3, -1); }) < 0) {
      channel->push(error_event("output could not be read"));
      break;
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i + 1].revents != 0) readers[i].read_some();
    if (fds[0].revents != 0) break;
  }
  for (auto& reader : readers) {
    reader.drain_queued();
    reader.finish();
  }
  const auto end = leader->end();
  if (!end.ok()) {
    channel->push(text_event(ProcessEvent::Kind::error, end.error()));
    return;
  }
  ProcessEvent event = text_event(ProcessEvent::Kind::terminated, {});
  event.code = end.value().code;
  event.signal = end.value().signal;
  channel->push(std::move(event));
}

// The pump thread's body. Whatever happens in it, the consumer sees the channel close.
void pump_output(std::shared_ptr<ProcessLeader> leader, UniqueFd out, UniqueFd err,
                 std::shared_ptr<EventChannel> channel, LineLimit limit) {
  run_catching_panics([&] { pump_events(leader, std::move(out), std::move(err), channel, limit); });
  channel->close();
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up in PATH, as a shell would; anything with a slash is taken as it is.
std::optional<fs::path> find_program(const fs::path& program) {
  if (program.native().find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  const std::string_view search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= search.size();) {
    const auto end = std::min(search.find(':', start), search.size());
    const std::string_view dir = search.substr(start, end - start);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void report_errno(int status_fd) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(status_fd, &e, sizeof e);
}

Failure<SpawnError> system_failure(std::string_view what, int error) {
  return {{std::string(what) + ": " + std::strerror(error), error}};
}

Result<SpawnedProcess, SpawnError> fork_and_exec(const fs::path& program, const std::vector<std::string>& args,
                                                 LineLimit line_limit) {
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
  return start_events(std::make_shared<ProcessLeader>(pid, std::move(pidfd)), launch, line_limit);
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
  if (::dup2(launch.in.read.get(), 0) < 0 || ::dup2(launch.out.write.get(), 1) < 0 ||
      ::dup2(launch.err.write.get(), 2) < 0) {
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

namespace {

// The interpreter that a script's "#!" line names, when the script can be read.
std::optional<std::string> script_interpreter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("#!")) return std::nullopt;
  const auto start = line.find_first_not_of(" \t", 2);
  if (start == std::string::npos) return std::nullopt;
  return line.substr(start, line.find_first_of(" \t\r", start) - start);
}

}  // namespace

SpawnError exec_failure(const std::string& path, int error) {
  std::error_code ec;
  if (error == ENOENT && fs::exists(path, ec))
    if (const auto interpreter = script_interpreter(path))
      return system_failure(path + ": " + *interpreter, error).error;
  return system_failure(path, error).error;
}

SpawnedProcess start_events(std::shared_ptr<ProcessLeader> leader, ChildLaunch& launch, LineLimit line_limit) {
  for (UniqueFd* fd : {&launch.out.read, &launch.err.read})
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  auto channel = std::make_shared<EventChannel>();
  std::thread(pump_output, leader, std::move(launch.out.read), std::move(launch.err.read), channel, line_limit)
      .detach();
  return SpawnedProcess{std::make_shared<ChildProcess>(std::move(leader), std::move(launch.in.write)),
                        ProcessEvents(channel)};
}

Result<ProcessEnd> ProcessLeader::end() const {
  if (own_child_) {
    siginfo_t info{};
    const int rc =
        retry_on_eintr([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT); });
    if (rc != 0) return fail(std::string("the process could not be waited for: ") + std::strerror(errno));
    if (info.si_code == CLD_EXITED) return ProcessEnd{info.si_status, std::nullopt};
    return ProcessEnd{std::nullopt, info.si_status};
  }
  EndRecord record{};
  std::size_t have = 0;
  while (have < sizeof record) {
    const ssize_t n = retry_on_eintr(
        [&] { return ::read(end_report_.get(), reinterpret_cast<char*>(&record) + have, sizeof record - have); });
    if (n <= 0) return ProcessEnd{};  // the keeper died before it could tell
    have += static_cast<std::size_t>(n);
  }
  if (record.exited) return ProcessEnd{record.value, std::nullopt};
  return ProcessEnd{std::nullopt, record.value};
}

namespace {

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process, so every
// child is forked by this one thread, which lives as long as the shell. Never destroyed.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  void run(const std::function<void()>& work) {
    std::packaged_task<void()> job(work);
    auto done = job.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  Spawner() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
};

}  // namespace

void run_on_spawner_thread(const std::function<void()>& work) { Spawner::instance().run(work); }

void reset_child_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

Result<SpawnedProcess, SpawnError> spawn_process(const fs::path& program, const std::vector<std::string>& args,
                                                 LineLimit line_limit) {
  std::optional<Result<SpawnedProcess, SpawnError>> spawned;
  run_on_spawner_thread([&] { spawned.emplace(fork_and_exec(program, args, line_limit)); });
  return std::move(*spawned);
}

}  // namespace mirval
