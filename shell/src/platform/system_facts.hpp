#pragma once

#include <cstdint>
#include <string>

namespace mirval {

// A few facts about the computer, collected once at start for the log and the diagnostics.
struct SystemFacts {
  std::string app_version;
  std::string windows_version;  // the kernel release's numeric prefix here, or "unknown"
  std::uint64_t cpu_cores = 0;
  std::uint64_t ram_mb = 0;
  bool gpu_present = false;
};

}  // namespace mirval
