// One person's whole way through the real program, from an empty home folder: the first start,
// the being's birth, a conversation, every panel, a key in the Vault, a backup and a restore
// through the real file dialogs, a diagnostics export. Each step is photographed into
// build/test-output/journey-*.png. At the end the stand-in engine's record shows that every
// request carried the token of the engine it went to, and no log or archive holds a token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "e2e/program_harness.hpp"
#include "support/run_tool.hpp"
#include "support/stand_in.hpp"
#include "support/test_signer.hpp"
#include "support/update_server.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kKey = "sk-journey-test-4711";
// Shown once the being's choices have come from the engine: the Settings panel has all its
// controls.
constexpr const char* kChoiceShown = "Minutes of quiet before the being tidies its memory";

class Journey : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.openbox.managing()); }
  // A step that failed leaves its picture too.
  void TearDown() override {
    if (HasFailure()) shot("failed");
  }

  // Every step leaves a picture for a person to look at.
  void shot(const std::string& step) { test::save_screen("journey-" + step); }

  // A real dialog of the program's: photographed once it is up, then answered with these keys.
  bool photograph_and_answer(const std::string& title, const std::string& step,
                             const std::vector<std::vector<std::string>>& commands) {
    if (!test::act_in_window(title, {})) return false;
    shot(step);
    return test::answer_dialog(title, commands);
  }

  // The endpoint offers 0.4.0, signed, with a stand-in installer that notes how it was started.
  void offer_update() {
    const std::string installer = "#!/bin/sh\necho \"$0|$*\" > '" + ran.string() + ".tmp'\nmv '" + ran.string() +
                                  ".tmp' '" + ran.string() + "'\n";
    test::write_file(home / "installer.bin", installer);
    const json manifest = {
        {"version", "0.4.0"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url("/installer")}, {"signature", signer.signature(installer, "version:0.4.0")}}}}}};
    server.set_routes({{"/latest.json", {{"status", 200}, {"body", manifest.dump()}}},
                       {"/installer", {{"status", 200}, {"body_file", (home / "installer.bin").string()}}}});
  }

  test::ProgramWindow app;
  const fs::path home = app.rig.home.root();
  const fs::path being_file = app.rig.home.data_home() / "com.mirval.desktop/being/dozize.qov";
  // Until the update step, the endpoint has nothing to offer.
  test::UpdateServer server{
      home / "update-server", test::process_certificates(), {{"/latest.json", {{"status", 204}}}}};
  test::TestSigner signer;
  const fs::path ran = home / "installer-ran";
};

TEST_F(Journey, APersonGoesTheWholeWayFromAnEmptyHome) {
  ASSERT_FALSE(fs::exists(app.rig.home.data_home() / "com.mirval.desktop"));
  ASSERT_FALSE(fs::exists(app.rig.home.state_home() / "com.mirval.desktop"));

  // First start: the engine starts, the page offers the birth. The answer comes in chunks.
  const std::vector<std::string> program =
      test::program_under_test_argv({.manifest_url = server.url("/latest.json"),
                                     .pubkey = signer.public_key(),
                                     .ca_file = test::process_certificates().ca_file,
                                     .installer_temp_root = home});
  ASSERT_TRUE(app.start({{"converse", {{"chunk_delay_ms", 40}}}}, program)) << "the window did not appear";
  ASSERT_TRUE(app.page_shows("Give birth"));
  shot("01-first-start");

  // The birth: the name, then "Give birth" with the nature the page chose.
  ASSERT_TRUE(app.type_in("#name", "Ada"));
  ASSERT_TRUE(app.press_on("#birth-go", {"Return"}));
  ASSERT_TRUE(app.requested("POST", "/birth"));
  const json birth = app.bodies_of("/birth").at(0);
  EXPECT_EQ(birth["name"], "Ada");
  ASSERT_TRUE(app.page_shows("Ada was born here."));
  shot("02-born");
  // A conversation, typed into the message box.
  ASSERT_TRUE(app.type_in("#text", "Hello there"));
  ASSERT_TRUE(test::press_in(app.window, {"Return"}));
  ASSERT_TRUE(app.requested("POST", "/converse"));
  EXPECT_EQ(app.bodies_of("/converse").at(0)["text"], "Hello there");
  ASSERT_TRUE(app.page_shows("You said: Hello there"));
  shot("03-answer");

  // The Vault: a key for the first vendor, the one chosen at first. It goes to the engine once
  // and is never shown.
  ASSERT_TRUE(app.open_panel("#vault-toggle"));
  ASSERT_NE(app.page_showing({"Brains (first available answers)", "key: no"}), "");
  ASSERT_TRUE(app.type_in("#key-value", kKey));
  ASSERT_TRUE(app.press_on("#key-save", {"Return"}));
  ASSERT_TRUE(eventually([&] { return !app.bodies_of("/secrets").empty(); }));
  EXPECT_EQ(app.bodies_of("/secrets"), (std::vector<json>{{{"name", "claude_api_key"}, {"value", kKey}}}));
  const std::string vault = app.page_showing({"key: yes"});
  ASSERT_NE(vault, "");
  EXPECT_THAT(vault, Not(HasSubstr(kKey)));
  shot("04-vault-key");

  // Memory.
  ASSERT_TRUE(app.open_panel("#memory-toggle"));
  ASSERT_TRUE(app.page_shows("Facts you have told me about yourself"));
  shot("05-memory");

  // Settings, then the licence screen.
  ASSERT_TRUE(app.open_panel("#settings-toggle"));
  ASSERT_NE(app.page_showing({kChoiceShown, "Engine: 0.0.0-stand-in"}), "");
  shot("06-settings");
  ASSERT_TRUE(app.press_on("#open-licence", {"Return"}));
  ASSERT_TRUE(app.page_shows("Back to Settings"));
  EXPECT_TRUE(eventually([&] { return app.page().find("Loading licence...") == std::string::npos; }, 30s));
  shot("07-licence");

  // A backup through the real save dialog: the name typed without its extension, which is added.
  ASSERT_TRUE(app.open_panel("#settings-toggle"));
  ASSERT_TRUE(app.page_shows(kChoiceShown));
  const fs::path backup = home / "ada-backup";
  ASSERT_TRUE(app.press_on("#support-backup", {"Return"}));
  ASSERT_TRUE(
      photograph_and_answer("Back up my being", "08-backup-dialog",
                            {{"key", "ctrl+a"}, {"type", "--delay", "20", backup.string()}, {"key", "Return"}}));
  const std::string backup_file = backup.string() + ".qov.export";
  ASSERT_TRUE(app.page_shows("Backup saved: " + backup_file));
  shot("09-backed-up");
  ASSERT_TRUE(fs::exists(backup_file));

  // A restore through the real open dialog. The page asks once more, then says where the safety
  // copy went.
  ASSERT_TRUE(app.press_on("#support-restore", {"Return"}));
  ASSERT_TRUE(photograph_and_answer("Restore my being", "10-restore-dialog",
                                    {{"key", "ctrl+l"}, {"type", "--delay", "20", backup_file}, {"key", "Return"}}));
  ASSERT_TRUE(app.page_shows("This replaces your current being"));
  shot("11-restore-confirm");
  ASSERT_TRUE(app.press_on("#being-transfer-restore", {"Return"}));
  ASSERT_TRUE(app.page_shows("Being restored"));
  shot("12-restored");
  EXPECT_EQ(test::being_in(being_file)["said"], json({"Hello there"}));
  EXPECT_EQ(test::being_in(being_file.parent_path().parent_path() / "being-before-restore/dozize.qov")["name"], "Ada");
  EXPECT_EQ(app.rig.runs(), (std::vector<std::string>{"engine", "backup", "engine", "verify", "restore", "engine"}));
  // Continue loads the page again, from the engine that now runs the restored being, which has
  // talked with the person before.
  ASSERT_TRUE(app.press_on("#being-transfer-continue", {"Return"}));
  ASSERT_TRUE(app.page_shows("Good to see you again."));
  shot("13-after-restore");

  // A diagnostics export through the real save dialog.
  ASSERT_TRUE(app.open_panel("#settings-toggle"));
  ASSERT_NE(app.page_showing({kChoiceShown}), "");
  const fs::path archive = home / "journey-diagnostics.zip";
  ASSERT_TRUE(app.press_on("#support-diagnostics", {"Return"}));
  ASSERT_TRUE(
      photograph_and_answer("Export diagnostics", "14-diagnostics-dialog",
                            {{"key", "ctrl+a"}, {"type", "--delay", "20", archive.string()}, {"key", "Return"}}));
  ASSERT_TRUE(app.page_shows("Diagnostics exported."));
  shot("15-diagnostics-exported");
  auto [check, tested] = test::run_command_output("unzip -t '" + archive.string() + "'");
  EXPECT_EQ(tested, 0) << check;
  auto [contents, unpacked] = test::run_command_output("unzip -p '" + archive.string() + "'");
  EXPECT_EQ(unpacked, 0);
  EXPECT_THAT(contents, HasSubstr("INFO App started; version="));

  // An update, found by Check for updates in Settings.
  offer_update();
  ASSERT_TRUE(app.press_on("#update-check", {"Return"}));
  ASSERT_TRUE(app.page_shows("Update ready — 0.4.0."));
  shot("16-update-found");
  // The band that offers the restart comes after a quiet while and hides at any key or press
  // elsewhere, so the person clicks its first button, Restart now, the new one left of the panel.
  const test::WindowPicture quiet(app.x, app.window);
  std::optional<std::pair<int, int>> restart;
  ASSERT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(200ms);  // a picture is costly; the band comes in seconds
        return (restart = test::new_button_pair(quiet, test::WindowPicture(app.x, app.window), test::kPanelX - 8))
            .has_value();
      },
      60s))
      << "the update band did not appear";
  shot("17-update-band");
  ASSERT_TRUE(test::xdotool({"mousemove", "--window", std::to_string(app.window), std::to_string(restart->first),
                             std::to_string(restart->second), "click", "1"}));
  // The installer runs in the program's place, which ends cleanly.
  EXPECT_EQ(app.program->wait_exit(60s), 0);
  shot("18-program-ended");
  ASSERT_TRUE(eventually([&] { return fs::exists(ran); }, 30s));
  EXPECT_THAT(test::read_file(ran), HasSubstr("|--passive"));
  EXPECT_EQ(server.count("/installer"), 1u);

  // Every request carried the token of the engine run it went to (a new one for each start).
  std::vector<std::string> tokens;
  std::size_t requests = 0;
  for (const auto& r : app.rig.records()) {
    if (r["kind"] == "token") tokens.push_back(r["token"]);
    if (r["kind"] != "request") continue;
    ++requests;
    ASSERT_FALSE(tokens.empty()) << r.dump();
    EXPECT_EQ(r["headers"].value("authorization", ""), "Bearer " + tokens.back()) << r.dump();
  }
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_GT(requests, 10u);
  // No token in any file the program wrote (its logs among them) nor inside the archive. The
  // record and the scenario are the test's own.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file() || entry.path() == home / "engine-record.jsonl" ||
        entry.path() == home / "engine-scenario.json")
      continue;
    ++files;
    const std::string bytes = test::read_file(entry.path());
    for (const auto& token : tokens) EXPECT_THAT(bytes, Not(HasSubstr(token))) << entry.path();
  }
  EXPECT_TRUE(fs::exists(app.rig.home.state_home() / "com.mirval.desktop/app.log"));
  EXPECT_GT(files, 3u);
  for (const auto& token : tokens) EXPECT_THAT(contents, Not(HasSubstr(token)));
  for (const auto& request : server.requests())
    for (const auto& token : tokens) EXPECT_THAT(request.dump(), Not(HasSubstr(token)));
}

}  // namespace
}  // namespace mirval
