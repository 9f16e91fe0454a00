#include "booted_runs.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "bare_window.hpp"
#include "support/page_probe_client.hpp"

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
    run = BootedRun{ms_between(start, *first), ms_between(start, *last), std::nullopt, frames.back().pixels};
  if (run && then) then(pid);
  stop_process(pid);
  return run;
}

// The program started as `argv` in `home`, watched until it has booted.
std::optional<BootedRun> run_in_home(ScreenWatch& x, const FreshHome& home, const std::vector<std::string>& argv,
                                     bool focus, const std::function<void(pid_t)>& then) {
  const auto wall_start = std::chrono::system_clock::now();
  const auto start = Clock::now();
  const pid_t pid = start_process(argv, home.environment());
  const auto ready = [&] { return log_line_time(home.app_log(), "INFO Application server ready"); };
  auto run = watch(
      x, pid, start, "MIRVAL", focus, [&] { return ready().has_value(); }, then);
  if (run)
    if (const auto at = ready())
      run->engine_ready = std::chrono::duration<double, std::milli>(*at - wall_start).count();
  return run;
}

// Run in the page: its document as it stands, without scripts, the focused control marked to
// take the focus when the copy loads.
constexpr const char* kCopyPage = R"(
const active = document.activeElement;
const id = active && active !== document.body ? active.id : '';
const copy = document.documentElement.cloneNode(true);
copy.querySelectorAll('script').forEach(e => e.remove());
copy.querySelectorAll('[autofocus]').forEach(e => e.removeAttribute('autofocus'));
if (id) copy.querySelector('#' + CSS.escape(id)).setAttribute('autofocus', '');
return '<!doctype html>\n' + copy.outerHTML;
)";

}  // namespace

std::optional<BootedRun> run_program_until_booted(ScreenWatch& x, const std::string& program, bool focus,
                                                  const std::function<void(pid_t)>& then) {
  FreshHome home;
  return run_in_home(x, home, {program}, focus, then);
}

BareArms::BareArms(ScreenWatch& x, const std::string& self) : self_(self) {
  FreshHome home;
  const auto probe = home.root() / "probe";
  std::optional<std::string> page;
  const auto run = run_in_home(x, home, {std::string(MIRVAL_APP_DIR) + "/mirval_under_test", "--page-probe", probe},
                               false, [&](pid_t) {
                                 auto answer = test::ask_page_probe(probe, kCopyPage);
                                 if (answer) page = std::move(answer).value();
                               });
  if (!run || !page || page->empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "mirval-bench-page-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return;
  close(fd);
  std::ofstream(pattern, std::ios::binary) << *page;
  file_ = pattern;
  picture_ = run->picture;
}

BareArms::~BareArms() {
  if (!file_.empty()) std::filesystem::remove(file_);
}

std::vector<std::string> BareArms::alike() const {
  std::vector<std::string> argv{self_, "static", file_};
  if (program_paints_otherwise()) argv.push_back(kPaintAlike);
  return argv;
}

std::optional<std::vector<std::string>> BareArms::by_default() const {
  if (!program_paints_otherwise()) return std::nullopt;
  return std::vector<std::string>{self_, "static", file_};
}

std::optional<int> run_bare_arm(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::strcmp(argv[1], "static") != 0) return std::nullopt;
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  return run_bare_copy_window(argv[2], argc == 4 ? argv[3] : nullptr);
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
