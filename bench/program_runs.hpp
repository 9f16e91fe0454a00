#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirval::bench {

// A fresh home for one run of the real program: XDG folders of its own and the automatic update
// check turned off in its settings, so that nothing leaves loopback. Removed at the end.
class FreshHome {
 public:
  FreshHome();
  ~FreshHome();
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;

  // This process's environment with the home's folders in place of the caller's.
  std::vector<std::string> environment() const;
  std::filesystem::path app_log() const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Where the measured processes run and where the observer does, as lists of cores
// ("6-7", "5,6") in MIRVAL_BENCH_CPUS and MIRVAL_BENCH_OBSERVER_CPUS; unset, anywhere. This
// process and the X server then run on the observer's cores, everything it starts on the others.
void keep_observer_apart();

// The X server of this process's display (a local server only); 0 when it is not found.
pid_t x_server_pid();

// Starts argv with this environment (the standard streams go to /dev/null, the child gets a
// process group of its own, on the measured cores); 0 when it could not start.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env);
// Ends the process group and reaps the leader.
void stop_process(pid_t pid);

// When the application log's first line with `message` was written; empty when there is none.
std::optional<std::chrono::system_clock::time_point> log_line_time(const std::filesystem::path& log,
                                                                   const std::string& message);

// Every process below `pid`, from the parent links in /proc.
std::vector<pid_t> descendants_of(pid_t pid);
// The command name of a process (/proc/PID/comm).
std::string command_name(pid_t pid);
// User and system CPU of a process so far, its ended threads included, in milliseconds.
double cpu_ms(pid_t pid);
// Voluntary and involuntary context switches of every live thread of a process.
long context_switches(pid_t pid);
// Resident memory of a process now (VmRSS), in KiB.
long resident_kb(pid_t pid);

}  // namespace mirval::bench
