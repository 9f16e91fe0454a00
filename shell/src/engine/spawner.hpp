#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "engine/process.hpp"

namespace mirval {

// Runs work on the one long-lived thread that forks every child of the engine code, and waits
// until it is done. A child's PR_SET_PDEATHSIG follows the life of the thread that forked it,
// and forks made there never race each other for the shell's descriptors.
void run_on_spawner_thread(const std::function<void()>& work);

// For a freshly forked child: every signal back to its default action, none blocked. System
// calls only, so it is safe between fork and exec (or _exit).
void reset_child_signals();

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with both ends close-on-exec and above the standard streams.
Result<Pipe> make_pipe();

// Everything a child needs that must exist before its fork: after the fork only system calls
// are safe. `status` carries the errno of a failed exec back; it closes on a good one.
struct ChildLaunch {
  std::string path;
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  Pipe in, out, err, status;
};

// Finds the program and makes the pipes. Behind a pointer, so that argv keeps pointing into argv_text.
Result<std::unique_ptr<ChildLaunch>, SpawnError> prepare_launch(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args);

// In the forked child: its group, PR_SET_PDEATHSIG tied to `parent`, the three streams, exec.
[[noreturn]] void exec_child(const ChildLaunch& launch, pid_t parent);

// In the shell after the fork: lets go of the child's ends of the pipes and waits until the
// child has exec'd. 0, or the errno of the exec that failed.
int await_exec(ChildLaunch& launch);

// What an exec that failed with `error` means for the program at `path`. A script whose
// interpreter is missing fails as if it were missing itself; the interpreter is named then.
SpawnError exec_failure(const std::string& path, int error);

// Starts the thread that turns the child's output and its end into events.
SpawnedProcess start_events(std::shared_ptr<ProcessLeader> leader, ChildLaunch& launch,
                            LineLimit line_limit = kMaxLineBytes);

}  // namespace mirval
