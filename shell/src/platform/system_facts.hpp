#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirval {

// A few facts about the computer, collected once at start for the log and the diagnostics.
struct SystemFacts {
  std::string app_version;
  std::string windows_version;  // the kernel release's numeric prefix here, or "unknown"
  std::uint64_t cpu_cores = 0;
  std::uint64_t ram_mb = 0;
  bool gpu_present = false;
};

// What the system says, as it says it, so that tests can hand in odd values.
struct SystemReadings {
  std::optional<std::string> kernel_release;  // uname's release; empty when uname failed
  long online_processors = -1;                // sysconf's answer; -1 when it failed
  std::optional<unsigned long> total_ram;     // sysinfo's totalram; empty when sysinfo failed
  unsigned int mem_unit = 1;                  // sysinfo's unit of totalram in bytes
  // The kernel driver of each DRM render node, in /dev/dri order; empty where it cannot be read.
  std::vector<std::optional<std::string>> render_node_drivers;
};

SystemReadings read_system();
SystemFacts system_facts_from(const SystemReadings& readings);

// Never fails: a fact that cannot be had takes its fallback ("unknown", 0, false).
SystemFacts collect_system_facts();

}  // namespace mirval
