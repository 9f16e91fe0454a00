// The program's window as the desktop first meets it: what its first frames show, and the
// window class that ties it to its desktop entry.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/program_harness.hpp"

namespace mirval {
namespace {

using namespace std::chrono_literals;

// A pixel a white or light-grey frame is made of; the page's own text is far too sparse to make
// up most of a frame.
bool light(std::uint32_t rgb) {
  return (rgb >> 16 & 0xff) >= 0xc0 && (rgb >> 8 & 0xff) >= 0xc0 && (rgb & 0xff) >= 0xc0;
}

double light_share(const test::WindowPicture& picture) {
  if (picture.pixels.empty()) return 0;
  std::size_t count = 0;
  for (std::uint32_t rgb : picture.pixels) count += light(rgb);
  return static_cast<double>(count) / static_cast<double>(picture.pixels.size());
}

class FirstFrames : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.openbox.managing());
    // No update check: it would leave the machine.
    test::turn_off_update_check(app.rig.home);
  }

  test::ProgramWindow app;
};

TEST_F(FirstFrames, NoFrameFromTheFirstMapUntilThePageHasBootedIsLight) {
  app.rig.script(nlohmann::json::object());
  app.program = std::make_unique<test::Process>(std::vector<std::string>{test::program_path().string()});
  // Watched as closely as the screen can be read, from the moment the window is first mapped.
  test::Window window = 0;
  for (const auto give_up = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < give_up;) {
    const auto found = app.x.find("MIRVAL");
    if (found && app.x.viewable(*found)) {
      window = *found;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(window, 0u) << "the window did not appear";

  // Until the page has asked the engine for its status, and a few frames more to see it drawn.
  std::vector<double> shares;
  int after_boot = 0;
  for (const auto give_up = std::chrono::steady_clock::now() + 60s;
       after_boot < 10 && std::chrono::steady_clock::now() < give_up;) {
    const test::WindowPicture picture(app.x, window);
    shares.push_back(light_share(picture));
    if (shares.size() <= 3) test::save_screen("first-frame-" + std::to_string(shares.size()));
    if (after_boot > 0 || app.requested("POST", "/status")) ++after_boot;
  }
  test::save_screen("first-frame-booted");
  ASSERT_EQ(after_boot, 10) << "the page did not boot";
  for (std::size_t i = 0; i < shares.size(); ++i)
    EXPECT_LT(shares[i], 0.5) << "frame " << i << " of " << shares.size() << " is mostly light";
}

TEST_F(FirstFrames, TheWindowClassIsTheOneItsDesktopEntryNames) {
  std::ifstream entry(std::string(MIRVAL_SOURCE_DIR) + "/shell/linux/com.mirval.desktop.desktop");
  std::string wm_class;
  for (std::string line; std::getline(entry, line);)
    if (line.starts_with("StartupWMClass=")) wm_class = line.substr(15);
  ASSERT_FALSE(wm_class.empty()) << "the desktop entry names no window class";

  const test::Window window = app.start();
  ASSERT_TRUE(window);
  // Docks match the entry's StartupWMClass against WM_CLASS.
  EXPECT_EQ(app.x.class_name(window), wm_class);
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace mirval
