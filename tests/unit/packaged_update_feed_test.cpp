// What the updates read of the packaged configuration: the version, parsed, and whether
// signatures must name the version they sign.
#include <gtest/gtest.h>

#include "package/app_context.hpp"
#include "package/packaged_config.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

// Checks the built-in configuration, then parses edited copies of the text of shell/app.json. The
// edits happen in memory and each starts from the same shipped text with one change, which ties a
// refusal to that change.
std::string shipped_config() { return test::read_file(std::string(MIRVAL_SOURCE_DIR) + "/shell/app.json"); }

// Replaces the first match only. If there is none, the expectation names the missing text and
// replace then throws, so no case goes on with unedited text.
std::string with_replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(PackagedUpdateFeed, KeepsTheVersionParsedAndSignedVersionsOptional) {
  const PackagedConfig& config = packaged_config();
  EXPECT_EQ(config.package.semver, *parse_semver("0.3.6"));
  EXPECT_FALSE(config.update_feed.require_signed_version);

  const std::string text = shipped_config();
  // The match includes the closing brace, so the new key lands beside that object, not inside it.
  // Parsing this proves the spot valid, leaving the string "yes" as the reason for the first
  // refusal below.
  const std::string required =
      with_replaced(text, "\"installMode\": \"passive\"\n      }",
                    "\"installMode\": \"passive\"\n      },\n      \"requireSignedVersion\": true");
  auto parsed = parse_packaged_config(required);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed.value().update_feed.require_signed_version);

  const std::string refused[] = {
      with_replaced(text, "\"installMode\": \"passive\"\n      }",
                    "\"installMode\": \"passive\"\n      },\n      \"requireSignedVersion\": \"yes\""),
      with_replaced(text, "\"version\": \"0.3.6\"", "\"version\": \"v0.3.6\""),
      with_replaced(text, "\"version\": \"0.3.6\"", "\"version\": \"0.3\""),
  };
  for (const auto& bad : refused) EXPECT_FALSE(parse_packaged_config(bad));
}

}  // namespace
}  // namespace mirval
