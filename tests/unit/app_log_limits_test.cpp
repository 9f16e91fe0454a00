#include <sys/resource.h>

#include <gtest/gtest.h>

#include "log/app_log.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

// A line past the file-size limit is a lost line and the warning, never the end of the program.
// In a child process, since the limit and the signal's action are the whole process's.
TEST(AppLogLimits, AWritePastTheFileSizeLimitIsALostLineNotTheEnd) {
  test::TempHome home;
  auto log = std::make_shared<AppLog>(home.root());
  test::write_file(log->path(), std::string(100, 'x'));
  EXPECT_EXIT(
      {
        survive_file_size_limit();
        rlimit tight{};
        ::getrlimit(RLIMIT_FSIZE, &tight);
        tight.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &tight);
        auto state = make_engine_state();
        state->with([&](EngineState& s) { s.app_log = log; });
        write_app_log(*state, "INFO", "Application server ready");
        const bool warned = state->with([](EngineState& s) { return s.warnings.size() == 1; });
        std::_Exit(warned ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(std::filesystem::file_size(log->path()), 100u);
}

}  // namespace
}  // namespace mirval
