#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "engine/process.hpp"

namespace mirval {

class JobKeeper;  // the parent of one tree of the job, which kills the tree once the job or the shell is gone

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
