#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "core/tasks.hpp"
#include "engine/job.hpp"

namespace mirval {

// The shell's hold on one job keeper: a small child of the shell that is the parent of one
// program and a child subreaper (PR_SET_CHILD_SUBREAPER), so that every process the program
// starts stays below it, whatever group or session it moves to, and comes back to it when its
// own parent dies. The keeper reaps the program and reports its end (the shell cannot wait for
// another process's child), and kills its whole tree when asked, when the shell's end of its
// socket closes (the job was released), and equally when the shell dies, however it dies, since
// the kernel then closes that end. It leads a group of its own and holds no descendant of the
// shell but its socket and the program's end report. Once its tree is gone it ends.
class JobKeeper {
 public:
  JobKeeper(pid_t pid, UniqueFd pidfd, UniqueFd socket, pid_t program, UniqueFd program_pidfd)
      : pid_(pid),
        program_(program),
        pidfd_(std::move(pidfd)),
        socket_(std::move(socket)),
        program_pidfd_(std::move(program_pidfd)) {}
  ~JobKeeper() { close(); }
  JobKeeper(const JobKeeper&) = delete;
  JobKeeper& operator=(const JobKeeper&) = delete;

  // The keeper stays unreaped while this is held, so its id never names another process.
  pid_t pid() const { return pid_; }
  // For a keeper found dead: kills the process group the program made, and only that one. Its
  // number is the program's id, which may lead another group once the program's group has emptied
  // and the program was reaped; that group gets nothing.
  void kill_program_group() const;
  // True once the keeper has ended: its tree is gone for good.
  bool ended() const;
  // Makes the keeper kill its tree now, without waiting; no error when it has ended already.
  void stop_tree();
  // Closes the socket and reaps the keeper. True when the keeper ended on its own, its kills
  // done; false when it had died before, or did not end in time (it is then killed).
  bool close();

 private:
  pid_t pid_;
  pid_t program_;  // the leader of the program's group
  UniqueFd pidfd_;
  UniqueFd socket_;
  UniqueFd program_pidfd_;  // the program's own: it names the program, and its group, after they end
};

struct KeptProcess {
  std::unique_ptr<JobKeeper> keeper;
  SpawnedProcess process;
};

// Starts program below a new keeper, forked from the spawner thread, and the thread that reads its
// output through `start_thread` (see start_events). When that thread cannot start, the keeper ends
// the program's tree and the start fails as the program's.
Result<KeptProcess, JobSpawnError> spawn_kept_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const ThreadStarter& start_thread = {});

}  // namespace mirval
