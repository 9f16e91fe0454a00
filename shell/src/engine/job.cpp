#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "engine/job.hpp"
#include "engine/job_keeper.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

struct ProcStat {
  char state = '?';
  pid_t parent = 0;
};

// "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last ')'.
std::optional<ProcStat> read_proc_stat(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat stat;
  long parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld", &stat.state, &parent) != 2) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  return stat;
}

// Every process in /proc and its stat; fails only when /proc cannot be read at all.
Result<std::unordered_map<pid_t, ProcStat>> read_processes() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return fail(ec.message());
  std::unordered_map<pid_t, ProcStat> processes;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (const auto stat = read_proc_stat(entry.path() / "stat")) processes.emplace(std::stoi(name), *stat);
  }
  return processes;
}

// Lets one keeper go; when it had died on its own, its program's group is killed from here while
// that is still the program's, the most the shell can still do for a tree whose keeper is gone.
void release(std::unique_ptr<JobKeeper>& keeper) {
  if (!keeper->close()) keeper->kill_program_group();
  keeper.reset();
}

}  // namespace

EngineJob::~EngineJob() {
  std::lock_guard lock(mutex_);
  for (auto& keeper : keepers_) release(keeper);
}

Result<SpawnedProcess, JobSpawnError> EngineJob::spawn(const fs::path& program, const std::vector<std::string>& args) {
  {
    std::lock_guard lock(mutex_);
    // A keeper whose tree has ended has nothing left to hold.
    for (auto& keeper : keepers_)
      if (keeper->ended()) release(keeper);
    std::erase(keepers_, nullptr);
    if (keepers_.size() >= kMaxJobTrees)
      return Failure<JobSpawnError>{{{"the job holds as many process trees as it can"}, true}};
  }
  auto kept = spawn_kept_process(program, args);
  if (!kept.ok()) return kept.failure();
  std::lock_guard lock(mutex_);
  keepers_.push_back(std::move(kept.value().keeper));
  return std::move(kept.value().process);
}

Result<std::size_t> EngineJob::active_processes() const {
  auto processes = read_processes();
  if (!processes.ok()) return fail(processes.error());
  std::vector<pid_t> roots;
  {
    std::lock_guard lock(mutex_);
    for (const auto& keeper : keepers_) roots.push_back(keeper->pid());
  }
  const auto is_root = [&](pid_t pid) { return std::find(roots.begin(), roots.end(), pid) != roots.end(); };
  std::size_t count = 0;
  for (const auto& [pid, stat] : processes.value()) {
    if (stat.state == 'Z' || stat.state == 'X' || is_root(pid)) continue;  // dead already, or a keeper
    // Up the parents to a keeper; the bound only guards against a table read while ids moved.
    pid_t parent = stat.parent;
    for (int depth = 0; parent > 1 && depth < 4096 && !is_root(parent); ++depth) {
      const auto above = processes.value().find(parent);
      parent = above == processes.value().end() ? 0 : above->second.parent;
    }
    if (parent > 1 && is_root(parent)) ++count;
  }
  return count;
}

void EngineJob::terminate() {
  std::lock_guard lock(mutex_);
  for (const auto& keeper : keepers_) keeper->stop_tree();
}

std::shared_ptr<EngineJob> create_engine_job() {
  // Without /proc the job could never be seen empty, nor its trees found.
  std::error_code ec;
  if (!fs::exists("/proc/self/stat", ec)) return nullptr;
  return std::make_shared<EngineJob>();
}

}  // namespace mirval
