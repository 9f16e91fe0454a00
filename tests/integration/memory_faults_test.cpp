// Memory running out inside the update's JSON readers and writers, at each of their allocations in
// turn: the call throws std::bad_alloc or gives its usual answer, and the process goes on (nlohmann
// frees a tree with an allocation of its own, in a destructor).
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <string>

#include "support/failing_allocation.hpp"
#include "update/installer_cache.hpp"
#include "update/update_flow.hpp"
#include "update/update_manifest.hpp"

namespace mirval {
namespace {

TEST(MemoryFaults, EveryAllocationOfTheUpdatesJsonCanFail) {
  // Nested members beyond the ones read, so that freeing the tree has levels to go through.
  const std::string manifest =
      R"({"version":"0.4.0","notes":"n","extra":[[1,{"a":[]}],{"b":{"c":"d"}}],)"
      R"("platforms":{"linux-x86_64":{"url":"https://127.0.0.1/installer","signature":"c2ln"}}})";
  const Metadata metadata{{"0.4.0", "linux-x86_64", "https://127.0.0.1/installer", "c2ln"}, "0123abcd"};
  const std::string metadata_text = encode_metadata(metadata).value();
  struct Case {
    const char* name;
    std::function<std::string()> call;
  };
  const Case cases[] = {
      {"manifest read", [&] { return std::get<ManifestRelease>(read_update_manifest(manifest, "0.3.6")).url; }},
      {"cache record written", [&] { return encode_metadata(metadata).value(); }},
      {"cache record read", [&] { return decode_metadata(metadata_text).value().artifact.signature; }},
      {"check answer",
       [] {
         return update_check_result_json({"ready", "0.4.0"});
       }},
  };
  for (const Case& c : cases) {
    const std::string usual = c.call();
    std::uint64_t count = 0;
    {
      test::FailingAllocation counting;
      (void)c.call();
      count = counting.count();
    }
    EXPECT_GT(count, 0u) << c.name;
    for (std::uint64_t nth = 1; nth <= count; ++nth) {
      std::optional<std::string> answer;
      try {
        test::FailingAllocation failing(nth);
        answer = c.call();
      } catch (const std::bad_alloc&) {
      }
      EXPECT_EQ(answer.value_or(usual), usual) << c.name << ", allocation " << nth;
    }
  }
}

}  // namespace
}  // namespace mirval
