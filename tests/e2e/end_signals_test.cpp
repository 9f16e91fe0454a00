// The real program asked to end by a signal, as a logout, a shutdown, a service stop, Ctrl-C or a
// closed terminal ask it: it closes as its window does, the engine asked to stop first, and exits 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e/program_harness.hpp"
#include "support/stand_in.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Contains;

constexpr const char* kStopLine = "INFO Application server stopped";

TEST(EndSignals, EachEndSignalClosesInOrder) {
  const struct {
    const char* name;
    int sig;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProgramWindow app;
    ASSERT_TRUE(app.openbox.managing());
    ASSERT_TRUE(app.start()) << "the window did not appear";
    ASSERT_TRUE(app.requested("POST", "/status"));  // the engine has handshaked

    ASSERT_EQ(::kill(app.program->pid(), c.sig), 0);
    // The same signal again while the close runs changes nothing.
    EXPECT_TRUE(app.requested("POST", "/shutdown"));
    ::kill(app.program->pid(), c.sig);
    EXPECT_EQ(app.program->wait_exit(60s), 0);
    EXPECT_EQ(app.requests_to("POST", "/shutdown").size(), 1u);
    const auto log = app.rig.log_lines();
    EXPECT_THAT(log, Contains(kStopLine));
    EXPECT_THAT(log, testing::Not(Contains("Graceful shutdown failed; stopping engine process tree.")));
  }
}

// A restore holds a close back; the session's request to end is not repeated by whoever sent it,
// so it waits for the restore and then closes. The same session's end takes the web process
// meanwhile: that is the close's, neither a crash to log nor a page to load again.
TEST(EndSignals, AnEndSignalDuringARestoreClosesOnceTheRestoreHasEnded) {
  test::ProgramWindow app;
  ASSERT_TRUE(app.openbox.managing());
  const fs::path release = app.rig.home.root() / "release";
  const fs::path backup = app.rig.home.root() / "old.qov.export";
  test::write_file(backup, "a backup");
  ASSERT_TRUE(app.start(
      {{"being_actions",
        {{"verify", {{"hold_until", release.string()}, {"effects", false}}}, {"restore", {{"effects", false}}}}}},
      {test::program_under_test_path().string()}))
      << "the window did not appear";
  ASSERT_TRUE(app.requested("POST", "/status"));

  ASSERT_EQ(app.start_restore(backup), "sent");
  ASSERT_TRUE(test::eventually([&] { return app.rig.runs() == std::vector<std::string>{"engine", "verify"}; }, 60s));

  ASSERT_EQ(::kill(app.program->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(2s);  // time for the signal to do harm, were it to
  EXPECT_TRUE(app.program->running());
  EXPECT_TRUE(app.requests_to("POST", "/shutdown").empty());
  const auto web = app.web_processes();
  ASSERT_FALSE(web.empty());
  for (const pid_t pid : web) ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(2s);  // time for a reload that should not come
  EXPECT_EQ(app.web_processes(), std::vector<pid_t>{}) << "the page was loaded again";

  test::write_file(release, "");
  EXPECT_EQ(app.program->wait_exit(120s), 0);
  EXPECT_EQ(app.rig.runs(), (std::vector<std::string>{"engine", "verify", "restore", "engine"}));
  EXPECT_EQ(app.requests_to("POST", "/shutdown").size(), 2u);  // the restore's pause, then the close
  const auto log = app.rig.log_lines();
  EXPECT_THAT(log, Contains(kStopLine));
  EXPECT_THAT(log, testing::Not(Contains(testing::HasSubstr("Application error")))) << testing::PrintToString(log);
}

// A session's end sends SIGTERM to every process at once, a restore's action among them: the copy
// it was making and its journal go with it, the being stays as it was, and the next start finds
// no work file of the restore in the being's folder.
TEST(EndSignals, ASessionsEndDuringARestoreLeavesNoHalfMadeCopy) {
  test::ProgramWindow app;
  ASSERT_TRUE(app.openbox.managing());
  const fs::path never = app.rig.home.root() / "never";  // the copy waits half made for it
  ASSERT_TRUE(app.start({{"being_actions", {{"restore", {{"hold_in_copy", never.string()}}}}}},
                        {test::program_under_test_path().string()}))
      << "the window did not appear";
  ASSERT_TRUE(app.requested("POST", "/status"));
  const auto call = [&](const std::string& route, const json& body) {
    return app.in_page("return JSON.stringify(await window.__MIRVAL__.invoke('engine_call', " +
                       json{{"route", route}, {"body", body}}.dump() + "));");
  };
  ASSERT_NE(call("/birth", {{"name", "Ada"}, {"nature", "calm"}}), std::nullopt);
  ASSERT_EQ(call("/perceive", {{"kind", "text"}, {"text", "kept"}}), R"({"ok":true})");
  const fs::path folder = app.rig.home.data_home() / "com.mirval.desktop/being";
  const fs::path backup = app.rig.home.root() / "old.qov.export";
  fs::copy_file(folder / "dozize.qov", backup);
  const auto work_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(".restore-")) names.push_back(entry.path().filename());
    return names;
  };

  ASSERT_EQ(app.start_restore(backup), "sent");
  ASSERT_TRUE(test::eventually([&] { return work_files().size() == 2; }, 60s)) << "no half-made copy and journal";

  const auto everyone = test::processes_of_home(app.rig.home.root(), app.openbox.pid());
  for (const pid_t pid : everyone) ::kill(pid, SIGTERM);
  EXPECT_TRUE(app.program->wait_exit(120s).has_value());
  EXPECT_TRUE(
      test::eventually([&] { return test::processes_of_home(app.rig.home.root(), app.openbox.pid()).empty(); }, 60s));
  EXPECT_EQ(work_files(), std::vector<std::string>{});
  EXPECT_EQ(test::being_in(folder / "dozize.qov")["memories"], json({"kept"}));

  app.rig.script(json::object());
  ASSERT_TRUE(app.start(json::object(), {test::program_under_test_path().string()})) << "no window the next time";
  // Its engine serves the being, as it was.
  ASSERT_TRUE(test::eventually(
      [&] { return call("/status", json::object()).value_or("").find(R"("born":true)") != std::string::npos; }, 60s));
  EXPECT_EQ(work_files(), std::vector<std::string>{});
  EXPECT_EQ(call("/perceive", {{"kind", "text"}, {"text", "and more"}}), R"({"ok":true})");
  EXPECT_EQ(test::being_in(folder / "dozize.qov")["memories"], json({"kept", "and more"}));
}

}  // namespace
}  // namespace mirval
