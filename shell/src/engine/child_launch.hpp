#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "core/tasks.hpp"
#include "engine/process.hpp"

namespace mirval {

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

// The child's side of a start: system calls only, nothing that may allocate or lock, so they are
// safe between fork and exec (or _exit).
//
// Every signal back to its default action, none blocked.
void reset_child_signals();
// Descriptor i becomes a copy of from[i] for each i, open across exec. Every from[i] lies at
// from.size() or above, so that no copy overwrites a descriptor still to be copied.
bool place_descriptors(std::span<const int> from);
// In the forked child: its group, PR_SET_PDEATHSIG tied to `parent`, the three streams, exec.
[[noreturn]] void exec_child(const ChildLaunch& launch, pid_t parent);

// In the shell after the fork: lets go of the child's ends of the pipes and waits until the
// child has exec'd. 0, or the errno of the exec that failed.
int await_exec(ChildLaunch& launch);

// Forks the program as a child of the calling thread (the spawner's), waits for its exec and
// starts its events, their thread through `start_thread` (see start_events). When that thread
// cannot start, nobody else holds the child: it is killed and reaped here and the start fails.
Result<SpawnedProcess, SpawnError> fork_and_exec(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, LineLimit line_limit,
                                                 const ThreadStarter& start_thread = {});

}  // namespace mirval
