#include "engine/launch.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/tasks.hpp"
#include "engine/command_line.hpp"
#include "engine/exec_failure.hpp"
#include "engine/job.hpp"
#include "engine/output.hpp"
#include "engine/process.hpp"
#include "engine/shutdown.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

// Starts the engine in the engine job, making the job on first use. When the job cannot take it,
// the job is let go and the engine runs as a plain child: `contained` is then false. Making a
// job's keeper forks, so that happens outside the state lock.
Result<SpawnedProcess, SpawnError> spawn_engine(SharedState& state, const EngineCommand& command, bool& contained) {
  std::shared_ptr<EngineJob> job = state.with([](EngineState& s) { return s.job; });
  if (!job) {
    std::shared_ptr<EngineJob> created = create_engine_job();
    // Another start may have stored one meanwhile; then ours, still empty, is let go.
    job = state.with([&](EngineState& s) {
      if (!s.job) s.job = std::move(created);
      return s.job;
    });
  }
  if (job) {
    auto spawned = job->spawn(command.program, command.args);
    if (spawned.ok()) {
      contained = true;
      return std::move(spawned).value();
    }
    if (!spawned.error().job_failed) return spawned.failure();
  }
  std::shared_ptr<EngineJob> dropped;  // closed after the lock: closing kills what it holds
  state.with([&](EngineState& s) {
    if (s.job == job) dropped = std::move(s.job);
  });
  contained = false;
  return spawn_process(command.program, command.args);
}

// The cause goes where support and the person look: its number into the log (the only part of it
// that the log's allow-list keeps) and the system's sentence onto standard error.
void report_start_failure(SharedState& state, const SpawnError& error) {
  write_app_log(state, "ERROR",
                "Application server failed" + (error.code != 0 ? "; code=" + std::to_string(error.code) : ""));
  std::fprintf(stderr, "MIRVAL: the engine could not be started: %s\n", error.text.c_str());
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
  bool contained = false;
  auto spawned = command ? spawn_engine(*state, *command, contained)
                         : Failure<SpawnError>{exec_failure(path_text(packaged_engine_path(paths)), ENOENT)};
  if (!spawned.ok()) {
    report_start_failure(*state, spawned.error());
    return fail(std::string(kModelStartText));
  }
  // Members by name: clang 14 (the fuzz build) cannot capture a structured binding.
  auto& child = spawned.value().child;
  auto& events = spawned.value().events;
  if (!contained) write_app_log(*state, "WARN", "Process cleanup unavailable");

  // Tasks are copyable functions; the receiver is not, so it travels behind a pointer.
  auto receiver = std::make_shared<ProcessEvents>(std::move(events));
  std::shared_ptr<ChildProcess> earlier;  // let go after the lock; its process is not stopped
  const std::uint64_t generation = state->with([&](EngineState& s) {
    earlier = std::exchange(s.child, child);
    return ++s.engine_generation;
  });
  earlier.reset();

  try {
    spawn_task([receiver, state, generation] { engine_event_loop(std::move(*receiver), state, generation); });
  } catch (const std::exception& e) {
    // Nobody would read its output or see it end, so it would never be ready nor failed: it
    // goes again, and the start fails as one whose program could not run.
    stop_engine_process_tree(*state, std::nullopt);
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    report_start_failure(*state,
                         {std::string("its output cannot be read: ") + e.what(), system ? system->code().value() : 0});
    return fail(std::string(kModelStartText));
  }
  return success();
}

}  // namespace mirval
