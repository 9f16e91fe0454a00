// The side panels in the real window, against the stand-in engine: the Vault stores a key, the
// Memory panel forgets a memory, Settings leads to the licence screen. Driven through the
// keyboard and mouse; each panel is photographed for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/program_harness.hpp"

namespace mirval {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kKey = "sk-panel-test-4711";

class Panels : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.openbox.managing());
    // A being lives here already, with memories and facts, so the window opens on the
    // conversation. The test-only program lets the test find the controls by their ids.
    window = app.start({{"being",
                         {{"born", true},
                          {"name", "Ada"},
                          {"nature", "calm"},
                          {"memory_status", {{"state", "on"}, {"reason", nullptr}}},
                          {"memory_brief", {{"episodes", 3}}}}},
                         {"sample_memories", true}},
                       {test::program_under_test_path().string()});
    ASSERT_TRUE(window) << "the window did not appear";
  }

  std::string page() { return app.page(); }
  bool page_shows(const std::string& text) { return app.page_shows(text); }
  bool open_panel(const std::string& toggle) { return app.open_panel(toggle); }
  bool press_on(const std::string& selector, const std::vector<std::string>& keys, const std::string& name = {}) {
    return app.press_on(selector, keys, name);
  }
  std::vector<json> bodies_of(const std::string& path) const { return app.bodies_of(path); }
  std::size_t requests_holding(const std::string& text) const {
    const auto all = app.rig.requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const json& r) { return r.dump().find(text) != std::string::npos; });
  }

  test::ProgramWindow app;
  test::Window window = 0;
};

TEST_F(Panels, EachPanelDoesItsWorkInTheRealWindow) {
  ASSERT_TRUE(page_shows("remembers on its own"));

  // Vault: the brains of the stand-in, then a key for the first vendor (Anthropic).
  ASSERT_TRUE(open_panel("#vault-toggle"));
  ASSERT_TRUE(page_shows("Brains (first available answers)"));
  EXPECT_TRUE(page_shows("Anthropic"));
  EXPECT_TRUE(page_shows("key: no"));
  EXPECT_TRUE(page_shows("Memory is on"));
  // The key field, with the first vendor chosen, and its Save.
  ASSERT_TRUE(app.type_in("#key-value", kKey));
  ASSERT_TRUE(press_on("#key-save", {"Return"}));
  ASSERT_TRUE(eventually([&] { return !bodies_of("/secrets").empty(); }));
  EXPECT_EQ(bodies_of("/secrets"), (std::vector<json>{{{"name", "claude_api_key"}, {"value", kKey}}}));
  EXPECT_TRUE(page_shows("key: yes"));
  const std::string vault = page();
  ASSERT_FALSE(vault.empty());
  EXPECT_EQ(vault.find(kKey), std::string::npos) << "the page shows the key";
  EXPECT_EQ(requests_holding(kKey), 1u) << "the key went to the engine more than once";
  test::save_screen("panels-vault");

  // Memory: the facts, then the first memory forgotten through the dialog.
  ASSERT_TRUE(open_panel("#memory-toggle"));
  ASSERT_TRUE(page_shows("Facts you have told me about yourself"));
  EXPECT_TRUE(page_shows("City: Lisbon (previously: Porto)"));
  EXPECT_TRUE(page_shows("You told me about the walk along the river."));
  test::save_screen("panels-memory");
  // The first memory's Forget, then Forget in the dialog that asks again.
  ASSERT_TRUE(press_on("#memory-list button", {"Return"}, "Forget"));
  ASSERT_TRUE(app.focus_control("#forget-confirm"));
  test::save_screen("panels-forget-dialog");
  ASSERT_TRUE(press_on("#forget-confirm", {"Return"}));
  ASSERT_TRUE(eventually([&] { return !bodies_of("/memory/forget").empty(); }));
  EXPECT_EQ(bodies_of("/memory/forget"), (std::vector<json>{{{"episode_id", 101}}}));
  EXPECT_TRUE(eventually([&] { return page().find("walk along the river") == std::string::npos; }, 30s));
  EXPECT_TRUE(page_shows("We planned the garden for spring."));

  // Settings: versions and the being's choices, then the licence screen.
  ASSERT_TRUE(open_panel("#settings-toggle"));
  ASSERT_TRUE(page_shows("Being's choices"));
  EXPECT_TRUE(page_shows("Engine: 0.0.0-stand-in"));
  EXPECT_TRUE(page_shows("Minutes of quiet before the being tidies its memory"));
  EXPECT_TRUE(page_shows(" UTC"));
  test::save_screen("panels-settings");
  ASSERT_TRUE(press_on("#open-licence", {"Return"}));
  const bool licence_open = page_shows("Back to Settings");
  test::save_screen("panels-licence");
  ASSERT_TRUE(licence_open);
  EXPECT_TRUE(eventually([&] { return page().find("Loading licence...") == std::string::npos; }, 30s));
  const std::string licence = page();
  EXPECT_EQ(licence.find("Being's choices"), std::string::npos) << "the Settings panel is still open";
}

}  // namespace
}  // namespace mirval
