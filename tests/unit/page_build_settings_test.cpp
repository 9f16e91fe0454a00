#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "package/app_context.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

// The support address has one home, the build's setting: the page's source only names it, and the
// page the program serves carries the very value the report mail uses.
TEST(PageBuildSettings, ThePageTakesTheSupportAddressFromTheBuild) {
  const std::string source = test::read_file(std::string(MIRVAL_SOURCE_DIR) + "/src/index.html");
  EXPECT_NE(source.find("const SUPPORT_ADDRESS = '@MIRVAL_SUPPORT_ADDRESS@';"), std::string::npos);
  EXPECT_EQ(source.find(kSupportAddress), std::string::npos);

  const auto served = generated_context().assets.get("/index.html");
  ASSERT_TRUE(served);
  EXPECT_NE(served->find("const SUPPORT_ADDRESS = '" + std::string(kSupportAddress) + "';"), std::string::npos);
  EXPECT_EQ(served->find("@MIRVAL_SUPPORT_ADDRESS@"), std::string::npos);
}

}  // namespace
}  // namespace mirval
