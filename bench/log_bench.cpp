// Throughput of redaction, filtering and log writing, each beside baselines measured in the same run:
// the same bytes copied through std::string unchanged, and the first, plain implementation of
// redaction that the tests keep as their reference.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/engine_state.hpp"
#include "log/app_log.hpp"
#include "log/redaction.hpp"
#include "support/reference_redaction.hpp"
#include "support/sample_log.hpp"

namespace {

using namespace mirval;

constexpr std::size_t kLogBytes = 6 * 1024 * 1024;

// A 6 MiB log of realistic lines, a third of them with secrets; and one without any secret.
const std::vector<std::string>& sample_lines() {
  // Built on the first call and kept until exit, so the copy, reference and real runs all walk the
  // same strings. BENCHMARK_CAPTURE evaluates its arguments when the benchmark function runs, so
  // the building happens there, ahead of the timed loop.
  static const auto lines = test::sample_log(kLogBytes);
  return lines;
}
const std::vector<std::string>& plain_lines() {
  static const auto lines = test::sample_log(kLogBytes, false);
  return lines;
}

std::int64_t byte_count(const std::vector<std::string>& lines) {
  std::int64_t n = 0;
  for (const auto& line : lines) n += static_cast<std::int64_t>(line.size());
  return n;
}

// Returns a new std::string as the redaction functions do, so the baseline goes through the same
// function pointer and pays for a result string too.
std::string copy_line(std::string_view line) { return std::string(line); }
// The filter sees text that is already redacted. The reference below nests its two steps in the
// same order, which keeps the two rates comparable.
std::string redact_and_filter(std::string_view line) { return filter_log_message(redact_log_text(line)); }
std::string reference_redact_and_filter(std::string_view line) {
  return test::reference_filter_log_message(test::reference_redact_log_text(line));
}

// One iteration is a pass over the whole log, so the bytes reported are iterations times the size
// of all lines. The log comes by pointer, so no copy of it is made for a run.
void BM_Lines(benchmark::State& state, const std::vector<std::string>* lines, std::string (*f)(std::string_view)) {
  for (auto _ : state) {
    for (const auto& line : *lines) benchmark::DoNotOptimize(f(line));
  }
  state.SetBytesProcessed(state.iterations() * byte_count(*lines));
}

// Hostile texts of 1 and 2 MiB: a linear matcher takes twice as long for twice the bytes.
void BM_Hostile(benchmark::State& state, std::string (*f)(std::string_view)) {
  // The library may call this function several times while it settles on an iteration count, and
  // both matchers ask for the same sizes. Keeping the texts by size builds each set once, outside
  // the timed loop.
  static std::map<std::int64_t, std::vector<std::string>> texts;
  auto& inputs = texts[state.range(0)];
  if (inputs.empty()) inputs = test::hostile_log_texts(static_cast<std::size_t>(state.range(0)));
  std::int64_t bytes = 0;
  for (const auto& text : inputs) bytes += static_cast<std::int64_t>(text.size());
  for (auto _ : state) {
    for (const auto& text : inputs) benchmark::DoNotOptimize(f(text));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

constexpr std::string_view kLogMessage = "Local model server ready; time to ready ms=1834";

void BM_LineCopyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    // The message has 47 characters, too long for the small-string buffer of the usual standard
    // libraries, so each copy includes a heap allocation.
    std::string copy(kLogMessage);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteAppLog(benchmark::State& state) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir_template[] = "/tmp/mirval-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(dir_template);
  auto shared = make_engine_state();
  // The log has to be in the shared state before the loop, since write_app_log is handed only that
  // state. Creating and removing the folder stay outside the timing.
  shared->with([&](EngineState& s) { s.app_log = std::make_shared<AppLog>(dir); });
  for (auto _ : state) write_app_log(*shared, "INFO", kLogMessage);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}

constexpr std::int64_t kMiB = 1024 * 1024;

// The function and capture names join into keys such as "BM_Lines/copy", which Finalize looks up
// as text; rename a benchmark in both places. The unit changes only the console's time column, not
// the rates.
BENCHMARK_CAPTURE(BM_Lines, copy, &sample_lines(), copy_line)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lines, redact_reference, &sample_lines(), test::reference_redact_log_text)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lines, redact, &sample_lines(), redact_log_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lines, redact_filter_reference, &sample_lines(), reference_redact_and_filter)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lines, redact_filter, &sample_lines(), redact_and_filter)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lines, plain_copy, &plain_lines(), copy_line)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lines, plain_redact_reference, &plain_lines(), test::reference_redact_log_text)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lines, plain_redact, &plain_lines(), redact_log_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, redact_reference, test::reference_redact_log_text)
    ->Arg(kMiB)
    ->Arg(2 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, redact, redact_log_text)->Arg(kMiB)->Arg(2 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineCopyBaseline);
BENCHMARK(BM_WriteAppLog);

// Prints each measurement beside its baselines once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (!run.aggregate_name.empty()) continue;  // the medians are taken below
      const auto& c = run.counters;
      // Byte rates become decimal MB/s, while item rates stay as lines per second. A benchmark
      // that sets neither count makes at() throw, so a new one must call SetBytesProcessed or
      // SetItemsProcessed.
      const double rate =
          c.count("bytes_per_second") ? c.at("bytes_per_second").value / 1e6 : c.at("items_per_second").value;
      // Repetitions share one run name, so their rates gather under one key.
      samples_[run.run_name.str()].push_back(rate);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // With --benchmark_repetitions, the median of the repetitions stands for each benchmark.
    for (auto& [name, values] : samples_) {
      std::sort(values.begin(), values.end());
      // With five repetitions this takes index 2, the middle one; with four it is also index 2,
      // the higher of the middle two. A single run stands for itself.
      rates_[name] = values[values.size() / 2];
    }
    const auto row = [&](const char* label, const std::string& key, const std::string& name,
                         const std::string& reference, const std::string& copy) {
      // A benchmark left out by --benchmark_filter has no entry and reads as 0 here, so its ratios
      // come out as 0, inf or nan.
      const double r = rates_[name], ref = rates_[reference], c = rates_[copy];
      std::printf("%-22s %8.1f MB/s  reference %7.1f MB/s  copy %8.1f MB/s  x reference %6.2f  x copy %.4f\n", label, r,
                  ref, c, r / ref, r / c);
      // Held back until the end, so that the summary lines follow the readable tables in one
      // block.
      lines_.push_back(key + "_mb_per_s " + std::to_string(r));
      lines_.push_back(key + "_x_reference " + std::to_string(r / ref));
    };
    std::printf("\n");
    row("redaction", "redaction", "BM_Lines/redact", "BM_Lines/redact_reference", "BM_Lines/copy");
    row("redaction+filter", "redaction_filter", "BM_Lines/redact_filter", "BM_Lines/redact_filter_reference",
        "BM_Lines/copy");
    row("redaction, no secrets", "no_secrets", "BM_Lines/plain_redact", "BM_Lines/plain_redact_reference",
        "BM_Lines/plain_copy");
    // Throughput at 2 MiB over throughput at 1 MiB: 1.0 is linear, 0.5 quadratic.
    for (const char* which : {"redact", "redact_reference"}) {
      const std::string base = std::string("BM_Hostile/") + which + "/";
      // The size argument is part of the run name, so the keys end in /1048576 and /2097152. A
      // quadratic matcher needs four times as long for twice the bytes: 100 MB/s at 1 MiB would
      // fall to 50, printed as 0.50.
      const double one = rates_[base + std::to_string(kMiB)], two = rates_[base + std::to_string(2 * kMiB)];
      std::printf("hostile %-16s %7.1f MB/s at 1 MiB  %7.1f MB/s at 2 MiB  2 MiB / 1 MiB %.2f\n", which, one, two,
                  two / one);
      // Compared as std::string because == on two char pointers would compare addresses. Only the
      // program's own matcher goes into the summary.
      if (std::string(which) == "redact") lines_.push_back("hostile_2mib_over_1mib " + std::to_string(two / one));
    }
    const double line = rates_["BM_LineCopyBaseline"];
    std::printf("write_app_log          %8.0f lines/s baseline copy %9.0f lines/s ratio %.6f\n",
                rates_["BM_WriteAppLog"], line, rates_["BM_WriteAppLog"] / line);
    // One line each for bench/summary.
    for (const auto& text : lines_) std::printf("summary %s\n", text.c_str());
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  // Filled by Finalize from samples_, before any row is printed.
  std::map<std::string, double> rates_;
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  // A profile folder in the environment, so that its three patterns run as they do for a user.
  setenv("USERPROFILE", "/home/ann", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter puts it in place of the default console one; the library hands it the
  // runs as they finish and calls Finalize after the last.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
