#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine_state.hpp"
#include "core/shell_window.hpp"
#include "platform/app_paths.hpp"
#include "support/temp_home.hpp"

namespace mirval::test {

// A fresh home with the stand-in engine scripted and recorded through the environment, for
// whoever starts it there: the test's own engine host or the real program.
class StandInRig {
 public:
  StandInRig();
  StandInRig(const StandInRig&) = delete;
  StandInRig& operator=(const StandInRig&) = delete;

  // Scripts the next engine start.
  void script(const nlohmann::json& scenario);
  std::vector<nlohmann::json> records() const;
  std::vector<nlohmann::json> requests() const;
  pid_t engine_pid() const;  // from the argv record; 0 when there is none yet
  // What the engine was started for, in order: "engine" to serve, else the being action.
  std::vector<std::string> runs() const;

  // "LEVEL message" for every entry of "app.log", the bare line itself for the shutdown lines.
  std::vector<std::string> log_lines() const;
  // Waits up to the limit until log_lines holds the line: a line written by another thread (the
  // engine's end, logged by its output task) may come a moment after what the test waited for.
  bool wait_for_log_line(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  TempHome home;

 private:
  std::filesystem::path record_;
  std::filesystem::path scenario_;
  ScopedEnv record_env_;
  ScopedEnv scenario_env_;
  ScopedEnv dev_env_{"QOVCORE_DEV_PYTHON", std::nullopt};
  ScopedEnv profile_env_{"MIRVAL_PROFILE", std::nullopt};
};

// A shell without its window: the rig, the app folder of the build as the program's own and an
// application log.
class EngineHost : public StandInRig {
 public:
  EngineHost();
  ~EngineHost() { settle(); }

  // Stops the engine and waits until every task has let go of the state, so that none of them
  // outlives the home and environment it was started in, or acts on a later test's state.
  void settle();

  AppPaths paths;
  StateRef state = make_engine_state();
};

// Polls until pred holds or the limit passes; the answer is pred's last.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

// One line of the process table, from /proc/<pid>/stat.
struct ProcessEntry {
  pid_t pid = 0;
  char state = 0;  // 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
};
std::vector<ProcessEntry> process_table();

// A process that exists and is not a zombie.
bool process_alive(pid_t pid);
// The live processes whose process group is `group`.
std::vector<pid_t> group_members(pid_t group);

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> child_processes(pid_t parent);

// A bare shell of its own (the engine host helper, run with `argv`) that has started the engine.
struct HelperShell {
  pid_t shell = 0;
  pid_t engine = 0;  // 0 when the helper could not start the engine
};
HelperShell start_helper_shell(std::vector<std::string> argv);

// A window that records whether it was destroyed.
class RecordingWindow : public ShellWindow {
 public:
  void destroy() override;
  bool wait_destroyed(std::chrono::milliseconds limit);
  bool destroyed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool destroyed_ = false;
};

}  // namespace mirval::test
