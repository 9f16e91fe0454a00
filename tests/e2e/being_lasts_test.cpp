// The being a person makes lasts: born and talked with in the real program, backed up through the
// real save dialog, found again with its conversation after the program was closed and started
// again, and brought back as it was backed up by a restore, which keeps what came after as the
// safety copy. Each step is photographed into build/test-output/being-lasts-*.png.
#include <gtest/gtest.h>

#include "e2e/program_harness.hpp"
#include "support/stand_in.hpp"
#include "support/update_server.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Shown once the being's choices have come from the engine: the Settings panel has all its
// controls.
constexpr const char* kChoiceShown = "Minutes of quiet before the being tidies its memory";

class BeingLasts : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.openbox.managing()); }
  void TearDown() override {
    if (HasFailure()) shot("failed");
  }

  void shot(const std::string& step) { test::save_screen("being-lasts-" + step); }

  // The program aimed at an update endpoint on this machine that has nothing to offer.
  bool start() {
    return app.start(json::object(), test::program_under_test_argv({.manifest_url = server.url("/latest.json"),
                                                                    .ca_file = test::process_certificates().ca_file}));
  }

  // One turn as a person takes it: the text typed into the message box, Return, and the answer in
  // the log.
  bool say(const std::string& text) {
    return app.type_in("#text", text) && test::press_in(app.window, {"Return"}) &&
           app.page_shows("You said: " + text);
  }

  // Settings, then one of its controls (the backup's or the restore's).
  bool settings_control(const std::string& control) {
    return app.open_panel("#settings-toggle") && app.page_shows(kChoiceShown) && app.press_on(control, {"Return"});
  }

  json said(const fs::path& file) const { return test::being_in(file)["said"]; }

  test::ProgramWindow app;
  const fs::path home = app.rig.home.root();
  const fs::path being_file = app.rig.home.data_home() / "com.mirval.desktop/being/dozize.qov";
  const fs::path safety_file = app.rig.home.data_home() / "com.mirval.desktop/being-before-restore/dozize.qov";
  test::UpdateServer server{
      home / "update-server", test::process_certificates(), {{"/latest.json", {{"status", 204}}}}};
};

TEST_F(BeingLasts, ABeingBornTalkedWithAndBackedUpIsThereAgainAndRestoredAsItWas) {
  ASSERT_TRUE(start()) << "the window did not appear";
  ASSERT_TRUE(app.page_shows("Give birth"));
  ASSERT_TRUE(app.type_in("#name", "Ada"));
  ASSERT_TRUE(app.press_on("#birth-go", {"Return"}));
  ASSERT_TRUE(app.page_shows("Ada was born here."));
  ASSERT_TRUE(say("Hello there"));
  ASSERT_TRUE(say("We planted tomatoes"));
  shot("01-talked");

  const fs::path backup = home / "ada-backup";
  ASSERT_TRUE(settings_control("#support-backup"));
  ASSERT_TRUE(test::answer_dialog("Back up my being",
                                  {{"key", "ctrl+a"}, {"type", "--delay", "20", backup.string()}, {"key", "Return"}}));
  const std::string backup_file = backup.string() + ".qov.export";
  ASSERT_TRUE(app.page_shows("Backup saved: " + backup_file));
  shot("02-backed-up");
  EXPECT_EQ(app.close(), 0);

  // Started again: the being, its memories of the conversation and a greeting are there.
  ASSERT_TRUE(start()) << "the window did not appear a second time";
  ASSERT_NE(app.page_showing({"Ada", "Good to see you again.", "remembers on its own · 2 memories"}), "");
  ASSERT_TRUE(app.open_panel("#memory-toggle"));
  ASSERT_NE(app.page_showing({"Hello there", "We planted tomatoes"}), "");
  shot("03-started-again");
  ASSERT_TRUE(say("The tomatoes are red now"));
  shot("04-talked-again");

  ASSERT_TRUE(settings_control("#support-restore"));
  ASSERT_TRUE(test::answer_dialog("Restore my being",
                                  {{"key", "ctrl+l"}, {"type", "--delay", "20", backup_file}, {"key", "Return"}}));
  ASSERT_TRUE(app.page_shows("This replaces your current being"));
  ASSERT_TRUE(app.press_on("#being-transfer-restore", {"Return"}));
  ASSERT_TRUE(app.page_shows("Being restored"));
  shot("05-restored");
  EXPECT_EQ(said(being_file), json({"Hello there", "We planted tomatoes"}));
  EXPECT_EQ(said(safety_file), json({"Hello there", "We planted tomatoes", "The tomatoes are red now"}));

  // Continue loads the page again from the engine that runs the restored being.
  ASSERT_TRUE(app.press_on("#being-transfer-continue", {"Return"}));
  ASSERT_NE(app.page_showing({"Ada", "Good to see you again.", "remembers on its own · 2 memories"}), "");
  shot("06-as-backed-up");
}

}  // namespace
}  // namespace mirval
