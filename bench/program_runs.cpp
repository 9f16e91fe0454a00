/*
 * Launches a program in a throwaway home, on chosen cores, and reads its cost from /proc.
 * FreshHome creates the folders and supplies the environment that start_process hands to the
 * child; the pid that comes back feeds the readers and finally stop_process, which belongs before
 * the home is removed. The readers keep nothing between calls: they parse /proc anew and give zero
 * or an empty result for a process that is gone. Core lists come from environment variables, read
 * at the time of use.
 */
#include "program_runs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace mirval::bench {
namespace {

namespace fs = std::filesystem;

// Folder creation, the filter on inherited entries and the added entries all walk this list. A new
// name must be HOME or carry a four-character prefix, which folder_for cuts off.
const char* const kHomeVars[] = {"HOME",           "XDG_DATA_HOME",  "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
constexpr const char* kIdentifier = "com.mirval.desktop";

fs::path folder_for(const fs::path& root, const std::string& var) {
  if (var == "HOME") return root / "home";
  std::string name = var.substr(4);  // "DATA_HOME" and so on
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return root / name;
}

std::string read_text(const fs::path& file) {
  // Reads until the stream ends instead of asking for a size, since /proc files report a size of
  // zero. A file that cannot be opened gives an empty string.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "6-7" or "5,6" as a set of cores; empty when unset or unreadable.
std::optional<cpu_set_t> cores_from(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* c = text; *c;) {
    char* end = nullptr;
    const long first = std::strtol(c, &end, 10);
    long last = first;
    if (end == c) return std::nullopt;
    if (*end == '-') {
      c = end + 1;
      last = std::strtol(c, &end, 10);
      if (end == c) return std::nullopt;
    }
    // For "5-7,9" the first pass sets 5, 6 and 7 and the second sets 9. A reversed range such as
    // "7-6" adds nothing, and cores from CPU_SETSIZE up are dropped.
    for (long core = first; core <= last && core < CPU_SETSIZE; ++core) CPU_SET(static_cast<int>(core), &set);
    c = *end == ',' ? end + 1 : end;
    if (*end && *end != ',') return std::nullopt;
  }
  return set;
}


}  // namespace

FreshHome::FreshHome() {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string; it then
  // holds the path of the new folder.
  std::string pattern = (fs::temp_directory_path() / "mirval-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::exit(1);
  root_ = pattern;
  for (const char* var : kHomeVars) fs::create_directories(folder_for(root_, var));
  fs::permissions(folder_for(root_, "XDG_RUNTIME_DIR"), fs::perms::owner_all);
  const fs::path local = folder_for(root_, "XDG_STATE_HOME") / kIdentifier;
  fs::create_directories(local);
  std::ofstream(local / "app-settings.json") << R"({"check_for_updates_automatically": false})"
                                             << "\n";
}

FreshHome::~FreshHome() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::string> FreshHome::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" is part of the match, so that HOME does not also drop a variable such as HOMEPAGE.
    for (const char* var : kHomeVars) replaced |= entry.rfind(std::string(var) + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const char* var : kHomeVars) env.push_back(std::string(var) + "=" + folder_for(root_, var).string());
  return env;
}

fs::path FreshHome::app_log() const { return folder_for(root_, "XDG_STATE_HOME") / kIdentifier / "app.log"; }

void keep_observer_apart() {
  const auto observer = cores_from("MIRVAL_BENCH_OBSERVER_CPUS");
  if (!observer) return;
  // Pid 0 is the calling thread. Threads and processes it creates afterwards inherit these cores;
  // threads already running keep theirs.
  sched_setaffinity(0, sizeof *observer, &*observer);
  if (const pid_t x = x_server_pid()) sched_setaffinity(x, sizeof *observer, &*observer);
}

pid_t x_server_pid() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return 0;
  const std::string name(display, std::strcspn(display, "."));  // ":99" of ":99.0"
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t p = std::atoi(entry->d_name);
      if (p <= 0) continue;
      const std::string comm = command_name(p);
      if (comm != "Xvfb" && comm != "Xorg" && comm != "X") continue;
      std::istringstream arguments(read_text("/proc/" + std::string(entry->d_name) + "/cmdline"));
      // Arguments in cmdline end with a zero byte. Comparing whole ones keeps ":9" from matching a
      // server on ":99".
      for (std::string argument; std::getline(arguments, argument, '\0');) {
        if (argument != name) continue;
        closedir(proc);
        return p;
      }
    }
    closedir(proc);
  }
  return 0;
}

pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With no group id set, the child leads a group numbered like its own pid, which is what lets
  // stop_process signal the group as -pid.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  // The child inherits this thread's cores: the measured ones for the moment of the start.
  const auto measured = cores_from("MIRVAL_BENCH_CPUS");
  cpu_set_t own;
  // True only once the old mask is saved and the new one applied, so the restore below never uses
  // an unfilled mask.
  const bool moved = measured && sched_getaffinity(0, sizeof own, &own) == 0 &&
                     sched_setaffinity(0, sizeof *measured, &*measured) == 0;
  if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = 0;
  if (moved) sched_setaffinity(0, sizeof own, &own);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  // Collected before the kill: once a parent is dead its children are handed to another process
  // and the links that lead to them are lost.
  const std::vector<pid_t> below = descendants_of(pid);
  kill(-pid, SIGKILL);
  for (const pid_t p : below) kill(p, SIGKILL);  // the web processes and the engine have groups of their own
  waitpid(pid, nullptr, 0);
}

std::optional<std::chrono::system_clock::time_point> log_line_time(const fs::path& log, const std::string& message) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(message) == std::string::npos) continue;
    std::tm tm{};
    int ms = 0;
    // The line must open with the timestamp. A first match that does not parse ends the search,
    // without trying later ones.
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
      return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  }
  return std::nullopt;
}

std::vector<pid_t> descendants_of(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t p = std::atoi(entry->d_name);
      if (p <= 0) continue;
      const std::string text = read_text("/proc/" + std::string(entry->d_name) + "/stat");
      const auto end = text.rfind(')');  // the name may hold spaces and parentheses
      char state = 0;
      int parent = 0;
      if (end != std::string::npos && std::sscanf(text.c_str() + end + 1, " %c %d", &state, &parent) == 2)
        children.emplace(parent, p);
    }
    closedir(proc);
  }
  std::vector<pid_t> found{pid};
  // Breadth first over a list that grows while it is walked, hence the index: if 10 has children
  // 11 and 12, and 11 has 13, the list becomes 10, 11, 12, 13.
  for (std::size_t i = 0; i < found.size(); ++i)
    for (auto [it, end] = children.equal_range(found[i]); it != end; ++it) found.push_back(it->second);
  found.erase(found.begin());
  return found;
}

std::string command_name(pid_t pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

double cpu_ms(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  unsigned long long utime = 0, stime = 0;
  // After the name: state, then fields 4 to 13, then utime (14) and stime (15).
  if (std::sscanf(text.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2)
    return 0;
  // Both counters are in clock ticks: at 100 ticks a second, 12 user and 3 system ticks make 150
  // ms.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

long context_switches(pid_t pid) {
  // The counters belong to threads and go with them, so a later total can be lower than an earlier
  // one.
  long total = 0;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

}  // namespace mirval::bench
