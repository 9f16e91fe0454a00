// The window's web process killed as the system kills it, in the real program against the
// stand-in engine: the page comes back from the engine as at start, with the being and its
// memories as they were, also while a restore holds the engine; a page that dies again right
// after is not loaded again, the window says so and closes. Each end is one line in the
// program's log.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "core/page_process_end.hpp"
#include "desktop/app_window.hpp"
#include "e2e/program_harness.hpp"
#include "e2e/webkit_harness.hpp"
#include "support/stand_in.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kShowsChat = R"JS(
  const text = document.getElementById('text');
  text.focus();
  return !document.getElementById('chat').classList.contains('hidden') && document.activeElement === text;)JS";

class WebProcessEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.openbox.managing());
    // A slow stream, so that an answer is still being written when the page dies; a restore's
    // verify that waits for `release`.
    ASSERT_TRUE(app.start({{"being", {{"born", true}, {"name", "Ada"}, {"nature", "calm"}}},
                           {"sample_memories", true},
                           {"converse", {{"chunk_delay_ms", 300}}},
                           {"being_actions",
                            {{"verify", {{"hold_until", release.string()}, {"effects", false}}},
                             {"restore", {{"effects", false}}}}}},
                          {test::program_under_test_path().string()}))
        << "the window did not appear";
    ASSERT_TRUE(shows_chat());
  }
  void TearDown() override {
    if (HasFailure()) test::save_screen("page-process-end-failed");
  }

  // The conversation screen is up and its message box takes the focus.
  bool shows_chat() {
    return eventually([&] { return app.in_page(kShowsChat) == "true"; }, 30s);
  }

  // Kills the program's web processes as the system does; their ids.
  std::vector<pid_t> kill_web_processes() {
    std::vector<pid_t> killed;
    eventually([&] { return !(killed = app.web_processes()).empty(); });
    for (pid_t pid : killed) ::kill(pid, SIGKILL);
    return killed;
  }

  // A web process runs that is none of these.
  bool new_web_process(const std::vector<pid_t>& old) {
    return eventually([&] {
      const auto now = app.web_processes();
      return std::any_of(now.begin(), now.end(),
                         [&](pid_t p) { return std::find(old.begin(), old.end(), p) == old.end(); });
    });
  }

  // The log's lines about the page's web process, without their time stamps.
  std::vector<std::string> web_process_lines() const {
    std::istringstream log(test::read_file(app.rig.home.state_home() / "com.mirval.desktop/app.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(log, line);)
      if (const auto at = line.find(" ERROR Application error; kind=web_process"); at != std::string::npos)
        out.push_back(line.substr(at + 1));
    return out;
  }

  json memories() const { return test::being_in(being_file)["memories"]; }

  // What the page's start screen says.
  std::string boot_text() {
    return app.in_page("return document.getElementById('boot').textContent;").value_or("");
  }

  test::ProgramWindow app;
  const fs::path being_file = app.rig.home.data_home() / "com.mirval.desktop/being/dozize.qov";
  const fs::path release = app.rig.home.root() / "release";
};

TEST_F(WebProcessEnd, APageKilledWhileAnAnswerIsWrittenComesBackFromTheEngine) {
  ASSERT_TRUE(app.type_in("#text", "one two three four five six seven eight nine ten"));
  ASSERT_TRUE(test::press_in(app.window, {"Return"}));
  ASSERT_TRUE(app.page_shows("You said: one"));
  const json kept = memories();  // the turn is stored as its answer starts
  ASSERT_GT(kept.size(), 3u) << kept;

  const auto killed = kill_web_processes();
  ASSERT_TRUE(new_web_process(killed)) << "no web process came back";
  ASSERT_TRUE(shows_chat()) << "the conversation screen did not come back";
  test::save_screen("page-process-end-reloaded");
  EXPECT_EQ(web_process_lines(), std::vector<std::string>{"ERROR Application error; kind=web_process_crashed; "
                                                          "where=web_view"});

  // The being is as it was: its memories in the engine and in the Memory panel, and the
  // conversation goes on.
  ASSERT_TRUE(app.open_panel("#memory-toggle"));
  EXPECT_TRUE(app.page_shows("You told me about the walk along the river."));
  EXPECT_EQ(memories(), kept);
  ASSERT_TRUE(app.type_in("#text", "after the reload"));
  ASSERT_TRUE(test::press_in(app.window, {"Return"}));
  EXPECT_TRUE(app.page_shows("You said: after the reload"));
  EXPECT_EQ(app.close(), 0);
}

// While a restore's verify runs the engine still serves, but the shell refuses the page's calls:
// the page loaded afresh then waits as during a start and comes up once the restore has ended.
TEST_F(WebProcessEnd, APageKilledDuringARestoresVerifyComesUpOnceTheRestoreHasEnded) {
  const fs::path backup = app.rig.home.root() / "old.qov.export";
  test::write_file(backup, "a backup");
  ASSERT_EQ(app.start_restore(backup), "sent");
  ASSERT_TRUE(eventually([&] { return app.rig.runs() == std::vector<std::string>{"engine", "verify"}; }, 60s));

  ASSERT_TRUE(new_web_process(kill_web_processes())) << "no web process came back";
  const std::string starting = "Starting the engine on this computer…";
  ASSERT_TRUE(eventually([&] { return boot_text() == starting; }, 30s)) << boot_text();
  std::this_thread::sleep_for(2s);  // time for the page's first status call and a retry or two
  EXPECT_EQ(boot_text(), starting);

  test::write_file(release, "");
  ASSERT_TRUE(eventually([&] { return app.rig.runs().size() == 4; }, 60s));
  EXPECT_EQ(app.rig.runs(), (std::vector<std::string>{"engine", "verify", "restore", "engine"}));
  ASSERT_TRUE(shows_chat()) << "the conversation screen did not come: " << boot_text() << "\n"
                            << testing::PrintToString(app.rig.log_lines());
  EXPECT_EQ(web_process_lines(), std::vector<std::string>{"ERROR Application error; kind=web_process_crashed; "
                                                          "where=web_view"});
  EXPECT_EQ(app.close(), 0);
}

TEST_F(WebProcessEnd, APageThatDiesAgainRightAfterItsReloadGivesWayToTheMessageAndTheWindowCloses) {
  const auto first = kill_web_processes();
  ASSERT_TRUE(new_web_process(first));
  ASSERT_TRUE(shows_chat());
  const auto page_colour = app.x.pixel(app.window, test::kQuietX, test::kQuietY);
  ASSERT_TRUE(page_colour.has_value());
  kill_web_processes();
  ASSERT_TRUE(eventually([&] { return web_process_lines().size() >= 2; }));
  // The dead page's last frame goes: the window shows the message in the theme's colours.
  EXPECT_TRUE(eventually([&] { return app.x.pixel(app.window, test::kQuietX, test::kQuietY) != page_colour; }));
  // Time enough for a reload that should not come.
  std::this_thread::sleep_for(3s);
  test::save_screen("page-process-end-stopped");
  EXPECT_EQ(app.web_processes(), std::vector<pid_t>{}) << "the page was loaded again";
  EXPECT_EQ(
      web_process_lines(),
      (std::vector<std::string>{"ERROR Application error; kind=web_process_crashed; where=web_view",
                                "ERROR Application error; kind=web_process_crashed; where=web_view_after_reload"}));
  EXPECT_EQ(app.close(), 0);
}

// The window itself: the second end soon after the reload takes the dead view out and puts the
// message in its place; the close still reaches the program.
TEST(WebProcessEndWindow, TheSecondEndSoonAfterTheReloadShowsTheMessage) {
  test::init_gtk_for_tests();
  const test::TestAssets assets(
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>:root { --bg: #101114; }</style></head>"
      "<body>page</body></html>");
  const AppContext context = assets.context();
  int closes = 0;
  WindowEvents events;
  events.close_requested = [&] { ++closes; };
  AppWindow window(context, CommandHandler{}, std::move(events));
  WebKitWebView* view = window.web_view();
  const auto shown = [&] { return gtk_bin_get_child(GTK_BIN(window.gtk_window())); };
  window.show();
  ASSERT_TRUE(test::wait_for_load(view));

  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(test::wait_for_load(view)) << "the page was not loaded afresh";
  EXPECT_EQ(shown(), GTK_WIDGET(view));
  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(test::spin_until([&] { return GTK_IS_LABEL(shown()); })) << "no message";
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(shown())), kWindowStoppedText);
  EXPECT_TRUE(gtk_widget_get_visible(shown()));
  test::save_screenshot("page-process-end-message");

  gtk_window_close(window.gtk_window());
  EXPECT_TRUE(test::spin_until([&] { return closes == 1; }));
}

}  // namespace
}  // namespace mirval
