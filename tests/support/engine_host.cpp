/*
 * Runs tests against a scripted engine process and looks at the outcome from outside. A StandInRig
 * names two files through environment variables, the scenario and the record, and reads starts,
 * requests and process ids back from the record. EngineHost sets up the application's paths, log
 * and state. The process functions read /proc to tell what is running, and eventually() is the
 * polling wait beneath settle() and wait_for_log_line().
 */
#include "support/engine_host.hpp"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine/shutdown.hpp"
#include "log/app_log.hpp"
#include "support/stand_in.hpp"

extern char** environ;

namespace mirval::test {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

AppPaths build_app_paths() {
  AppPaths paths = resolve_app_paths("com.mirval.desktop");
  paths.exe_dir = MIRVAL_APP_DIR;
  paths.resource_dir = paths.exe_dir / "resources";
  return paths;
}

}  // namespace

StandInRig::StandInRig()
    : record_(home.root() / "engine-record.jsonl"),
      scenario_(home.root() / "engine-scenario.json"),
      record_env_("MIRVAL_STANDIN_RECORD", record_.string()),
      scenario_env_("MIRVAL_STANDIN_SCENARIO", scenario_.string()) {
  // An empty scenario is written at once so that the file exists before an engine starts.
  script(json::object());
}

EngineHost::EngineHost() : paths(build_app_paths()) {
  fs::create_directories(*paths.local_dir);
  auto log = std::make_shared<AppLog>(*paths.local_dir);
  write_file(log->path(), "");
  state->with([&](EngineState& s) {
    s.app_log = log;
    s.diagnostic_log = log->path().string();
  });
}

void EngineHost::settle() {
  stop_engine_process_tree(*state, std::chrono::seconds(5));
  // Others may hold the state for a while after the engine has stopped; a use count of 1 means
  // this host is the last owner. When the minute runs out it returns all the same.
  eventually([&] { return state.use_count() == 1; }, std::chrono::seconds(60));
}

void StandInRig::script(const json& scenario) { write_file(scenario_, scenario.dump()); }

std::vector<json> StandInRig::records() const { return read_record(record_); }

std::vector<json> StandInRig::requests() const { return requests_in(records()); }

pid_t StandInRig::engine_pid() const {
  // The last argv record wins, so after a restart this is the newest process; 0 means that none
  // was recorded.
  pid_t pid = 0;
  for (auto& r : records())
    if (r["kind"] == "argv") pid = r["pid"].get<pid_t>();
  return pid;
}

std::vector<std::string> StandInRig::runs() const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (r["kind"] == "argv") out.push_back(r["argv"][0] == "--being-backup-action" ? r["argv"][1] : "engine");
  return out;
}

std::vector<std::string> StandInRig::log_lines() const {
  std::vector<std::string> out;
  std::ifstream in(home.state_home() / "com.mirval.desktop" / "app.log");
  for (std::string line; std::getline(in, line);) {
    // "2024-01-02T03:04:05.678Z LEVEL message": drop the time.
    const bool stamped = line.size() > 25 && line[4] == '-' && line[23] == 'Z' && line[24] == ' ';
    // The stamp is 24 characters and a blank, so LEVEL begins at index 25. A line without a stamp
    // is kept whole.
    out.push_back(stamped ? line.substr(25) : line);
  }
  return out;
}

bool StandInRig::wait_for_log_line(const std::string& line, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const auto lines = log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      limit);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last try at the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// The fields after "pid (comm) " of /proc/<pid>/stat ("state ppid pgrp ..."); comm may hold
// blanks and parentheses, so read after the last ')'. Empty when the process is gone.
std::string stat_fields(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return {};
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 > text.size() ? std::string() : text.substr(close + 2);
}

// Every process in /proc whose stat fields ("state ppid pgrp") pass `keep`.
std::vector<pid_t> processes_where(const std::function<bool(char state, long ppid, long pgrp)>& keep) {
  std::vector<pid_t> out;
  for (const ProcessEntry& p : process_table())
    if (keep(p.state, p.ppid, p.pgrp)) out.push_back(p.pid);
  return out;
}

}  // namespace

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry p{static_cast<pid_t>(std::stol(name))};
    // A process may vanish between the listing and this read; its fields are then empty, sscanf
    // matches fewer than three values and the entry is left out.
    if (std::sscanf(stat_fields(name).c_str(), "%c %d %d", &p.state, &p.ppid, &p.pgrp) == 3) out.push_back(p);
  }
  return out;
}

HelperShell start_helper_shell(std::vector<std::string> argv) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  HelperShell helper;
  const int spawned = posix_spawn(&helper.shell, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Its first line is the engine's process id, once the engine is ready.
  std::string line;
  // The parent closed its write end above, so reading stops at a newline or once the last writer
  // is gone. Without that close, a shell that dies silently would block this loop forever.
  char c;
  while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (spawned != 0) return {};
  if (!line.empty()) helper.engine = static_cast<pid_t>(std::stol(line));
  return helper;
}

bool process_alive(pid_t pid) {
  // A zombie still has a /proc entry, so state Z is counted as dead.
  const std::string fields = stat_fields(std::to_string(pid));
  return !fields.empty() && fields[0] != 'Z';
}

std::vector<pid_t> child_processes(pid_t parent) {
  // Zombies are included here, unlike in group_members, so a child that exited but was not reaped
  // still shows up.
  return processes_where([&](char, long ppid, long) { return ppid == parent; });
}

std::vector<pid_t> group_members(pid_t group) {
  return processes_where([&](char state, long, long pgrp) { return pgrp == group && state != 'Z'; });
}

void RecordingWindow::destroy() {
  {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
  }
  changed_.notify_all();
}

bool RecordingWindow::wait_destroyed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a destroy() that came first is not missed.
  return changed_.wait_for(lock, limit, [&] { return destroyed_; });
}

bool RecordingWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

}  // namespace mirval::test
