#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace mirval {

// One thing that happened to a child process, delivered in the order it was seen.
struct ProcessEvent {
  enum class Kind { stdout_line, stderr_line, error, terminated };
  Kind kind = Kind::stdout_line;
  std::string data;           // a line's bytes (with its LF when it had one), or an error text
  std::optional<int> code;    // terminated: the exit code, when the process exited
  std::optional<int> signal;  // terminated: the signal that ended it
};

// Lines of the long-lived engine longer than this are dropped whole: nothing the shell reads from
// it is anywhere near it, and an endless line must not grow without bound.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The longest line a child's output is split into; none: every line is delivered whole, however
// long (a short-lived child whose answer may be of any length).
using LineLimit = std::optional<std::size_t>;

class ProcessLeader;  // the pidfd of a child, reaped when the last holder lets go
class EventChannel;

// The receiving end of one child's events. receive() blocks; it gives nothing once the child
// has ended and every event before its end has been taken.
class ProcessEvents {
 public:
  explicit ProcessEvents(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  ProcessEvents(ProcessEvents&&) noexcept = default;
  ProcessEvents& operator=(ProcessEvents&& other) noexcept;
  // Letting go of the receiver drops the child's further events, so its pump never waits on it.
  ~ProcessEvents();
  std::optional<ProcessEvent> receive();

 private:
  std::shared_ptr<EventChannel> channel_;
};

// The shell's hold on a running child: its process id, its pidfd and the writing end of its
// standard input. Letting it go closes that pipe; the process keeps running.
class ChildProcess {
 public:
  ChildProcess(std::shared_ptr<ProcessLeader> leader, UniqueFd stdin_pipe);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  // SIGKILL through the pidfd (never by a pid that may have been reused); closes standard input.
  Status kill();
  const std::shared_ptr<ProcessLeader>& leader() const { return leader_; }

 private:
  std::shared_ptr<ProcessLeader> leader_;
  UniqueFd stdin_pipe_;
};

struct SpawnedProcess {
  std::shared_ptr<ChildProcess> child;
  ProcessEvents events;
};

// Why a program could not be started: a sentence in the system's words that names what is
// missing or refused, and the errno behind it (0 when there is none).
struct SpawnError {
  std::string text;
  int code = 0;
};

// Starts program (a path, or a bare name looked up in PATH) with args, in the shell's working
// directory and environment. The child gets three pipes as its standard streams and no other
// descriptor, leads a process group of its own and is killed when the shell dies. An argument
// holding a NUL byte, which would reach the program cut short, fails the start.
Result<SpawnedProcess, SpawnError> spawn_process(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 LineLimit line_limit = kMaxLineBytes);

}  // namespace mirval
