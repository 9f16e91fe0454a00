#include <thread>

#include "engine/shutdown.hpp"

namespace mirval {
namespace {

bool job_empty(const EngineJob& job) {
  const auto active = job.active_processes();
  return active.ok() && active.value() == 0;
}

}  // namespace

bool stop_engine_process_tree(SharedState& state, std::optional<milliseconds> wait, milliseconds poll) {
  std::shared_ptr<EngineJob> job;
  std::shared_ptr<ChildProcess> child;
  state.with([&](EngineState& s) {
    job = std::move(s.job);
    child = std::move(s.child);
    // What the stopped engine still says (its end among it) no longer concerns the state: a
    // restart may already have cleared it for the next engine.
    if (child) ++s.engine_generation;
  });
  if (child) (void)child->kill();
  bool result = true;
  if (wait && job && !job_empty(*job)) {
    job->terminate();
    result = wait_job_empty(*job, *wait, poll);
  }
  job.reset();  // the job's close kills whatever is left in it
  return result;
}

bool wait_job_empty(const EngineJob& job, milliseconds limit, milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (job_empty(job)) return true;
    std::this_thread::sleep_for(poll);
  }
  return job_empty(job);
}

bool stop_engine_tree_blocking(SharedState& state, milliseconds wait) { return stop_engine_process_tree(state, wait); }

}  // namespace mirval
