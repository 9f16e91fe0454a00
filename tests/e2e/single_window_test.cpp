// The real program under Xvfb and openbox: one window per sign-in.
#include <gtest/gtest.h>

#include "e2e/program_harness.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

using namespace std::chrono_literals;

TEST(SingleWindow, SecondStartRestoresTheFirstWindowAndEndsQuietly) {
  test::TempHome home;
  test::Openbox openbox;
  ASSERT_TRUE(openbox.managing());
  test::XView x;
  test::turn_off_update_check(home);

  test::Process first({test::program_path().string()});
  auto window = x.wait_for("MIRVAL");
  ASSERT_TRUE(window) << "the first copy's window did not appear";
  EXPECT_EQ(x.size(*window), std::make_pair(900, 640));
  test::save_screen("single-window-first");

  // Until its engine is ready and its page has marked this version as seen, the first copy still
  // writes to its own files (its start-up update check is off and writes nothing).
  const auto log = home.state_home() / "com.mirval.desktop/app.log";
  const auto logged = [&](const std::string& line) {
    return test::eventually([&] { return test::read_file(log).find(line) != std::string::npos; }, 60s);
  };
  ASSERT_TRUE(logged("Application server ready"));
  ASSERT_TRUE(test::eventually(
      [&] { return std::filesystem::exists(home.data_home() / "com.mirval.desktop/seen-version.txt"); }, 60s));

  test::Process minimise({"xdotool", "windowminimize", std::to_string(*window)});
  ASSERT_EQ(minimise.wait_exit(10s), 0);
  ASSERT_TRUE(test::eventually([&] { return x.iconified(*window); }));
  const auto data = [&] {
    return std::make_pair(test::snapshot_tree(home.state_home() / "com.mirval.desktop"),
                          test::snapshot_tree(home.data_home() / "com.mirval.desktop"));
  };
  const auto before = data();

  test::Process second({test::program_path().string()});
  EXPECT_EQ(second.wait_exit(30s), 0);
  EXPECT_TRUE(test::eventually([&] { return !x.iconified(*window) && x.viewable(*window); }))
      << "the first window was not restored";
  EXPECT_EQ(data(), before) << "the second start touched the first copy's files";
  EXPECT_TRUE(first.running());
  EXPECT_NE(test::read_file(log).find("App started"), std::string::npos);
  test::save_screen("single-window-restored");

  // Closing the window ends the program.
  x.request_close(*window);
  EXPECT_EQ(first.wait_exit(60s), 0);
}

}  // namespace
}  // namespace mirval
