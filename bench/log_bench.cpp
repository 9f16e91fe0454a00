// Throughput of redaction, filtering and log writing over a generated 6 MiB log, each beside a
// baseline measured in the same run: the same bytes copied through std::string unchanged.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/engine_state.hpp"
#include "log/app_log.hpp"
#include "log/redaction.hpp"

namespace {

using namespace mirval;

// Realistic lines: the program's own messages, engine and OS texts with paths, a third with secrets.
const std::vector<std::string>& sample_log() {
  static const std::vector<std::string> lines = [] {
    const std::vector<std::string> plain = {
        "Application server ready",
        "Local model server ready; time to ready ms=1834",
        "Application error; kind=engine_exited; where=engine_event_loop",
        "Update check complete",
        "request to http://127.0.0.1:51234/converse failed: connection refused (os error 111)",
        "loaded model from C:\\Users\\Ann Smith\\AppData\\Local\\com.mirval.desktop\\models\\small.gguf",
        "cache at /home/ann/.local/state/com.mirval.desktop/updater-cache is 12 MB",
        "conversation 42 finished after 317 tokens in 5.2 s with temperature=0.7",
        "R\u00e9sum\u00e9 des \u00e9v\u00e9nements: 3 fen\u00eatres ouvertes, m\u00e9moire 512 Mo",
    };
    const std::vector<std::string> secret = {
        "engine call with Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sIgNaTuRe-abc_123",
        "config {\"api_key\": \"sk-proj-abcdefghijklmnop1234567890\", \"model\": \"small\"}",
        "mail from ann.smith@example.org about token=Zm9vYmFyYmF6; retry later",
        "aws AKIAIOSFODNN7EXAMPLE secret=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        "key file -----BEGIN OPENSSH PRIVATE KEY----- b3BlbnNzaC1rZXktdjEAAAAA -----END OPENSSH PRIVATE KEY-----",
        "github push with ghp_16C7e42F292c6912E7710c838347Ae178B4a and password='hunter 2'",
    };
    std::vector<std::string> out;
    std::mt19937 rng(1);
    std::size_t total = 0;
    for (std::size_t i = 0; total < 6 * 1024 * 1024; ++i) {
      const auto& pool = i % 3 == 2 ? secret : plain;
      out.push_back(pool[rng() % pool.size()]);
      total += out.back().size() + 1;
    }
    return out;
  }();
  return lines;
}

std::int64_t sample_bytes() {
  std::int64_t n = 0;
  for (const auto& line : sample_log()) n += static_cast<std::int64_t>(line.size());
  return n;
}

void BM_CopyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : sample_log()) {
      std::string copy(line);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

void BM_Redact(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : sample_log()) benchmark::DoNotOptimize(redact_log_text(line));
  }
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

void BM_RedactAndFilter(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : sample_log()) benchmark::DoNotOptimize(filter_log_message(redact_log_text(line)));
  }
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

constexpr std::string_view kLogMessage = "Local model server ready; time to ready ms=1834";

void BM_LineCopyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kLogMessage);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteAppLog(benchmark::State& state) {
  char dir_template[] = "/tmp/mirval-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(dir_template);
  auto shared = make_engine_state();
  shared->with([&](EngineState& s) { s.app_log = std::make_shared<AppLog>(dir); });
  for (auto _ : state) write_app_log(*shared, "INFO", kLogMessage);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactAndFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineCopyBaseline);
BENCHMARK(BM_WriteAppLog);

// Prints each measurement beside its baseline once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto& c = run.counters;
      const double rate =
          c.count("bytes_per_second") ? c.at("bytes_per_second").value / 1e6 : c.at("items_per_second").value;
      rates_[run.benchmark_name()] = rate;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double copy = rates_["BM_CopyBaseline"], line = rates_["BM_LineCopyBaseline"];
    std::printf("\nredaction          %9.1f MB/s   baseline copy %9.1f MB/s   ratio %.4f\n", rates_["BM_Redact"], copy,
                rates_["BM_Redact"] / copy);
    std::printf("redaction+filter   %9.1f MB/s   baseline copy %9.1f MB/s   ratio %.4f\n", rates_["BM_RedactAndFilter"],
                copy, rates_["BM_RedactAndFilter"] / copy);
    std::printf("write_app_log      %9.0f lines/s baseline copy %9.0f lines/s ratio %.6f\n", rates_["BM_WriteAppLog"],
                line, rates_["BM_WriteAppLog"] / line);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // A profile folder in the environment, so that its three patterns run as they do for a user.
  setenv("USERPROFILE", "/home/ann", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
