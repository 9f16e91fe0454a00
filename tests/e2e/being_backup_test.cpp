// A backup and a restore from the real window: the page's bridge, the real save and open
// dialogs answered through the keyboard, the stand-in engine paused and started again.
#include <gtest/gtest.h>

#include <functional>

#include "desktop/app_window.hpp"
#include "desktop/gtk_file_dialogs.hpp"
#include "desktop/page_commands.hpp"
#include "e2e/program_harness.hpp"
#include "e2e/webkit_harness.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "support/stand_in.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class BeingBackupWindow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.managing());
    test::init_gtk_for_tests();
    fs::create_directories(documents);
    ASSERT_TRUE(start_engine(host.paths, host.state).ok());

    CommandContext commands;
    commands.state = host.state;
    commands.paths = host.paths;
    commands.find_known_folder = [this](KnownFolder) -> std::optional<fs::path> { return documents; };
    commands.dialogs =
        std::make_shared<GtkFileDialogs>([this]() -> GtkWindow* { return window ? window->gtk_window() : nullptr; });
    auto slot = std::make_shared<std::weak_ptr<ShellWindow>>();
    window = std::make_shared<AppWindow>(app, page_command_handler(std::move(commands), slot), WindowEvents{});
    *slot = window;
    window->show();
    ASSERT_TRUE(test::wait_for_load(window->web_view()));
  }
  void TearDown() override {
    window.reset();
    test::spin_for(200ms);
  }

  // One command through the page's bridge: its value as JSON, or {"rejected": text}.
  json invoke(const std::string& command, const json& args = json::object()) {
    std::string error;
    const std::string body = "try { return JSON.stringify(await window.__MIRVAL__.invoke(" + json(command).dump() +
                             ", " + args.dump() + ")); } catch (e) { return JSON.stringify({rejected: e}); }";
    const std::string text = test::run_in_page(window->web_view(), body, &error, 240s);
    if (!error.empty()) return json{{"rejected", error}};
    return json::parse(text);
  }

  // An exclusive command is refused while a request is in flight, and one of the page's own polls
  // may be at that moment: the person tries again, as here.
  static json until_admitted(const std::function<json()>& attempt) {
    const json busy = {{"rejected", kBeingBusyText}};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    json answer = attempt();
    while (answer == busy && std::chrono::steady_clock::now() < deadline) {
      test::spin_for(200ms);
      answer = attempt();
    }
    return answer;
  }

  test::Openbox openbox;
  test::EngineHost host;
  AppContext app = generated_context();
  fs::path documents = host.home.root() / "Documents";
  std::shared_ptr<AppWindow> window;
};

TEST_F(BeingBackupWindow, ABeingBackedUpAndRestoredThroughTheRealDialogsAnswersAgain) {
  ASSERT_TRUE(
      test::spin_until([&] { return host.state->with([](EngineState& s) { return s.handshake.has_value(); }); }, 60s));
  // The page has booted (it asked for the being's status) and has no request left in flight.
  ASSERT_TRUE(test::spin_until([&] { return !host.requests().empty(); }, 60s));
  ASSERT_TRUE(test::spin_until([&] { return host.state->with([](EngineState& s) { return s.in_flight == 0; }); }, 30s));
  test::spin_for(500ms);
  const fs::path file = documents / "ada-backup";
  const auto engine_call = [&](const std::string& route, const json& body) {
    return invoke("engine_call", {{"route", route}, {"body", body}});
  };
  ASSERT_EQ(engine_call("/birth", {{"name", "Ada"}, {"nature", "calm"}})["name"], "Ada");
  ASSERT_EQ(engine_call("/perceive", {{"kind", "text"}, {"text", "as it was"}}), (json{{"ok", true}}));

  // The save dialog opens in Documents with today's name; the person types another, without
  // the extension, which is added.
  const json backup = until_admitted([&] {
    test::Person person("Back up my being",
                        {{"key", "ctrl+a"}, {"type", "--delay", "20", file.string()}, {"key", "Return"}});
    const json answer = invoke("backup_being");
    EXPECT_TRUE(person.done());
    return answer;
  });
  EXPECT_EQ(backup, (json{{"ok", true}, {"path", file.string() + ".qov.export"}}));
  ASSERT_TRUE(fs::exists(file.string() + ".qov.export"));
  test::save_screenshot("being-backup-done");

  // The engine started after the backup keeps the being and takes more.
  ASSERT_EQ(engine_call("/perceive", {{"kind", "text"}, {"text", "changed since"}}), (json{{"ok", true}}));
  json chosen;
  {
    test::Person person(
        "Restore my being",
        {{"key", "ctrl+l"}, {"type", "--delay", "20", file.string() + ".qov.export"}, {"key", "Return"}});
    chosen = invoke("choose_being_backup");
    EXPECT_TRUE(person.done());
  }
  ASSERT_EQ(chosen, json(file.string() + ".qov.export"));
  const json restored = until_admitted([&] { return invoke("restore_being", {{"path", chosen}}); });
  const fs::path safety = being_dir(host.paths).parent_path() / "being-before-restore";
  EXPECT_EQ(restored, (json{{"ok", true}, {"safety_copy", safety.string()}}));
  EXPECT_EQ(test::being_in(being_dir(host.paths) / "dozize.qov")["memories"], json({"as it was"}));
  EXPECT_EQ(test::being_in(safety / "dozize.qov")["memories"], json({"as it was", "changed since"}));

  // The engine runs again with the being as it was backed up, and it answers through the page.
  const json status = engine_call("/status", json::object());
  EXPECT_EQ(status["name"], "Ada") << status.dump();
  EXPECT_EQ(status["memory_brief"], (json{{"episodes", 1}})) << status.dump();
  EXPECT_EQ(host.runs(), (std::vector<std::string>{"engine", "backup", "engine", "verify", "restore", "engine"}));
  std::size_t shutdowns = 0;
  for (auto& r : host.requests()) shutdowns += r["path"] == "/shutdown";
  EXPECT_EQ(shutdowns, 2u);
}

}  // namespace
}  // namespace mirval
