// The diagnostics export over three 2 MiB application logs of realistic lines (a third carrying
// secrets) and a 1 MiB update log, and again with "app.log" one adversarial 2 MiB line. Beside
// it, in the same run: copying the same files, and reading and redacting the same bytes. Also
// how long the log's lock is held, as the longest wait of a thread taking it over and over
// meanwhile, and the export's peak memory, in a fresh process of its own.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/archive_contents.hpp"
#include "log/redaction.hpp"

namespace {

using namespace mirval;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kRuns = 7;

const std::vector<std::string> kPlain = {
    "INFO Application server ready",
    "INFO Local model server ready; time to ready ms=1834",
    "ERROR Application error; kind=engine_exited; where=engine_event_loop",
    "WARN request to http://127.0.0.1:51234/converse failed: connection refused (os error 111)",
    "INFO loaded model from /home/ann/.local/state/com.mirval.desktop/models/small.gguf",
    "INFO conversation 42 finished after 317 tokens in 5.2 s with temperature=0.7",
};
const std::vector<std::string> kSecret = {
    "INFO engine call with Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sIgNaTuRe-abc_123",
    "WARN config {\"api_key\": \"sk-proj-abcdefghijklmnop1234567890\", \"model\": \"small\"}",
    "ERROR mail from ann.smith@example.org about token=Zm9vYmFyYmF6; retry later",
    "INFO aws AKIAIOSFODNN7EXAMPLE secret=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
};
const std::vector<std::string> kUpdates = {
    "check started",
    "no update",
    "download started",
    "hash ok",
    "signature ok",
    "download failed (network error)",
    "update available 1.4.0-beta.2+build.7",
};

std::string application_log(unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (std::size_t i = 0; out.size() < 2 * kMiB - 200; ++i) {
    const auto& pool = i % 3 == 2 ? kSecret : kPlain;
    out += "2024-05-01T09:30:00.125Z " + pool[rng() % pool.size()] + "\n";
  }
  return out;
}

std::string update_log() {
  std::string out;
  for (std::size_t i = 0; out.size() < kMiB - 100; ++i)
    out += "2024-05-01T09:30:00Z " + kUpdates[i % kUpdates.size()] + "\n";
  return out;
}

// One line of 2 MiB without a line feed that looks like an entry and is full of token shapes.
std::string adversarial_line() {
  std::string out = "2024-05-01T09:30:00.125Z ERROR ";
  while (out.size() < 2 * kMiB) out += "token=eyJ.a.b ann@x.io /home/ann ";
  out.resize(2 * kMiB);
  return out;
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

double median_ms(const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// The longest time a thread taking the log's lock again and again had to wait during f, in ms.
double longest_lock_wait_ms(const AppLog& log, const std::function<void()>& f) {
  std::atomic<bool> done = false;
  double longest = 0;
  std::thread contender([&] {
    while (!done) {
      const auto start = Clock::now();
      { std::lock_guard lock(log.lock()); }
      longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f();
  done = true;
  contender.join();
  return longest;
}

// The high-water mark of resident memory in a fresh process that exports once, against one that
// only starts, both in KiB.
std::pair<long, long> peak_kib(const char* self, const fs::path& folder, const fs::path& target) {
  const auto run = [&](const std::string& mode) {
    const std::string command = std::string(self) + " " + mode + " '" + folder.string() + "' '" + target.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    long kib = -1;
    if (pipe && std::fscanf(pipe, "%ld", &kib) != 1) kib = -1;
    if (pipe) pclose(pipe);
    return kib;
  };
  return {run("--idle"), run("--export")};
}

const std::vector<std::string> kSources = {"app.log.2", "app.log.1", "app.log", "updates.log"};

void read_and_redact(const fs::path& folder) {
  for (const auto& name : kSources) {
    auto tail = read_log_tail(folder / name);
    if (!tail || !tail.value()) continue;
    const std::string& text = *tail.value();
    std::size_t redacted = 0;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t lf = text.find('\n', start);
      if (lf == std::string::npos) lf = text.size();
      redacted += redact_log_text(std::string_view(text).substr(start, lf - start)).size();
      start = lf + 1;
    }
    if (redacted == 0) std::abort();
  }
}

void read_only(const fs::path& folder) {
  for (const auto& name : kSources)
    if (!read_log_tail(folder / name)) std::abort();
}

void copy_files(const fs::path& folder, const fs::path& to) {
  for (const auto& name : kSources) fs::copy_file(folder / name, to / name, fs::copy_options::overwrite_existing);
}

// `key` names the scenario's lines for bench/summary.
void measure(const char* self, const char* scenario, const char* key, const fs::path& folder, const fs::path& out) {
  const AppLog log(folder);
  const SystemFacts facts{"0.3.6", "6.1.0", 8, 15890, true};
  const fs::path target = out / "bench.zip";
  const auto export_once = [&] {
    if (!export_diagnostics_zip(log, target, facts)) std::abort();
  };
  export_once();  // warm: patterns built, page cache filled
  const double copy = median_ms([&] { copy_files(folder, out); });
  const double read = median_ms([&] { read_only(folder); });
  const double redact = median_ms([&] { read_and_redact(folder); });
  const double exported = median_ms(export_once);
  std::vector<double> waits;
  for (int i = 0; i < kRuns; ++i) waits.push_back(longest_lock_wait_ms(log, export_once));
  std::sort(waits.begin(), waits.end());
  const double locked = waits[waits.size() / 2];
  const auto [idle, peak] = peak_kib(self, folder, out / "peak.zip");
  std::printf("%s\n", scenario);
  std::printf("  copy the files        %8.2f ms\n", copy);
  std::printf("  read the tails        %8.2f ms\n", read);
  std::printf("  read and redact       %8.2f ms\n", redact);
  std::printf("  export (wall)         %8.2f ms   ratio to read+redact %.2f (goal <= 3)   to copy %.1f\n", exported,
              exported / redact, exported / copy);
  std::printf("  log lock held         %8.2f ms   ratio to reading the tails %.2f\n", locked, locked / read);
  std::printf("  peak memory           %8ld KiB  (a process that only starts: %ld KiB; archive %ju KiB)\n", peak, idle,
              fs::file_size(target) / 1024);
  std::printf("summary %s_export_ms %.2f\nsummary %s_export_x_redact %.3f\nsummary %s_lock_x_reading %.3f\n", key,
              exported, key, exported / redact, key, locked / read);
}

}  // namespace

int main(int argc, char** argv) {
  // A profile folder in the environment, so that its patterns run as they do for a user.
  setenv("USERPROFILE", "/home/ann", 1);
  if (argc == 4) {  // a fresh process for the peak memory: --idle or --export FOLDER TARGET
    if (std::string(argv[1]) == "--export" &&
        !export_diagnostics_zip(AppLog(argv[2]), argv[3], SystemFacts{"0.3.6", "6.1.0", 8, 15890, true}))
      return 1;
    std::printf("%ld\n", status_kib("VmHWM:"));
    return 0;
  }
  char dir_template[] = "/tmp/mirval-diagnostics-bench-XXXXXX";
  const fs::path dir = mkdtemp(dir_template);
  const fs::path logs = dir / "logs-folder", out = dir / "out";
  fs::create_directories(logs);
  fs::create_directories(out);
  write(logs / "app.log.2", application_log(1));
  write(logs / "app.log.1", application_log(2));
  write(logs / "app.log", application_log(3));
  write(logs / "updates.log", update_log());
  measure(argv[0], "3 x 2 MiB application logs, 1 MiB update log", "export_realistic", logs, out);
  write(logs / "app.log", adversarial_line());
  measure(argv[0], "the same with app.log one adversarial 2 MiB line", "export_adversarial", logs, out);
  fs::remove_all(dir);
}
