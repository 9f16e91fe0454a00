// The shell's resident memory while a being action prints a flood before its answer: the action
// runner against the stand-in engine, once with its usual two lines and once with 200 MB of
// output of any bytes before them, each run's peak measured on its own (the kernel's high-water
// mark reset before it). Prints both peaks, their difference and their ratio.
#include <cstdio>
#include <fstream>
#include <string>

#include "being/being_action.hpp"
#include "support/engine_host.hpp"

namespace {

using namespace mirval;
using nlohmann::json;

constexpr long kFloodBytes = 200L * 1000 * 1000;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// The process's peak resident memory during one action (KiB), and whether it answered.
std::pair<long, bool> peak_during(test::EngineHost& host, const json& script) {
  host.script({{"being_actions", {{"backup", script}}}});
  // "5" resets the high-water mark to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto file = host.home.root() / "bench.qov.export";
  const auto result = run_being_action(host.paths, "0.3.6", "backup", file.string());
  return {status_kib("VmHWM:"), result.ok()};
}

}  // namespace

int main() {
  test::EngineHost host;
  // Once before anything is measured, so that the code and the first buffers are in place.
  (void)peak_during(host, json::object());
  const auto [idle, idle_ok] = peak_during(host, json::object());
  const auto [flood, flood_ok] = peak_during(host, {{"noise_bytes", kFloodBytes}});
  if (!idle_ok || !flood_ok) {
    std::fprintf(stderr, "an action failed (usual: %d, flood: %d)\n", idle_ok, flood_ok);
    return 1;
  }
  const double growth_mib = static_cast<double>(flood - idle) / 1024.0;
  std::printf("being action, shell's peak resident memory\n");
  std::printf("  usual output (two lines)       %8.1f MiB\n", static_cast<double>(idle) / 1024.0);
  std::printf("  200 MB of output, then answer  %8.1f MiB\n", static_cast<double>(flood) / 1024.0);
  std::printf("  difference                     %8.1f MiB (ratio %.3f)\n", growth_mib,
              static_cast<double>(flood) / static_cast<double>(idle));
  std::printf("summary being_action_flood_rss_growth_mib %.2f\n", growth_mib);
  std::printf("summary being_action_flood_rss_ratio %.3f\n", static_cast<double>(flood) / static_cast<double>(idle));
  return 0;
}
