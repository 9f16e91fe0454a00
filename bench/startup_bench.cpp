// Start-up cost of the shell's window against a bare WebKitGTK window on the same page, how fast
// events reach the shell's page through the bridge, and the whole program from exec to its booted
// page as the screen shows it, against a bare window painting the page without its scripts.
#include <dirent.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bare_window.hpp"
#include "booted_runs.hpp"
#include "desktop/app_window.hpp"
#include "package/app_context.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Every process below this one (the web and network processes, and the sandbox's own around
// them), from the parent links in /proc.
std::vector<pid_t> descendants() {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto end = text.rfind(')');  // the name may hold spaces and parentheses
      if (end == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(text.c_str() + end + 1, " %c %d", &state, &parent) == 2) children.emplace(parent, pid);
    }
    closedir(proc);
  }
  std::vector<pid_t> found{getpid()};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (auto [it, end] = children.equal_range(found[i]); it != end; ++it) found.push_back(it->second);
  found.erase(found.begin());
  return found;
}

long pss_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

// The whole program's memory: the proportional set size of this process and all below it.
long program_pss_kb() {
  long total = pss_kb(getpid());
  for (const pid_t pid : descendants()) total += pss_kb(pid);
  return total;
}

void report_and_quit() {
  std::printf("ready %ld\n", resident_kb());
  std::fflush(stdout);
  // After the line that stops the clock, so that reading /proc is not counted as start-up.
  std::printf("pss %ld\n", program_pss_kb());
  std::fflush(stdout);
  gtk_main_quit();
}

int run_shell_window() {
  const mirval::AppContext context = mirval::generated_context();
  mirval::AppWindow window(
      context,
      [](mirval::BridgeCall call) {
        call.bridge->reject(call.id, "benchmark");
        static bool first = true;
        if (std::exchange(first, false)) report_and_quit();
        return true;
      },
      {}, mirval::open_with_system_handler, mirval::web_painting_for(mirval::collect_system_facts()));
  window.show();
  gtk_main();
  return 0;
}

int run_bare_window() {
  return mirval::bench::run_bare_page_window("", *mirval::generated_context().assets.get("/index.html"),
                                             report_and_quit);
}

constexpr int kPageEvents = 20000;

// Once the page has booted (its first call), a worker emits conversation-sized events as fast as
// it can; a listener in the page counts them and calls back at the last one.
int run_events_window() {
  const mirval::AppContext context = mirval::generated_context();
  static mirval::AppWindow* window = nullptr;
  static Clock::time_point start;
  static std::thread sender;
  mirval::AppWindow shell(
      context,
      [](mirval::BridgeCall call) {
        if (call.command == "bench_events_done") {
          const double s = std::chrono::duration<double>(Clock::now() - start).count();
          std::printf("events %.0f\n", kPageEvents / s);
          std::fflush(stdout);
          call.bridge->resolve(call.id, "null");
          gtk_main_quit();
          return true;
        }
        call.bridge->reject(call.id, "benchmark");
        static bool first = true;
        if (!std::exchange(first, false)) return true;
        const std::string listener =
            "let n = 0; window.__MIRVAL__.listen('bench://event', () => { if (++n === " + std::to_string(kPageEvents) +
            ") window.__MIRVAL__.invoke('bench_events_done'); });";
        webkit_web_view_evaluate_javascript(
            window->web_view(), listener.c_str(), static_cast<gssize>(listener.size()), nullptr, nullptr, nullptr,
            [](GObject*, GAsyncResult*, gpointer) {
              start = Clock::now();
              sender = std::thread([bridge = window->bridge()] {
                for (int i = 0; i < kPageEvents; ++i) bridge->emit("bench://event", R"({"t":"token","text":"word "})");
              });
            },
            nullptr);
        return true;
      },
      {}, mirval::open_with_system_handler, mirval::web_painting_for(mirval::collect_system_facts()));
  window = &shell;
  shell.show();
  // A page that never counts them all reports no rate rather than hanging the run.
  g_timeout_add_seconds(
      120,
      [](gpointer) -> gboolean {
        std::printf("events 0\n");
        std::fflush(stdout);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  if (sender.joinable()) sender.join();
  return 0;
}

double events_per_second(const char* self) {
  std::string command = std::string("'") + self + "' events";
  FILE* child = popen(command.c_str(), "r");
  if (!child) std::exit(1);
  double rate = 0;
  if (std::fscanf(child, "events %lf", &rate) != 1) rate = 0;
  pclose(child);
  return rate;
}

struct Sample {
  double ms;
  long rss_kb;
  long pss_kb;
};

Sample measure(const char* self, const char* kind) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(kind), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) std::exit(1);
  close(out[1]);
  std::string line, pss;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  while (read(out[0], &c, 1) == 1 && c != '\n') pss += c;
  close(out[0]);
  waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  return {ms, line.rfind("ready ", 0) == 0 ? std::stol(line.substr(6)) : 0,
          pss.rfind("pss ", 0) == 0 ? std::stol(pss.substr(4)) : 0};
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double median_or_zero(const std::vector<double>& values) { return values.empty() ? 0 : median(values); }

// The whole program from exec to the first frame of its booted page, against a bare window from
// exec to its paint of a static copy of the same page, painting as the program does here,
// alternating; the UI process's resident memory at that picture; and how long after the boot
// screen's paint the booted page came when the engine was ready first. Where the program paints
// otherwise than WebKitGTK does by default, a bare window painting by default runs in each round
// too.
void booted_page(const char* self, int runs) {
  mirval::bench::ScreenWatch x;
  if (!x.open()) {
    std::printf("booted page: no X display\n");
    return;
  }
  mirval::bench::keep_observer_apart();
  const mirval::bench::BareArms arms(x, self);
  if (!arms.ok()) {
    std::printf("booted page: no copy of the program's settled page\n");
    return;
  }
  const std::string program = std::string(MIRVAL_APP_DIR) + "/mirval";
  const auto by_default = arms.by_default();
  std::vector<double> program_ms, bare_ms, default_ms, boot_screen_ms, ready_ms, after_ready_ms, program_rss,
      bare_rss, unlike;
  int ready_first = 0, booted_at_first_paint = 0;
  const auto rss_into = [](std::vector<double>& into) {
    return [&into](pid_t pid) { into.push_back(static_cast<double>(mirval::bench::resident_kb(pid))); };
  };
  mirval::bench::run_bare_until_painted(x, arms.alike(), false);  // warm the caches once
  for (int i = 0; i < runs; ++i) {
    const auto bare = mirval::bench::run_bare_until_painted(x, arms.alike(), false, rss_into(bare_rss));
    const auto bare_default =
        by_default ? mirval::bench::run_bare_until_painted(x, *by_default, false) : bare;
    const auto shell = mirval::bench::run_program_until_booted(x, program, false, rss_into(program_rss));
    if (!bare || !bare_default || !shell || !shell->engine_ready) {
      std::printf("booted page run %d: no picture\n", i + 1);
      continue;
    }
    bare_ms.push_back(bare->final_paint);
    default_ms.push_back(bare_default->final_paint);
    program_ms.push_back(shell->final_paint);
    boot_screen_ms.push_back(shell->first_paint);
    ready_ms.push_back(*shell->engine_ready);
    unlike.push_back(static_cast<double>(mirval::bench::differing_pixels(shell->picture, bare->picture)));
    std::printf(
        "booted page run %d: bare %.0f ms (painting by default %.0f); program: boot screen %.0f, engine ready %.0f, "
        "booted %.0f ms; the two pictures differ in %.0f of %zu sampled pixels\n",
        i + 1, bare->final_paint, bare_default->final_paint, shell->first_paint, *shell->engine_ready,
        shell->final_paint, unlike.back(), shell->picture.size());
    // The page can boot only once it is on the screen and the engine is ready: from the later of
    // the two, everything until the booted frame is the page's, the shell's and the web view's.
    // A page that booted before its first frame reached the screen shows no boot screen at all.
    if (*shell->engine_ready <= shell->first_paint) {
      ++ready_first;
      after_ready_ms.push_back(shell->final_paint - shell->first_paint);
      booted_at_first_paint += shell->final_paint == shell->first_paint;
    }
  }
  if (program_ms.empty()) return;
  const double p = median(program_ms), b = median(bare_ms), d = median(default_ms);
  std::vector<double> round_ratios;
  for (std::size_t i = 0; i < program_ms.size(); ++i) round_ratios.push_back(program_ms[i] / bare_ms[i]);
  const double rss = median_or_zero(program_rss) / median_or_zero(bare_rss);
  std::printf(
      "booted page, medians of %zu: program %.0f ms (boot screen %.0f, engine ready %.0f), bare window painting "
      "alike %.0f ms, ratio %.2f (min %.2f, max %.2f over the rounds)\n",
      program_ms.size(), p, median(boot_screen_ms), median(ready_ms), b, p / b,
      *std::min_element(round_ratios.begin(), round_ratios.end()),
      *std::max_element(round_ratios.begin(), round_ratios.end()));
  std::printf("UI process resident memory at the settled picture: program %.0f KiB, bare %.0f KiB, ratio %.2f\n",
              median_or_zero(program_rss), median_or_zero(bare_rss), rss);
  std::printf("settled pictures, program / bare copy: %.0f differing sampled pixels (median)\n", median(unlike));
  std::printf("summary booted_page_ratio %.3f\n", p / b);
  std::printf("summary ui_rss_ratio %.3f\n", rss);
  if (by_default) {
    std::printf("bare window painting as WebKitGTK does by default: %.0f ms, ratio %.2f\n", d, p / d);
    std::printf("summary booted_page_ratio_default %.3f\n", p / d);
  }
  if (!after_ready_ms.empty()) {
    std::printf(
        "booted paint after the boot screen, engine ready first (%d runs, %d of them booted with the first "
        "frame): %.0f ms\n",
        ready_first, booted_at_first_paint, median(after_ready_ms));
    std::printf("summary booted_after_ready_ms %.0f\n", median(after_ready_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "static FILE [cpu]": the bare window of the booted page arm.
  if (const auto code = mirval::bench::run_bare_arm(argc, argv)) return *code;
  if (argc == 2 && (std::strcmp(argv[1], "shell") == 0 || std::strcmp(argv[1], "bare") == 0 ||
                    std::strcmp(argv[1], "events") == 0)) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    if (std::strcmp(argv[1], "events") == 0) return run_events_window();
    return std::strcmp(argv[1], "shell") == 0 ? run_shell_window() : run_bare_window();
  }
  // "booted [runs]": the whole-program arm alone.
  if (argc >= 2 && std::strcmp(argv[1], "booted") == 0) {
    booted_page(argv[0], argc == 3 ? std::max(1, std::atoi(argv[2])) : 7);
    return 0;
  }
  const int runs = argc == 2 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<double> shell_ms, bare_ms;
  std::vector<long> shell_rss, bare_rss, shell_pss, bare_pss;
  std::vector<double> events;
  measure(argv[0], "bare");  // warm the caches once, for both
  for (int i = 0; i < runs; ++i) {
    const Sample bare = measure(argv[0], "bare");
    const Sample shell = measure(argv[0], "shell");
    bare_ms.push_back(bare.ms);
    bare_rss.push_back(bare.rss_kb);
    shell_ms.push_back(shell.ms);
    shell_rss.push_back(shell.rss_kb);
    bare_pss.push_back(bare.pss_kb);
    shell_pss.push_back(shell.pss_kb);
    events.push_back(events_per_second(argv[0]));
  }
  const double s_ms = median(shell_ms), b_ms = median(bare_ms);
  const long s_rss = median(shell_rss), b_rss = median(bare_rss);
  const long s_pss = median(shell_pss), b_pss = median(bare_pss);
  std::printf("runs: %d each, medians\n", runs);
  std::printf("shell: %.1f ms to first script, RSS %ld KiB\n", s_ms, s_rss);
  std::printf("bare:  %.1f ms to first script, RSS %ld KiB\n", b_ms, b_rss);
  std::printf("ratio shell/bare: time %.2f, RSS %.2f\n", s_ms / b_ms,
              static_cast<double>(s_rss) / static_cast<double>(b_rss));
  std::printf("whole program PSS (with the web and network processes): shell %ld KiB, bare %ld KiB, ratio %.2f\n",
              s_pss, b_pss, static_cast<double>(s_pss) / static_cast<double>(b_pss));
  std::printf("page events: %.0f per second into the shell's page (%d events a run)\n", median(events), kPageEvents);
  // One line each for bench/summary.
  std::printf("summary startup_time_ratio %.3f\n", s_ms / b_ms);
  std::printf("summary shell_rss_ratio %.3f\n", static_cast<double>(s_rss) / static_cast<double>(b_rss));
  std::printf("summary program_pss_ratio %.3f\n", static_cast<double>(s_pss) / static_cast<double>(b_pss));
  std::printf("summary page_events_per_s %.0f\n", median(events));
  booted_page(argv[0], runs);
  return 0;
}
