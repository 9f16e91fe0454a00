// The real program under Xvfb and openbox with the stand-in engine behind it, driven through
// the keyboard and mouse the way a person uses it.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/run.hpp"
#include "e2e/program_harness.hpp"
#include "support/soft_limit.hpp"

namespace mirval {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;
using testing::Contains;
using testing::IsEmpty;

class Program : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.openbox.managing()); }

  // Starts the program and waits for its window.
  test::Window start(const json& scenario = json::object()) {
    const test::Window window = app.start(scenario);
    if (!window) ADD_FAILURE() << "the window did not appear";
    return window;
  }
  std::vector<json> requests_to(const std::string& method, const std::string& path) const {
    return app.requests_to(method, path);
  }
  bool requested(const std::string& method, const std::string& path) const { return app.requested(method, path); }
  bool page_shows(test::Window, const std::string& text) { return app.page_shows(text); }
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (auto& r : rig.requests()) out.push_back(r["headers"].value("authorization", ""));
    return out;
  }

  test::ProgramWindow app;
  test::StandInRig& rig = app.rig;
  test::XView& x = app.x;
  std::unique_ptr<test::Process>& program = app.program;
};

TEST_F(Program, APersonNamesTheBeingAndHearsItsAnswer) {
  const test::Window window = start();
  ASSERT_TRUE(window);
  EXPECT_EQ(x.size(window), std::make_pair(900, 640));

  // engine_status said ready, so the page asked the engine for its status, with the token.
  ASSERT_TRUE(requested("POST", "/status"));
  ASSERT_TRUE(page_shows(window, "engine ready"));
  EXPECT_TRUE(page_shows(window, "Give birth"));
  test::save_screen("program-ready");

  // The click that read the page left the focus on it: Tab reaches the name first.
  ASSERT_TRUE(test::press_in(window, {"Tab"}));
  ASSERT_TRUE(test::type_into(window, "Ada"));
  ASSERT_TRUE(test::press_in(window, {"Tab", "Tab", "Return"}));  // past the nature, onto "Give birth"
  ASSERT_TRUE(requested("POST", "/birth"));
  EXPECT_EQ(json::parse(requests_to("POST", "/birth")[0]["body"].get<std::string>())["name"], "Ada");
  ASSERT_TRUE(page_shows(window, "Ada was born here."));

  // The conversation screen puts the focus into the message box.
  ASSERT_TRUE(test::press_in(window, {"Tab"}));
  ASSERT_TRUE(test::type_into(window, "Hello there"));
  ASSERT_TRUE(test::press_in(window, {"Return"}));
  ASSERT_TRUE(requested("POST", "/converse"));
  EXPECT_EQ(json::parse(requests_to("POST", "/converse")[0]["body"].get<std::string>())["text"], "Hello there");
  // The answer reaches the window only through the streamed lines.
  EXPECT_TRUE(page_shows(window, "You said: Hello there"));
  test::save_screen("program-answer");

  const auto sent = tokens();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].starts_with("Bearer ") && sent[0].size() > 20) << sent[0];
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [&](const std::string& t) { return t == sent[0]; }));
}

// A throw on the main thread, where a thread or memory that cannot be had would throw: the run
// ends as a panic with the abnormal exit, not in std::terminate (an abort, no exit code).
TEST_F(Program, AThrowOnTheMainThreadEndsTheRunWithTheAbnormalExit) {
  test::turn_off_update_check(rig.home);
  program = std::make_unique<test::Process>(std::vector<std::string>{
      test::program_under_test_path().string(), "--throw-when-shown", "a fault on the main thread"});
  EXPECT_EQ(program->wait_exit(120s), kAbnormalExit);
}

// Engine requests in flight hold a socket each: the program takes all the descriptors it may have
// at start, not the usual soft limit of 1,024.
TEST_F(Program, StartsWithItsSoftLimitOnOpenFilesRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  test::Window window = 0;
  {
    const test::SoftLimit usual(RLIMIT_NOFILE, 1024);
    window = start();
  }
  ASSERT_TRUE(window);
  rlimit its{};
  ASSERT_EQ(::prlimit(program->pid(), RLIMIT_NOFILE, nullptr, &its), 0);
  EXPECT_EQ(its.rlim_cur, own.rlim_max);
}

TEST_F(Program, ClosingTheWindowStopsTheWholeEngineTree) {
  // Two grandchildren in the engine's group, and three that leave it: all are its tree.
  const test::Window window = start(
      {{"grandchildren", 2}, {"grandchild_escapes", {"setsid", "setpgid", "daemon"}}, {"grandchild_lifetime_s", 120}});
  ASSERT_TRUE(window);
  ASSERT_TRUE(requested("POST", "/status"));
  const pid_t engine = rig.engine_pid();
  ASSERT_GT(engine, 0);
  std::vector<pid_t> grandchildren;
  ASSERT_TRUE(eventually([&] {
    grandchildren.clear();
    for (auto& r : rig.records())
      if (r["kind"] == "grandchild") grandchildren.push_back(r["pid"].get<pid_t>());
    return grandchildren.size() == 5;
  }));
  EXPECT_EQ(test::group_members(engine).size(), 3u);  // the engine leads its own group

  x.request_close(window);
  EXPECT_EQ(program->wait_exit(60s), 0);
  test::save_screen("program-closed");
  EXPECT_EQ(requests_to("POST", "/shutdown").size(), 1u);
  EXPECT_FALSE(test::process_alive(engine));
  EXPECT_TRUE(eventually([&] { return test::group_members(engine).empty(); }));
  for (pid_t pid : grandchildren) EXPECT_FALSE(test::process_alive(pid)) << pid;
  // The engine's last event was still logged before the program ended.
  const auto log = rig.log_lines();
  EXPECT_THAT(log, Contains("INFO Application server stopped"));
  EXPECT_THAT(log, testing::Not(Contains("Graceful shutdown failed; stopping engine process tree.")));
}

TEST_F(Program, AnEngineThatFindsAnotherCopyRunningLeavesTheDuplicateWindowText) {
  const test::Window window = start({{"exit_before_handshake", 3}});
  ASSERT_TRUE(window);
  EXPECT_TRUE(page_shows(window, "MIRVAL is already open in another window. Close this window and use the other one."));
  EXPECT_TRUE(page_shows(window, "already open"));
  test::save_screen("program-duplicate-window");
  EXPECT_THAT(rig.requests(), IsEmpty());

  x.request_close(window);
  EXPECT_EQ(program->wait_exit(60s), 0);
  EXPECT_THAT(rig.log_lines(), Contains("ERROR Application server failed"));
}

}  // namespace
}  // namespace mirval
