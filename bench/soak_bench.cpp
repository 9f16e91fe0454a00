// A soak run of the shell without its window, against the stand-in engine on loopback: the
// page's commands through the dispatcher for a bounded time (conversation turns, the panels'
// calls, backups and restores), the engine crashing on a timer and coming back through the
// shell's restart path, and the application log rotating. It samples what the process holds
// (descriptors, threads, child processes, memory) at the start, every minute and at the end,
// and prints whether anything grew beyond noise. Run on demand: build with -DMIRVAL_BUILD_BENCH=ON.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/tasks.hpp"
#include "desktop/setup_app.hpp"
#include "engine/launch.hpp"
#include "engine/shutdown.hpp"
#include "log/app_log.hpp"
#include "package/app_context.hpp"
#include "platform/system_facts.hpp"
#include "soak_figures.hpp"
#include "support/engine_host.hpp"
#include "support/sample_log.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::ProcessFigures;

// Every engine dies this long after its handshake unless a backup or restore replaced it first.
constexpr int kCrashAfterMs = 8000;
// How long an engine that is to be paused runs before its backup or restore.
constexpr auto kPauseAfter = 3s;
// Application log lines written per second: lines of about 55 bytes, so about 2 MiB (one
// rotation) every 20 seconds.
constexpr double kLogLinesPerSecond = 2000;
constexpr int kTurnsPerPanel = 20;
// Memory growth counted as noise: from the lowest minute sample (minute 1 on) to the end.
constexpr long kMemoryNoiseKib = 4 * 1024;

struct Options {
  double minutes = 10;
  long max_turns = 1'000'000;
};

struct Answer {
  bool ok = false;
  std::string text;  // the value's JSON text or the rejection
};

// The page's side of the bridge: answers kept until they are taken, events only counted, so
// that the bridge itself holds nothing more at the end than at the start.
class SoakBridge : public PageBridge {
 public:
  void emit(const std::string&, std::string) override {
    std::lock_guard lock(mutex_);
    ++events_;
  }
  void resolve(CallId call, std::string value) override { answer(call, {true, std::move(value)}); }
  void reject(CallId call, std::string text) override { answer(call, {false, std::move(text)}); }

  std::optional<Answer> take(CallId call, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.count(call) > 0; })) return std::nullopt;
    auto node = answers_.extract(call);
    return std::move(node.mapped());
  }
  std::uint64_t events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void answer(CallId call, Answer a) {
    {
      std::lock_guard lock(mutex_);
      answers_[call] = std::move(a);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<CallId, Answer> answers_;
  std::uint64_t events_ = 0;
};

// Dialogs that a person answers at once: the backup file, the diagnostics archive.
class SoakDialogs : public FileDialogs {
 public:
  SoakDialogs(fs::path backup, fs::path archive) : backup_(std::move(backup)), archive_(std::move(archive)) {}
  DialogOutcome pick_diagnostics_save_path(const fs::path&, const std::string&) override { return fresh(archive_); }
  DialogOutcome pick_export_folder(const fs::path&) override { return DialogOutcome::cancelled(); }
  DialogOutcome being_backup_dialog(const fs::path&, BeingDialogMode, const std::string&) override {
    return fresh(backup_);
  }

 private:
  // The same file each time, so that the run's files do not pile up.
  static DialogOutcome fresh(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    return DialogOutcome::chosen(path.string());
  }
  fs::path backup_;
  fs::path archive_;
};

struct Counts {
  long turns = 0;
  long failed_turns = 0;
  long panels = 0;
  long panel_failures = 0;
  long backups = 0;
  long restores = 0;
  long crashes = 0;
  long restarts_after_crash = 0;
  long exports = 0;
  long log_lines = 0;
  long rotations = 0;
  long unexpected = 0;  // answers that a healthy run never gives
};

AppPaths build_app_paths() {
  AppPaths paths = resolve_app_paths(packaged_config().identifier);
  paths.exe_dir = MIRVAL_APP_DIR;
  paths.resource_dir = paths.exe_dir / "resources";
  return paths;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

class Soak {
 public:
  explicit Soak(Options options) : options_(options) {}

  int run() {
    set_up();
    const auto begin = Clock::now();
    const auto end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.minutes * 60));
    start_ = sample("start", begin);
    auto next_minute = begin + 1min;
    while (Clock::now() < end && counts_.turns < options_.max_turns) {
      step();
      write_log_lines(begin);
      if (Clock::now() >= next_minute) {
        samples_.push_back(sample("minute " + std::to_string(samples_.size() + 1), begin));
        next_minute += 1min;
      }
    }
    const auto last = sample("end", begin);
    stop_engine_process_tree(*state_, 5s);
    wait_for_tasks(30s);
    for (const char* name : {"app.log", "app.log.1", "app.log.2"}) {
      std::error_code ec;
      std::printf("%s: %ju bytes\n", name, static_cast<std::uintmax_t>(fs::file_size(*paths_.local_dir / name, ec)));
    }
    print(last, Clock::now() - begin);
    return verdict(last) ? 0 : 1;
  }

 private:
  struct Sample {
    std::string label;
    double seconds;
    long turns;
    ProcessFigures figures;
  };

  void set_up() {
    fs::create_directories(being_dir(paths_));
    test::write_file(being_dir(paths_) / "dozize.qov", "the being of the soak run");
    rig_.script({{"being", {{"born", true}, {"name", "Ada"}}},
                 {"crash_after_handshake_ms", kCrashAfterMs},
                 {"grandchildren", 1},
                 {"stderr_after", {R"({"diagnostic_event":"local_model_ready","elapsed_ms":12})"}}});
    // No update check: the run stays on loopback with the engine.
    StartupServices services;
    services.start_engine = [this](const StateRef& s) { return start_engine(paths_, s); };
    const SetupOutcome setup = setup_app(state_, paths_, packaged_config(), collect_system_facts(), services);
    context_.state = state_;
    context_.paths = paths_;
    context_.update_storage = setup.update_storage;
    context_.bridge = bridge_;
    context_.window = std::make_shared<test::RecordingWindow>();  // the diagnostics dialog's owner
    context_.dialogs =
        std::make_shared<SoakDialogs>(rig_.home.root() / "soak.qov.export", rig_.home.root() / "soak-diagnostics.zip");
    context_.find_known_folder = [this](KnownFolder) -> std::optional<fs::path> { return rig_.home.root(); };
    for (const auto& text : test::sample_log(256 * 1024)) log_messages_.push_back(text);
    if (!wait_ready(60s)) {
      std::fprintf(stderr, "the engine did not start\n");
      std::exit(2);
    }
    new_life();
  }

  CallId dispatch(std::string_view name, const json& args = json::object()) {
    const CallId id = ++calls_;
    dispatch_command(context_, name, args, id);
    return id;
  }
  Answer wait(CallId id, std::chrono::milliseconds limit = 180s) {
    if (auto a = bridge_->take(id, limit)) return *a;
    std::fprintf(stderr, "call %llu not answered\n", static_cast<unsigned long long>(id));
    std::exit(2);
  }
  Answer call(std::string_view name, const json& args = json::object()) { return wait(dispatch(name, args)); }

  // Calls the page makes together; true when all of them resolved.
  bool call_together(const std::vector<std::pair<std::string, json>>& calls) {
    std::vector<CallId> ids;
    for (const auto& [name, args] : calls) ids.push_back(dispatch(name, args));
    bool ok = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Answer a = wait(ids[i]);
      if (!a.ok && std::getenv("SOAK_VERBOSE"))
        std::fprintf(stderr, "%s %s: %s\n", calls[i].first.c_str(), calls[i].second.dump().c_str(), a.text.c_str());
      ok = a.ok && ok;
    }
    return ok;
  }
  static std::pair<std::string, json> engine(const std::string& route) {
    return {"engine_call", {{"route", route}, {"body", json::object()}}};
  }

  // engine_status as the page reads it: true ready, false stopped with an error, empty while
  // the shell still holds an address the engine no longer answers at.
  std::optional<bool> engine_ready() {
    const auto status = engine_status();
    if (!status) return std::nullopt;
    if ((*status)["ready"] == true) return true;
    if ((*status)["error"].is_string()) return false;
    return std::nullopt;
  }
  std::optional<json> engine_status() {
    const Answer a = call("engine_status");
    if (!a.ok) return std::nullopt;
    return json::parse(a.text);
  }
  // The port of the engine that is up, so that two readings can tell whether it is the same one.
  std::optional<int> ready_port() {
    const auto status = engine_status();
    if (!status || (*status)["ready"] != true || !(*status)["port"].is_number()) return std::nullopt;
    return (*status)["port"].get<int>();
  }
  bool wait_ready(std::chrono::milliseconds limit) {
    return test::eventually([&] { return engine_ready() == true; }, limit);
  }

  void new_life() {
    ++life_;
    life_start_ = Clock::now();
  }

  void step() {
    converse();
    if (counts_.turns % kTurnsPerPanel == 0) open_panel();
    if (life_ % 2 == 1 && Clock::now() - life_start_ >= kPauseAfter) pause_for_being_work();
  }

  void converse() {
    const Answer a =
        call("engine_converse", {{"conversation", "soak"}, {"text", "hello " + std::to_string(counts_.turns)}});
    ++counts_.turns;
    if (a.ok) return;
    ++counts_.failed_turns;
    // A turn fails when the engine died under it; the page then finds it stopped.
    std::optional<bool> ready;
    test::eventually([&] { return (ready = engine_ready()).has_value(); }, 30s);
    if (ready == false) recover_from_crash();
  }

  // The engine is gone: the person backs the being up, which finds nothing to pause and starts
  // the engine again.
  void recover_from_crash() {
    ++counts_.crashes;
    const Answer a = call("backup_being");
    if (a.ok) {
      ++counts_.backups;
    } else {
      ++counts_.unexpected;
      std::fprintf(stderr, "backup after a crash: %s\n", a.text.c_str());
    }
    if (!wait_ready(120s)) {
      std::fprintf(stderr, "the engine did not come back after a crash\n");
      std::exit(2);
    }
    ++counts_.restarts_after_crash;
    new_life();
  }

  // Every second such pause is a restore of the backup made by the one before.
  void pause_for_being_work() {
    const bool restore = counts_.backups > counts_.restores;
    const Answer a = restore ? call("restore_being", {{"path", (rig_.home.root() / "soak.qov.export").string()}})
                             : call("backup_being");
    if (a.ok) {
      ++(restore ? counts_.restores : counts_.backups);
    } else {
      ++counts_.unexpected;
      std::fprintf(stderr, "%s: %s\n", restore ? "restore" : "backup", a.text.c_str());
      wait_ready(120s);
    }
    new_life();
  }

  // The calls each panel makes when it opens, as the page makes them.
  void open_panel() {
    const int which = static_cast<int>(counts_.panels++ % 3);
    bool ok = true;
    if (which == 0) {
      ok = call_together({engine("profile"), engine("continuity"), engine("memory/top?limit=12")});
    } else if (which == 1) {
      ok = call_together({engine("brains")});
      ok = call_together({engine("status")}) && ok;
    } else {
      ok = call_together({{"update_settings", json::object()}, {"app_info", json::object()}});
      ok = call_together({{"engine_status", json::object()}}) && ok;
      ok = call_together({engine("status")}) && ok;
      ok = call_together({engine("settings")}) && ok;
      if (counts_.panels % 30 == 0) {
        ok = call_together({{"export_diagnostics", json::object()}}) && ok;
        ++counts_.exports;
      }
    }
    counts_.panel_failures += !ok;
  }

  void write_log_lines(Clock::time_point begin) {
    const double due = std::chrono::duration<double>(Clock::now() - begin).count() * kLogLinesPerSecond;
    while (static_cast<double>(counts_.log_lines) < due) {
      write_app_log(*state_, "INFO", log_messages_[static_cast<std::size_t>(counts_.log_lines) % log_messages_.size()]);
      ++counts_.log_lines;
    }
    // A rotation starts a new file: another inode, or the same one reused, smaller.
    struct stat st {};
    if (::stat((*paths_.local_dir / "app.log").c_str(), &st) != 0) return;
    if (log_inode_ != 0 && (st.st_ino != log_inode_ || st.st_size < log_size_)) ++counts_.rotations;
    log_inode_ = st.st_ino;
    log_size_ = st.st_size;
  }

  // Sampled while one engine is up throughout, a moment after it became ready: a reading that
  // an engine's crash or start fell into is taken again.
  Sample sample(const std::string& label, Clock::time_point begin) {
    for (;;) {
      const std::optional<int> before = ready_port();
      if (!before) {
        test::eventually([&] { return engine_ready().has_value(); }, 30s);
        if (engine_ready() == false) recover_from_crash();
        continue;
      }
      const ProcessFigures figures = bench::settled_sample();
      if (ready_port() == before)
        return {label, std::chrono::duration<double>(Clock::now() - begin).count(), counts_.turns, figures};
    }
  }

  void print(const Sample& last, Clock::duration took) {
    std::printf("\n%-10s %8s %7s %4s %7s %8s %11s %7s %9s %9s %9s\n", "sample", "seconds", "turns", "fds", "threads",
                "children", "descendants", "zombies", "RSS MiB", "PSS MiB", "heap MiB");
    auto row = [](const Sample& s) {
      const auto& f = s.figures;
      std::printf("%-10s %8.0f %7ld %4d %7d %8d %11d %7d %9.1f %9.1f %9.2f\n", s.label.c_str(), s.seconds, s.turns,
                  f.fds, f.threads, f.children, f.descendants, f.zombies, mib(f.rss_kib), mib(f.pss_kib),
                  mib(f.heap_kib));
    };
    row(start_);
    for (const auto& s : samples_) row(s);
    row(last);
    const auto& a = start_.figures;
    const auto& b = last.figures;
    std::printf("%-10s %8s %7s %+4d %+7d %+8d %+11d %+7d %+9.1f %+9.1f %+9.2f\n", "growth", "", "", b.fds - a.fds,
                b.threads - a.threads, b.children - a.children, b.descendants - a.descendants, b.zombies - a.zombies,
                mib(b.rss_kib - a.rss_kib), mib(b.pss_kib - a.pss_kib), mib(b.heap_kib - a.heap_kib));
    const ProcessFigures w = warm();
    std::printf("%-10s %8s %7s %4s %7s %8s %11s %7s %+9.1f %+9.1f %+9.2f\n", "over m1+", "", "", "", "", "", "", "",
                mib(b.rss_kib - w.rss_kib), mib(b.pss_kib - w.pss_kib), mib(b.heap_kib - w.heap_kib));
    const auto& c = counts_;
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf(
        "\n%.1f minutes: %ld turns (%ld failed, %.0f per second), %llu events, %ld panels opened "
        "(%ld with a failed call), %ld backups, %ld restores, %ld crashes (%ld restarts after them), "
        "%ld diagnostics exports, %ld log lines, %ld log rotations, %ld unexpected answers\n",
        seconds / 60, c.turns, c.failed_turns, static_cast<double>(c.turns) / seconds,
        static_cast<unsigned long long>(bridge_->events()), c.panels, c.panel_failures, c.backups, c.restores,
        c.crashes, c.restarts_after_crash, c.exports, c.log_lines, c.rotations, c.unexpected);
  }

  // Memory is compared with the lowest minute sample, from minute 1 on, once the caches and
  // pools have reached their size: a leak keeps rising above it, noise falls back.
  ProcessFigures warm() const {
    if (samples_.empty()) return start_.figures;
    ProcessFigures low = samples_.front().figures;
    for (const auto& s : samples_) {
      low.rss_kib = std::min(low.rss_kib, s.figures.rss_kib);
      low.pss_kib = std::min(low.pss_kib, s.figures.pss_kib);
      low.heap_kib = std::min(low.heap_kib, s.figures.heap_kib);
    }
    return low;
  }

  bool verdict(const Sample& last) {
    const auto& a = start_.figures;
    const auto& b = last.figures;
    std::vector<std::string> grew;
    if (b.fds > a.fds) grew.push_back("descriptors");
    if (b.threads > a.threads) grew.push_back("threads");
    if (b.children > a.children || b.descendants > a.descendants) grew.push_back("child processes");
    if (b.zombies > 0) grew.push_back("zombies");
    if (b.rss_kib - warm().rss_kib > kMemoryNoiseKib || b.pss_kib - warm().pss_kib > kMemoryNoiseKib ||
        b.heap_kib - warm().heap_kib > kMemoryNoiseKib)
      grew.push_back("memory");
    if (counts_.unexpected > 0) grew.push_back("unexpected answers");
    if (grew.empty()) {
      std::printf(
          "verdict: no growth beyond noise (counts back to the start, memory within %.0f MiB of the lowest minute "
          "sample)\n",
          mib(kMemoryNoiseKib));
      return true;
    }
    std::string list;
    for (const auto& g : grew) list += (list.empty() ? "" : ", ") + g;
    std::printf("verdict: grew beyond noise: %s\n", list.c_str());
    return false;
  }

  Options options_;
  test::StandInRig rig_;
  AppPaths paths_ = build_app_paths();
  StateRef state_ = make_engine_state();
  std::shared_ptr<SoakBridge> bridge_ = std::make_shared<SoakBridge>();
  CommandContext context_;
  std::vector<std::string> log_messages_;
  CallId calls_ = 0;
  Counts counts_;
  int life_ = 0;
  Clock::time_point life_start_;
  ino_t log_inode_ = 0;
  off_t log_size_ = 0;
  Sample start_;
  std::vector<Sample> samples_;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      o.minutes = std::atof(argv[++i]);
    } else if (arg == "--turns" && i + 1 < argc) {
      o.max_turns = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: soak_bench [--minutes N] [--turns N]\n");
      std::exit(2);
    }
  }
  return o;
}

}  // namespace
}  // namespace mirval

int main(int argc, char** argv) {
  const auto options = mirval::parse_options(argc, argv);
  mirval::survive_file_size_limit();
  return mirval::Soak(options).run();
}
