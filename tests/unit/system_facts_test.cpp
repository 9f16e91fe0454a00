/*
 * Checks how raw system readings become the reported facts. A table of made-up readings goes
 * through system_facts_from, which takes all its input as an argument, so odd values can be tried
 * without a matching machine. A second test then collects from the real machine and can only ask
 * that each reading succeeded, not what it was.
 */
#include "platform/system_facts.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mirval {
namespace {

TEST(SystemFacts, FromReadings) {
  using Drivers = std::vector<std::optional<std::string>>;
  constexpr unsigned long kGiB = 1ul << 30;
  struct Case {
    const char* name;
    SystemReadings in;
    std::string windows_version;
    std::uint64_t cpu_cores, ram_mb;
    bool gpu;
  };
  // Memory is units times unit size, in whole MiB rounded down: 4,194,304 units of 4096 bytes give
  // 16384, and 16 GiB less one byte gives 16383. A product too large for 64 bits stays at the
  // largest value instead of wrapping to a small one.
  const Case cases[] = {
      {"a usual machine", {"6.1.0-18-amd64", 8, 16 * kGiB, 1, {"i915"}}, "6.1.0", 8, 16384, true},
      {"one byte short of 16 GiB", {"6.1", 1, 16 * kGiB - 1, 1, {}}, "6.1", 1, 16383, false},
      {"units of 4 KiB", {"5.10.0.", 2, 4 * 1024 * 1024, 4096, {}}, "5.10.0", 2, 16384, false},
      {"a unit of 0 counts as bytes", {"6", 2, 2 * 1024 * 1024, 0, {}}, "6", 2, 2, false},
      {"more bytes than 64 bits",
       {"6.1", 2, std::numeric_limits<unsigned long>::max(), 4096, {}},
       "6.1",
       2,
       std::numeric_limits<std::uint64_t>::max() >> 20,
       false},
      {"nothing could be read", {std::nullopt, -1, std::nullopt, 1, {}}, "unknown", 0, 0, false},
      {"a release without a number", {"linux-6.1", 0, 0, 1, {}}, "unknown", 0, 0, false},
      {"only a software node", {"6.1", 1, 0, 1, {"vgem"}}, "6.1", 1, 0, false},
      {"software, then hardware", {"6.1", 1, 0, 1, {"vkms", "amdgpu"}}, "6.1", 1, 0, true},
      {"an unreadable node is skipped", {"6.1", 1, 0, 1, Drivers{std::nullopt}}, "6.1", 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemFacts facts = system_facts_from(c.in);
    EXPECT_EQ(facts.app_version, MIRVAL_VERSION);
    EXPECT_EQ(facts.windows_version, c.windows_version);
    EXPECT_EQ(facts.cpu_cores, c.cpu_cores);
    EXPECT_EQ(facts.ram_mb, c.ram_mb);
    EXPECT_EQ(facts.gpu_present, c.gpu);
  }
}

TEST(SystemFacts, CollectsFromThisMachine) {
  const SystemFacts facts = collect_system_facts();
  EXPECT_EQ(facts.app_version, "0.3.6");
  // Holds only where the kernel release begins with a number, since any other release reads as
  // "unknown".
  EXPECT_NE(facts.windows_version, "unknown");
  EXPECT_GT(facts.cpu_cores, 0u);
  EXPECT_GT(facts.ram_mb, 0u);
}

}  // namespace
}  // namespace mirval
