#include "booted_runs.hpp"

namespace mirval::bench {
namespace {

using namespace std::chrono_literals;

// Held this long, the picture is the one the start ends on; the page's status poll redraws
// nothing that it shows.
constexpr auto kStill = 1500ms;
constexpr auto kLimit = 40s;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::optional<BootedRun> watch(ScreenWatch& x, pid_t pid, Clock::time_point start, const std::string& title, bool focus,
                               const std::function<bool()>& settled, const std::function<void(pid_t)>& then) {
  if (pid <= 0) return std::nullopt;
  const auto frames = watch_until_still(x, title, kStill, start + kLimit, focus, settled);
  const auto first = first_content_paint(frames);
  const auto last = first_final_paint(frames);
  std::optional<BootedRun> run;
  if (first && last && Clock::now() < start + kLimit)
    run = BootedRun{ms_between(start, *first), ms_between(start, *last), std::nullopt};
  if (run && then) then(pid);
  stop_process(pid);
  return run;
}

}  // namespace

std::optional<BootedRun> run_program_until_booted(ScreenWatch& x, const std::string& program, bool focus,
                                                  const std::function<void(pid_t)>& then) {
  FreshHome home;
  const auto wall_start = std::chrono::system_clock::now();
  const auto start = Clock::now();
  const pid_t pid = start_process({program}, home.environment());
  const auto ready = [&] { return log_line_time(home.app_log(), "INFO Application server ready"); };
  auto run = watch(
      x, pid, start, "MIRVAL", focus, [&] { return ready().has_value(); }, then);
  if (run)
    if (const auto at = ready())
      run->engine_ready = std::chrono::duration<double, std::milli>(*at - wall_start).count();
  return run;
}

std::optional<BootedRun> run_bare_until_painted(ScreenWatch& x, const std::vector<std::string>& argv, bool focus,
                                                const std::function<void(pid_t)>& then) {
  FreshHome home;  // the same kind of home, so both start with empty caches
  const auto start = Clock::now();
  const pid_t pid = start_process(argv, home.environment());
  return watch(
      x, pid, start, kBareTitle, focus, [] { return true; }, then);
}

}  // namespace mirval::bench
