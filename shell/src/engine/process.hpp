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

// Lines of the long-lived engine longer than this are dropped whole: nothing the shell reads from
// it is anywhere near it, and an endless line must not grow without bound.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The longest line a child's output is split into; none: every line is delivered whole, however
// long (a short-lived child whose answer may be of any length).
using LineLimit = std::optional<std::size_t>;

class ProcessLeader;  // the pidfd of a child, reaped when the last holder lets go
class EventChannel;
class JobKeeper;  // the parent of one tree of the job, which kills the tree once the job or the shell is gone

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

// The most process trees (programs started in it, with their descendants) one job can hold.
inline constexpr std::size_t kMaxJobTrees = 64;

// Where a start into the job failed: the job could not take another tree (its keeper could not
// be had), or the program itself could not run.
struct JobSpawnError : SpawnError {
  bool job_failed = false;
};

// The engine's process tree. Each program started in it gets a keeper process of its own as its
// parent, a child subreaper, so that every process the program starts stays below the keeper
// whatever group or session it moves to. Closing the job (destroying it) makes every keeper kill
// its whole tree, and so does the shell's death, SIGKILL included.
class EngineJob {
 public:
  EngineJob() = default;
  ~EngineJob();
  EngineJob(const EngineJob&) = delete;
  EngineJob& operator=(const EngineJob&) = delete;

  // Starts program (as spawn_process does: its own group, killed when its parent dies) as the
  // root of a new tree of the job.
  Result<SpawnedProcess, JobSpawnError> spawn(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);
  // Live (not zombie) processes below the job's keepers, from /proc.
  Result<std::size_t> active_processes() const;
  // Kills every tree of the job now; the keepers end once their trees are gone.
  void terminate();

 private:
  mutable std::mutex mutex_;  // the job is used outside the state lock: starting a keeper forks
  std::vector<std::unique_ptr<JobKeeper>> keepers_;
};

// A new, empty job, or nothing when the job's trees could never be seen here (no /proc).
std::shared_ptr<EngineJob> create_engine_job();

}  // namespace mirval
