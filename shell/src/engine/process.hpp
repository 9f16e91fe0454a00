#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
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

// Lines longer than this are dropped whole: nothing the shell reads is anywhere near it, and an
// endless line must not grow without bound.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class ProcessLeader;  // the pidfd of a child, reaped when the last holder lets go
class EventChannel;
class JobKeeper;  // the process that ends the job's groups once the job or the shell is gone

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

// Starts program (a path, or a bare name looked up in PATH) with args, in the shell's working
// directory and environment. The child gets three pipes as its standard streams and no other
// descriptor, leads a process group of its own and is killed when the shell dies.
Result<SpawnedProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// The engine's process tree: the process groups its engines lead. Closing the job (destroying
// it) ends every process still in those groups, and so does the shell's death, SIGKILL included:
// a keeper process holds the groups and kills them when its socket to the shell ends. Leaders
// stay unreaped while the job holds them, so a group id can never be handed to an unrelated group.
class EngineJob {
 public:
  explicit EngineJob(std::unique_ptr<JobKeeper> keeper);
  ~EngineJob();
  EngineJob(const EngineJob&) = delete;
  EngineJob& operator=(const EngineJob&) = delete;

  // Puts the child's process group into the job; fails when the child does not lead one, the
  // job is full, or its keeper is gone.
  Status assign(const ChildProcess& child);
  // Live (not zombie) processes in the job's groups, from /proc.
  Result<std::size_t> active_processes() const;
  // SIGKILL to every group, from the shell itself.
  void terminate();

 private:
  std::unique_ptr<JobKeeper> keeper_;
  mutable std::mutex mutex_;  // the job is used outside the state lock: starting its keeper forks
  std::vector<std::shared_ptr<ProcessLeader>> leaders_;
};

// A new, empty job, or nothing when process groups or the keeper cannot be had here.
std::shared_ptr<EngineJob> create_engine_job();

}  // namespace mirval
