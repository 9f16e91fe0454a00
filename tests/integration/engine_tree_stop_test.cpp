// Stopping the engine's whole tree, descendants that left its group included, against the
// stand-in engine.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "engine/process.hpp"
#include "engine/shutdown.hpp"
#include "support/engine_host.hpp"

namespace mirval {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

// One grandchild in the engine's group and three that leave it (see the stand-in's escapes).
const json kEscapingTree = {
    {"grandchildren", 1}, {"grandchild_escapes", {"setsid", "setpgid", "daemon"}}, {"grandchild_lifetime_s", 120}};

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  long parent = 0;
  std::sscanf(text.c_str() + text.rfind(')') + 1, " %*c %ld", &parent);
  return static_cast<pid_t>(parent);
}

class EngineTreeStop : public testing::Test {
 protected:
  // Starts a ready engine with the scenario; the grandchildren it records.
  std::vector<pid_t> start_tree(const json& scenario, std::size_t expected) {
    host.settle();
    host.state->with([](EngineState& s) {
      s.closing = false;
      s.handshake.reset();
      s.error.reset();
    });
    const std::size_t before = host.records().size();
    host.script(scenario);
    EXPECT_TRUE(start_engine(host.paths, host.state).ok());
    EXPECT_TRUE(wait_for_engine_ready(*host.state, 20s));
    std::vector<pid_t> out;
    EXPECT_TRUE(eventually([&] {
      out.clear();
      const auto records = host.records();
      for (std::size_t i = before; i < records.size(); ++i)
        if (records[i]["kind"] == "grandchild") out.push_back(records[i]["pid"].get<pid_t>());
      return out.size() == expected;
    }));
    for (pid_t pid : out) EXPECT_TRUE(test::process_alive(pid)) << pid;
    return out;
  }
  std::size_t log_count(std::string_view line) const {
    const auto log = host.log_lines();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
  }

  test::EngineHost host;
};

TEST_F(EngineTreeStop, DescendantsOutsideTheEnginesGroupAndSessionEndWithAClose) {
  struct Way {
    const char* shutdown;
    std::size_t failed_lines;
  };
  // Accepted and ended (its grandchildren then orphans), and refused (the tree is stopped after it).
  for (const Way way : {Way{"exit", 0}, Way{"status_200", 1}}) {
    SCOPED_TRACE(way.shutdown);
    json scenario = kEscapingTree;
    scenario["shutdown"] = way.shutdown;
    const auto tree = start_tree(scenario, 4);
    const std::size_t failed_before = log_count(kGracefulFailedLine);
    auto window = std::make_shared<test::RecordingWindow>();
    EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state, 5s));
    ASSERT_TRUE(window->wait_destroyed(60s));
    EXPECT_EQ(log_count(kGracefulFailedLine), failed_before + way.failed_lines);
    // The job's release is done once the window goes.
    for (pid_t pid : tree) EXPECT_FALSE(test::process_alive(pid)) << pid;
  }
}

TEST_F(EngineTreeStop, AnEngineGoneBeforeItsAcceptanceIsWholeStillAccepted) {
  start_tree({{"shutdown", "head_then_exit"}}, 0);
  const pid_t engine = host.engine_pid();
  auto window = std::make_shared<test::RecordingWindow>();
  EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state));
  ASSERT_TRUE(window->wait_destroyed(60s));
  EXPECT_EQ(log_count(kGracefulFailedLine), 0u);
  EXPECT_TRUE(eventually([&] { return log_count("INFO Application server stopped") == 1; }));
  EXPECT_FALSE(test::process_alive(engine));
}

TEST_F(EngineTreeStop, ATreeLeftAfterTheWaitWritesTheSecondLineAfterOneMoreLook) {
  const auto tree = start_tree({{"shutdown", "status_200"}, {"grandchildren", 2}}, 2);
  // A keeper that cannot act for now: its tree outlasts any wait.
  const pid_t keeper = parent_of(host.engine_pid());
  ASSERT_NE(keeper, ::getpid());
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);

  // No time to wait: after the stop, one look and no pause (a pause of an hour would show).
  shutdown_engine(*host.state, 5s, 0ms, 1h);
  const auto log = host.log_lines();
  const auto first = std::find(log.begin(), log.end(), kGracefulFailedLine);
  const auto second = std::find(log.begin(), log.end(), kTreeStillRunningLine);
  ASSERT_NE(second, log.end());
  EXPECT_LT(first, second);
  EXPECT_EQ(log_count(kTreeStillRunningLine), 1u);
  // The stopped keeper was ended by the job's release, and the engine's group with it.
  EXPECT_FALSE(test::process_alive(keeper));
  for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return !test::process_alive(pid); })) << pid;
}

TEST(JobWait, LooksOnceMoreWhenTheLimitHasPassed) {
  auto job = create_engine_job();
  ASSERT_TRUE(job);
  EXPECT_TRUE(wait_job_empty(*job, 0ms, 1h));
  auto sleeper = job->spawn("sleep", {"120"});
  ASSERT_TRUE(sleeper.ok());
  EXPECT_FALSE(wait_job_empty(*job, 0ms, 1h));
  job->terminate();
  EXPECT_TRUE(wait_job_empty(*job, 20s));
}

}  // namespace
}  // namespace mirval
