#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "engine/job_keeper.hpp"
#include "engine/process.hpp"
#include "engine/process_leader.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

struct ProcStat {
  char state = '?';
  pid_t group = 0;
};

// "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses, so read after the last ')'.
std::optional<ProcStat> read_proc_stat(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat stat;
  long ppid = 0, group = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &stat.state, &ppid, &group) != 3) return std::nullopt;
  stat.group = static_cast<pid_t>(group);
  return stat;
}

}  // namespace

EngineJob::EngineJob(std::unique_ptr<JobKeeper> keeper) : keeper_(std::move(keeper)) {}

// The leaders are let go only after this body, once the keeper's kills are done.
EngineJob::~EngineJob() {
  if (!keeper_->close()) terminate();  // the keeper had died: the shell kills the groups itself
}

Status EngineJob::assign(const ChildProcess& child) {
  const pid_t pid = child.pid();
  const pid_t group = ::getpgid(pid);
  if (group < 0) return fail(std::strerror(errno));
  if (group != pid) return fail("the process does not lead its own group");
  std::lock_guard lock(mutex_);
  if (leaders_.size() >= kMaxJobGroups) return fail("the job holds as many process groups as it can");
  if (auto kept = keeper_->remember(group); !kept.ok()) return kept;
  leaders_.push_back(child.leader());
  return success();
}

Result<std::size_t> EngineJob::active_processes() const {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return fail(ec.message());
  std::size_t count = 0;
  std::lock_guard lock(mutex_);
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto stat = read_proc_stat(entry.path() / "stat");
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;  // gone meanwhile, or already dead
    const bool ours = std::any_of(leaders_.begin(), leaders_.end(),
                                  [&](const std::shared_ptr<ProcessLeader>& l) { return l->pid() == stat->group; });
    if (ours) ++count;
  }
  return count;
}

void EngineJob::terminate() {
  std::lock_guard lock(mutex_);
  for (const auto& leader : leaders_) ::killpg(leader->pid(), SIGKILL);
}

std::shared_ptr<EngineJob> create_engine_job() {
  // Without /proc the job could never be seen empty.
  std::error_code ec;
  if (!fs::exists("/proc/self/stat", ec)) return nullptr;
  auto keeper = start_job_keeper();
  if (!keeper.ok()) return nullptr;
  return std::make_shared<EngineJob>(std::move(keeper).value());
}

}  // namespace mirval
