// The cost of sitting idle: the program's booted page left untouched for a minute, against a bare
// WebKitGTK window showing a static copy of it and painting alike, in one run: CPU of the whole
// tree (the shell, its web processes and the engine, and the X server meanwhile), the shell's
// wake-ups and the threads it starts.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bare_window.hpp"
#include "booted_runs.hpp"

namespace {

using namespace mirval::bench;

struct Idle {
  double whole_cpu_ms_per_s = 0;    // the process, everything below it and the X server
  double engine_cpu_ms_per_s = 0;   // of which the engine's keeper and everything below it
  double x_cpu_ms_per_s = 0;        // of which the X server
  double wakeups_per_s = 0;         // context switches of the shell process, all its threads
  double threads_per_s = 0;         // threads and processes the shell started
  bool counted_by_perf = false;
};

// The shell's own child that keeps the engine's job: a fork of the shell, with its name.
bool in_engine_side(pid_t pid, pid_t shell, const std::map<pid_t, pid_t>& parent) {
  for (pid_t p = pid; p > 0 && p != shell;) {
    const auto up = parent.find(p);
    if (up == parent.end()) return false;
    if (up->second == shell) return command_name(p) == command_name(shell);
    p = up->second;
  }
  return false;
}

std::map<pid_t, pid_t> parents_below(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const pid_t p : descendants_of(root)) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/stat").c_str(), "r");
    if (!f) continue;
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    const std::string text(buffer, n);
    const auto end = text.rfind(')');
    int up = 0;
    if (end != std::string::npos && std::sscanf(text.c_str() + end + 1, " %*c %d", &up) == 1) parent[p] = up;
  }
  return parent;
}

// CPU so far of the program's side and of the engine's side.
std::pair<double, double> cpu_split(pid_t shell) {
  const auto parent = parents_below(shell);
  double program = cpu_ms(shell), engine = 0;
  for (const auto& [p, up] : parent) (in_engine_side(p, shell, parent) ? engine : program) += cpu_ms(p);
  return {program, engine};
}

// perf counting the shell's context switches and new tasks for `seconds`; empty without perf.
std::optional<std::pair<double, double>> perf_counts(pid_t pid, int seconds) {
  const std::string command = "perf stat -x, -e context-switches,task:task_newtask -p " + std::to_string(pid) +
                              " -- sleep " + std::to_string(seconds) + " 2>&1 >/dev/null";
  std::FILE* out = popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  double switches = -1, tasks = -1;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    // "value,unit,event,..."; a count that could not be taken reads "<not counted>".
    std::vector<std::string> fields;
    for (const char* c = line; *c && *c != '\n'; ++c) {
      if (fields.empty() || *c == ',') fields.emplace_back();
      if (*c != ',') fields.back() += *c;
    }
    if (fields.size() < 3) continue;
    const double value = fields[0].find_first_not_of("0123456789.") == std::string::npos && !fields[0].empty()
                             ? std::stod(fields[0])
                             : (fields[0] == "<not counted>" ? 0 : -1);
    if (fields[2] == "context-switches") switches = value;
    if (fields[2] == "task:task_newtask") tasks = value;
  }
  if (pclose(out) != 0 || switches < 0 || tasks < 0) return std::nullopt;
  return std::make_pair(switches, tasks);
}

Idle measure_idle(pid_t shell, int seconds) {
  Idle idle;
  const pid_t x_server = x_server_pid();
  const double x_before = x_server ? cpu_ms(x_server) : 0;
  const auto cpu_before = cpu_split(shell);
  const long switches_before = context_switches(shell);
  const auto start = Clock::now();
  const auto counted = perf_counts(shell, seconds);
  if (!counted) std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  const auto cpu_after = cpu_split(shell);
  idle.x_cpu_ms_per_s = ((x_server ? cpu_ms(x_server) : 0) - x_before) / s;
  idle.engine_cpu_ms_per_s = (cpu_after.second - cpu_before.second) / s;
  idle.whole_cpu_ms_per_s =
      (cpu_after.first - cpu_before.first) / s + idle.engine_cpu_ms_per_s + idle.x_cpu_ms_per_s;
  if (counted) {
    idle.counted_by_perf = true;
    idle.wakeups_per_s = counted->first / s;
    idle.threads_per_s = counted->second / s;
  } else {
    // Live threads only: the one that ended in between is missing from it.
    idle.wakeups_per_s = static_cast<double>(context_switches(shell) - switches_before) / s;
  }
  return idle;
}

void print(const char* kind, const Idle& i) {
  std::printf(
      "%s: whole tree %.1f ms CPU/s (of which the engine %.1f, the X server %.1f), %.1f wake-ups/s, %.2f threads "
      "started/s%s\n",
      kind, i.whole_cpu_ms_per_s, i.engine_cpu_ms_per_s, i.x_cpu_ms_per_s, i.wakeups_per_s, i.threads_per_s,
              i.counted_by_perf ? "" : " (no perf: live threads' switches only)");
}

}  // namespace

int main(int argc, char** argv) {
  // "static FILE [cpu]": the bare window.
  if (const auto code = run_bare_arm(argc, argv)) return *code;
  const int seconds = argc == 2 ? std::max(5, std::atoi(argv[1])) : 60;
  ScreenWatch x;
  if (!x.open()) {
    std::printf("no X display\n");
    return 1;
  }
  keep_observer_apart();
  const BareArms arms(x, argv[0]);
  if (!arms.ok()) {
    std::printf("no copy of the program's settled page\n");
    return 1;
  }
  // Every window gets the keyboard focus, as a person's window would.
  Idle bare, by_default, program;
  const auto measure = [seconds](Idle& into) { return [&into, seconds](pid_t pid) { into = measure_idle(pid, seconds); }; };
  const auto bare_run = run_bare_until_painted(x, arms.alike(), true, measure(bare));
  const auto default_run =
      arms.by_default() ? run_bare_until_painted(x, *arms.by_default(), true, measure(by_default)) : bare_run;
  const auto program_run = run_program_until_booted(x, std::string(MIRVAL_APP_DIR) + "/mirval", true, measure(program));
  if (!bare_run || !default_run || !program_run) {
    std::printf("a window never settled\n");
    return 1;
  }
  std::printf("idle for %d s after the page settled\n", seconds);
  print("bare window showing the copy, painting as the program does here", bare);
  if (arms.by_default()) print("the same, painting as WebKitGTK does by default", by_default);
  print("program, booted page", program);
  const double cpu = program.whole_cpu_ms_per_s / bare.whole_cpu_ms_per_s;
  const double wakeups = program.wakeups_per_s / bare.wakeups_per_s;
  std::printf("ratio program/bare: CPU %.2f, wake-ups %.2f\n", cpu, wakeups);
  std::printf("summary idle_cpu_ratio %.3f\n", cpu);
  std::printf("summary idle_wakeups_ratio %.3f\n", wakeups);
  if (arms.by_default()) {
    const double cpu_default = program.whole_cpu_ms_per_s / by_default.whole_cpu_ms_per_s;
    const double wakeups_default = program.wakeups_per_s / by_default.wakeups_per_s;
    std::printf("ratio program/bare painting by default: CPU %.2f, wake-ups %.2f\n", cpu_default, wakeups_default);
    std::printf("summary idle_cpu_ratio_default %.3f\n", cpu_default);
    std::printf("summary idle_wakeups_ratio_default %.3f\n", wakeups_default);
  }
  std::printf("summary idle_threads_per_s %.3f\n", program.threads_per_s);
  return 0;
}
