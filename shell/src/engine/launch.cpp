#include "engine/launch.hpp"

#include "core/tasks.hpp"
#include "engine/command_line.hpp"
#include "engine/output.hpp"
#include "engine/process.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

// Puts the new engine's process group into the engine job, making the job on first use.
// False when the tree cannot be held: the engine then runs without a job. Making a job starts
// its keeper process, so that happens outside the state lock.
bool join_engine_job(SharedState& state, const ChildProcess& child) {
  std::shared_ptr<EngineJob> job = state.with([](EngineState& s) { return s.job; });
  if (!job) {
    std::shared_ptr<EngineJob> created = create_engine_job();
    // Another start may have stored one meanwhile; then ours, still empty, is let go.
    job = state.with([&](EngineState& s) {
      if (!s.job) s.job = std::move(created);
      return s.job;
    });
  }
  if (job && job->assign(child).ok()) return true;
  std::shared_ptr<EngineJob> dropped;  // closed after the lock: closing kills what it holds
  state.with([&](EngineState& s) {
    if (s.job == job) dropped = std::move(s.job);
  });
  return false;
}

}  // namespace

Status start_engine(const AppPaths& paths, const StateRef& state) {
  write_app_log(*state, "INFO", "Application server starting");

  EngineLaunch launch;
  if (auto missing = add_runtime_argument(paths.resource_dir / "runtime" / "runtime.json", launch.runtime_list)) {
    add_warning(*state, *missing);
    write_app_log(*state, "WARN", "Local model files unavailable");
  }
  launch.database_url = "sqlite://" + path_text(being_dir(paths) / "dozize.qov");
  launch.manifest = paths.resource_dir / "vesk.yaml";
  launch.dev_mode = engine_dev_mode();
  launch.local_dir = paths.local_dir;
  launch.profile = env_text("MIRVAL_PROFILE");

  const auto command = engine_command(paths, engine_dev_mode(), engine_arguments(launch));
  auto spawned = command ? spawn_process(command->program, command->args) : fail("no engine");
  if (!spawned.ok()) {
    write_app_log(*state, "ERROR", "Application server failed");
    return fail(std::string(kModelStartText));
  }
  auto& [child, events] = spawned.value();

  if (!join_engine_job(*state, *child)) write_app_log(*state, "WARN", "Process cleanup unavailable");

  std::shared_ptr<ChildProcess> earlier;  // let go after the lock; its process is not stopped
  const std::uint64_t generation = state->with([&](EngineState& s) {
    earlier = std::exchange(s.child, child);
    return ++s.engine_generation;
  });
  earlier.reset();

  // Tasks are copyable functions; the receiver is not, so it travels behind a pointer.
  auto receiver = std::make_shared<ProcessEvents>(std::move(events));
  spawn_task([receiver, state, generation] { engine_event_loop(std::move(*receiver), state, generation); });
  return success();
}

}  // namespace mirval
