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

// A spot of the conversation log with no control under it, left of every panel.
constexpr int kQuietX = 30, kQuietY = 200;
// A spot in the left padding of an open panel (panels are 420 px wide at the window's right
// edge): a click there makes the panel the place where Tab goes on from, whatever its layout.
constexpr int kPanelX = 900 - 420 + 8, kPanelY = 400;
constexpr const char* kKey = "sk-panel-test-4711";
constexpr const char* kUpdatesUnavailable =
    "Update settings could not be loaded. Close and open Settings to try again.";

class Panels : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.managing());
    // A being lives here already, so the window opens on the conversation.
    rig.script({{"being",
                 {{"born", true},
                  {"name", "Ada"},
                  {"nature", "calm"},
                  {"memory_status", {{"state", "on"}, {"reason", nullptr}}},
                  {"memory_brief", {{"episodes", 3}}}}}});
    program = std::make_unique<test::Process>(std::vector<std::string>{test::program_path().string()});
    window = x.wait_for("MIRVAL").value_or(0);
    ASSERT_TRUE(window) << "the window did not appear";
  }
  void TearDown() override {
    if (program && program->running() && window) {
      x.request_close(window);
      program->wait_exit(60s);
    }
    eventually([&] { return test::processes_of_home(rig.home.root(), openbox.pid()).empty(); });
  }

  // The page's text; a busy machine sometimes hands back an empty copy, which is asked again,
  // so that "the page does not show X" is never concluded from nothing.
  std::string page() {
    std::string text;
    eventually([&] { return !(text = test::page_text(window, kQuietX, kQuietY)).empty(); }, 30s);
    return text;
  }
  bool page_shows(const std::string& text) {
    return eventually([&] { return page().find(text) != std::string::npos; }, 30s);
  }
  // The header's toggles are the last controls before the conversation log: Memory, Settings,
  // Vault. Reading the page leaves the focus in the log, so Shift+Tab walks back to them.
  bool open_panel(int toggles_back) {
    if (page().empty()) return false;
    std::vector<std::string> keys(toggles_back, "shift+Tab");
    keys.push_back("Return");
    return test::press_in(window, keys);
  }
  // Tabs from the start of the open panel, then these keys.
  bool in_panel(int tabs, const std::vector<std::string>& then) {
    if (!test::xdotool({"mousemove", "--window", std::to_string(window), std::to_string(kPanelX),
                        std::to_string(kPanelY), "click", "1"}))
      return false;
    std::vector<std::string> keys(tabs, "Tab");
    keys.insert(keys.end(), then.begin(), then.end());
    return test::press_in(window, keys);
  }
  std::vector<json> bodies_of(const std::string& path) const {
    std::vector<json> out;
    for (auto& r : rig.requests())
      if (r["method"] == "POST" && r["path"] == path) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::size_t requests_holding(const std::string& text) const {
    const auto all = rig.requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const json& r) { return r.dump().find(text) != std::string::npos; });
  }

  test::StandInRig rig;
  test::Openbox openbox;
  test::XView x;
  std::unique_ptr<test::Process> program;
  test::Window window = 0;
};

TEST_F(Panels, EachPanelDoesItsWorkInTheRealWindow) {
  ASSERT_TRUE(page_shows("remembers on its own"));

  // Vault: the brains of the stand-in, then a key for the first vendor (Anthropic).
  ASSERT_TRUE(open_panel(1));
  ASSERT_TRUE(page_shows("Brains (first available answers)"));
  EXPECT_TRUE(page_shows("Anthropic"));
  EXPECT_TRUE(page_shows("key: no"));
  EXPECT_TRUE(page_shows("Memory is on"));
  // Past each cloud brain's switch and Use, and the local brain's Use, onto the vendor, the key.
  ASSERT_TRUE(in_panel(7, {}));
  ASSERT_TRUE(test::type_into(window, kKey));
  ASSERT_TRUE(test::press_in(window, {"Tab", "Return"}));
  ASSERT_TRUE(eventually([&] { return !bodies_of("/secrets").empty(); }));
  EXPECT_EQ(bodies_of("/secrets"), (std::vector<json>{{{"name", "claude_api_key"}, {"value", kKey}}}));
  EXPECT_TRUE(page_shows("key: yes"));
  const std::string vault = page();
  ASSERT_FALSE(vault.empty());
  EXPECT_EQ(vault.find(kKey), std::string::npos) << "the page shows the key";
  EXPECT_EQ(requests_holding(kKey), 1u) << "the key went to the engine more than once";
  test::save_screen("panels-vault");

  // Memory: the facts, then the first memory forgotten through the dialog.
  ASSERT_TRUE(open_panel(3));
  ASSERT_TRUE(page_shows("Facts you have told me about yourself"));
  EXPECT_TRUE(page_shows("City: Lisbon (previously: Porto)"));
  EXPECT_TRUE(page_shows("You told me about the walk along the river."));
  test::save_screen("panels-memory");
  // Past the facts switch, the two facts' Strike out and Refresh, onto the first Forget. The
  // dialog puts the focus on Cancel; reading the page now would move it, so the keys go first.
  ASSERT_TRUE(in_panel(5, {"Return"}));
  ASSERT_TRUE(test::xdotool({"sleep", "1"}));
  test::save_screen("panels-forget-dialog");
  ASSERT_TRUE(test::press_in(window, {"Tab", "Return"}));  // from Cancel onto Forget
  ASSERT_TRUE(eventually([&] { return !bodies_of("/memory/forget").empty(); }));
  EXPECT_EQ(bodies_of("/memory/forget"), (std::vector<json>{{{"episode_id", 101}}}));
  EXPECT_TRUE(eventually([&] { return page().find("walk along the river") == std::string::npos; }, 30s));
  EXPECT_TRUE(page_shows("We planned the garden for spring."));

  // Settings: versions and the being's choices, then the licence screen.
  ASSERT_TRUE(open_panel(2));
  ASSERT_TRUE(page_shows("Being's choices"));
  EXPECT_TRUE(page_shows("Engine: 0.0.0-stand-in"));
  EXPECT_TRUE(page_shows("Minutes of quiet before the being tidies its memory"));
  EXPECT_TRUE(page_shows(" UTC"));
  test::save_screen("panels-settings");
  // Open Vault, the theme, the update switch when it can be used, Check for updates, three
  // choices with their Save (the fixed one is skipped), the mode choice of this computer's row
  // when it is shown, Pack and move, Report, the licence.
  const std::string settings = page();
  ASSERT_FALSE(settings.empty());
  const bool switch_usable = settings.find(kUpdatesUnavailable) == std::string::npos;
  const bool mode_row = settings.find("How this computer runs MIRVAL") != std::string::npos;
  ASSERT_TRUE(in_panel(12 + (switch_usable ? 1 : 0) + (mode_row ? 1 : 0), {"Return"}));
  const bool licence_open = page_shows("Back to Settings");
  test::save_screen("panels-licence");
  ASSERT_TRUE(licence_open);
  EXPECT_TRUE(eventually([&] { return page().find("Loading licence...") == std::string::npos; }, 30s));
  const std::string licence = page();
  EXPECT_EQ(licence.find("Being's choices"), std::string::npos) << "the Settings panel is still open";
}

}  // namespace
}  // namespace mirval
