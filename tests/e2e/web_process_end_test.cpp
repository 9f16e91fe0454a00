// The window's web process killed as the system kills it, in the real program against the
// stand-in engine: the page comes back from the engine as at start, with the being and its
// memories as they were, and a page that dies again right after is left as it is, the window
// closable. Each end is one line in the program's log.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "desktop/page_process_end.hpp"
#include "e2e/program_harness.hpp"
#include "log/redaction.hpp"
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
    // A slow stream, so that an answer is still being written when the page dies.
    ASSERT_TRUE(app.start({{"being", {{"born", true}, {"name", "Ada"}, {"nature", "calm"}}},
                           {"sample_memories", true},
                           {"converse", {{"chunk_delay_ms", 300}}}},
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

  test::ProgramWindow app;
  const fs::path being_file = app.rig.home.data_home() / "com.mirval.desktop/being/dozize.qov";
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

TEST_F(WebProcessEnd, APageThatDiesAgainRightAfterItsReloadIsLeftAndTheWindowCloses) {
  const auto first = kill_web_processes();
  ASSERT_TRUE(new_web_process(first));
  ASSERT_TRUE(shows_chat());
  kill_web_processes();
  ASSERT_TRUE(eventually([&] { return web_process_lines().size() >= 2; }));
  // Time enough for a reload that should not come.
  std::this_thread::sleep_for(3s);
  test::save_screen("page-process-end-left");
  EXPECT_EQ(app.web_processes(), std::vector<pid_t>{}) << "the page was loaded again";
  EXPECT_EQ(
      web_process_lines(),
      (std::vector<std::string>{"ERROR Application error; kind=web_process_crashed; where=web_view",
                                "ERROR Application error; kind=web_process_crashed; where=web_view_after_reload"}));
  EXPECT_EQ(app.close(), 0);
}

// The line for each of WebKit's reasons, and whether the page is loaded afresh: always, unless
// the page that ended was itself loaded afresh only moments before.
TEST(WebProcessEndLine, NamesTheReasonAndReloadsUnlessTheReloadedPageEndedSoon) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    WebKitWebProcessTerminationReason reason;
    std::optional<std::chrono::steady_clock::time_point> reloaded_at;
    const char* line;
    bool reload;
  };
  const Case cases[] = {
      {WEBKIT_WEB_PROCESS_CRASHED, std::nullopt, "Application error; kind=web_process_crashed; where=web_view", true},
      {WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, std::nullopt,
       "Application error; kind=web_process_exceeded_memory_limit; where=web_view", true},
      {WEBKIT_WEB_PROCESS_TERMINATED_BY_API, std::nullopt,
       "Application error; kind=web_process_terminated_by_api; where=web_view", true},
      {WEBKIT_WEB_PROCESS_CRASHED, now - kReloadedPageSettles + 1s,
       "Application error; kind=web_process_crashed; where=web_view_after_reload", false},
      {WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, now,
       "Application error; kind=web_process_exceeded_memory_limit; where=web_view_after_reload", false},
      {WEBKIT_WEB_PROCESS_CRASHED, now - kReloadedPageSettles,
       "Application error; kind=web_process_crashed; where=web_view", true},
  };
  for (const Case& c : cases) {
    const PageProcessEnd end = page_process_end(c.reason, c.reloaded_at, now);
    EXPECT_EQ(end.log_line, c.line);
    EXPECT_EQ(end.reload, c.reload) << c.line;
    // Every such line is one the log admits as it is.
    EXPECT_EQ(filter_log_message(end.log_line), end.log_line);
  }
}

}  // namespace
}  // namespace mirval
