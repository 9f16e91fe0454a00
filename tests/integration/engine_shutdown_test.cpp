// Closing the window and stopping the engine's process tree, against the stand-in engine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/panic.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "engine/shutdown.hpp"
#include "support/engine_host.hpp"

namespace mirval {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

class EngineShutdown : public testing::Test {
 protected:
  void start_ready(const json& scenario = json::object()) {
    host.script(scenario);
    ASSERT_TRUE(start_engine(host.paths, host.state).ok());
    ASSERT_TRUE(wait_for_engine_ready(*host.state, 20s));
  }
  std::size_t log_count(std::string_view line) const {
    const auto log = host.log_lines();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
  }
  std::vector<json> shutdown_requests() const {
    std::vector<json> out;
    for (auto& r : host.requests())
      if (r["path"] == "/shutdown") out.push_back(r);
    return out;
  }
  std::vector<pid_t> grandchildren() const {
    std::vector<pid_t> out;
    for (auto& r : host.records())
      if (r["kind"] == "grandchild") out.push_back(r["pid"].get<pid_t>());
    return out;
  }

  test::EngineHost host;
  std::shared_ptr<test::RecordingWindow> window = std::make_shared<test::RecordingWindow>();
};

TEST_F(EngineShutdown, CloseAsksTheEngineAndDestroysTheWindowOnce) {
  start_ready();
  const pid_t engine = host.engine_pid();
  const auto token = host.state->with([](EngineState& s) { return s.handshake->token; });

  EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state));
  EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state));  // changes nothing
  ASSERT_TRUE(window->wait_destroyed(30s));
  EXPECT_FALSE(handle_window_event(window, WindowEvent::destroyed, host.state));

  const auto requests = shutdown_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["body"], "{}");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(test::process_alive(engine));
  EXPECT_TRUE(eventually([&] { return log_count("INFO Application server stopped") == 1; }));
  EXPECT_EQ(log_count(kGracefulFailedLine), 0u);
}

TEST_F(EngineShutdown, AnEngineThatDoesNotStopIsStoppedAfterTheGrace) {
  for (const char* mode : {"status_200", "no_exit", "hang"}) {
    SCOPED_TRACE(mode);
    host.settle();
    host.state->with([](EngineState& s) {
      s.closing = false;
      s.handshake.reset();
      s.error.reset();
    });
    start_ready({{"shutdown", mode}});
    const pid_t engine = host.engine_pid();
    const std::size_t failed_before = log_count(kGracefulFailedLine);
    auto closing_window = std::make_shared<test::RecordingWindow>();
    EXPECT_TRUE(handle_window_event(closing_window, WindowEvent::close_requested, host.state, 1500ms));
    ASSERT_TRUE(closing_window->wait_destroyed(30s));
    EXPECT_EQ(log_count(kGracefulFailedLine), failed_before + 1);
    EXPECT_TRUE(eventually([&] { return !test::process_alive(engine); }));
  }
}

TEST_F(EngineShutdown, CloseWaitsForAStartingEngineToHandshake) {
  host.script({{"handshake_delay_ms", 700}});
  ASSERT_TRUE(start_engine(host.paths, host.state).ok());
  EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state));
  ASSERT_TRUE(window->wait_destroyed(30s));
  EXPECT_EQ(shutdown_requests().size(), 1u);
  EXPECT_EQ(log_count(kGracefulFailedLine), 0u);
}

TEST_F(EngineShutdown, CloseDuringBeingWorkAndDestroyWithoutClose) {
  start_ready();
  host.state->with([](EngineState& s) { s.being_work = s.busy = true; });
  EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state));
  EXPECT_FALSE(window->wait_destroyed(300ms));
  EXPECT_FALSE(host.state->with([](EngineState& s) { return s.closing; }));

  // The window goes some other way: the tree is stopped, the engine is not asked.
  const pid_t engine = host.engine_pid();
  EXPECT_FALSE(handle_window_event(window, WindowEvent::destroyed, host.state));
  EXPECT_TRUE(eventually([&] { return !test::process_alive(engine); }));
  EXPECT_TRUE(shutdown_requests().empty());
}

// The close is marked begun before the exit task runs, so a later close request changes nothing:
// the exit task must destroy the window however it ends. Here another holder poisons the state
// lock while the task waits for the engine's answer, and the task's next hold panics.
TEST_F(EngineShutdown, AnExitTaskThatPanicsStillDestroysTheWindowAndSaysSo) {
  start_ready({{"shutdown", "hang"}});
  const pid_t engine = host.engine_pid();
  const auto reports = std::make_shared<std::atomic<int>>(0);  // the hook may outlive a failed test
  set_panic_hook([reports] { ++*reports; });
  std::atomic<bool> exit_panicked = false;

  EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state, 3s,
                                  [&] { exit_panicked = !window->destroyed(); }));
  EXPECT_TRUE(eventually([&] { return shutdown_requests().size() == 1; }, 60s));
  EXPECT_THROW(host.state->with([](EngineState&) { throw Panic("a bug in a hold"); }), Panic);
  EXPECT_TRUE(window->wait_destroyed(120s));
  EXPECT_TRUE(exit_panicked);  // and before the window went
  EXPECT_GE(*reports, 1);

  // What the poisoned state can no longer stop: the engine, whose reader then ends too.
  ::kill(engine, SIGKILL);
  EXPECT_TRUE(eventually([&] { return host.state.use_count() == 1; }, 60s));
  host.state = make_engine_state();
  set_panic_hook(nullptr);
}

TEST_F(EngineShutdown, WorkerStopsTheWholeGroupGrandchildrenIncluded) {
  start_ready({{"shutdown", "no_exit"}, {"grandchildren", 3}, {"grandchild_stdio", "inherit"}});
  ASSERT_TRUE(eventually([&] { return grandchildren().size() == 3; }));
  const pid_t engine = host.engine_pid();

  spawn_shutdown_worker(host.state, 1s, 10s);
  EXPECT_TRUE(host.state->with([](EngineState& s) { return s.closing; }));
  for (pid_t pid : grandchildren()) EXPECT_FALSE(test::process_alive(pid)) << pid;
  EXPECT_TRUE(eventually([&] { return !test::process_alive(engine); }));
  const auto log = host.log_lines();
  EXPECT_EQ(log_count(kGracefulFailedLine), 1u);
  EXPECT_EQ(log_count(kTreeStillRunningLine), 0u);
}

TEST_F(EngineShutdown, TheEngineTreeDiesWithAKilledShell) {
  // The first grandchild calls setsid, and three more leave the engine's group in other ways:
  // all of them are still the engine's tree.
  host.script({{"grandchildren", 3},
               {"grandchild_stdio", "inherit"},
               {"grandchild_new_session", true},
               {"grandchild_escapes", {"setsid", "setpgid", "daemon"}},
               {"grandchild_lifetime_s", 120}});
  const auto helper = test::start_helper_shell({MIRVAL_ENGINE_HOST_HELPER, MIRVAL_APP_DIR});
  const pid_t shell = helper.shell, engine = helper.engine;
  ASSERT_NE(engine, 0) << "the helper could not start the engine";
  ASSERT_TRUE(test::process_alive(engine));
  ASSERT_TRUE(eventually([&] { return grandchildren().size() == 6; }));
  // The shell's only child is the job's keeper, the engine's parent.
  const auto others = test::child_processes(shell);
  ASSERT_EQ(others.size(), 1u);
  const pid_t keeper = others[0];
  const auto kept = test::child_processes(keeper);
  EXPECT_NE(std::find(kept.begin(), kept.end(), engine), kept.end());

  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !test::process_alive(engine); }));
  for (pid_t pid : grandchildren()) EXPECT_TRUE(eventually([&] { return !test::process_alive(pid); })) << pid;
  EXPECT_TRUE(eventually([&] { return !test::process_alive(keeper); }));
}

}  // namespace
}  // namespace mirval

namespace mirval {
namespace {

// The pause of a being backup: the tree is stopped while not closing, the state cleared for the
// next engine. The stopped engine's end, seen after that, must leave the cleared state alone.
TEST_F(EngineShutdown, AStoppedEnginesEndLeavesTheStateForTheNextOne) {
  start_ready();
  const pid_t engine = host.engine_pid();
  ASSERT_TRUE(stop_engine_tree_blocking(*host.state, 10s));
  host.state->with([](EngineState& s) {
    s.handshake.reset();
    s.error.reset();
    s.download_start.reset();
  });
  ASSERT_TRUE(eventually([&] { return !test::process_alive(engine); }));
  ASSERT_TRUE(host.wait_for_log_line("INFO Application server stopped"));
  EXPECT_FALSE(host.state->with([](EngineState& s) { return s.error.has_value() || s.handshake.has_value(); }));
}

}  // namespace
}  // namespace mirval
