// An engine that misbehaves as a whole, against the shell's own launch and commands: one that
// floods both output streams at full speed while the person talks to it, and one that takes
// every connection and never answers. The shell goes on and closes cleanly either way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/dispatcher.hpp"
#include "core/tasks.hpp"
#include "engine/commands.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "engine/shutdown.hpp"
#include "support/engine_host.hpp"
#include "support/no_new_workers.hpp"
#include "support/recording_bridge.hpp"
#include "support/soft_limit.hpp"

namespace mirval {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;
using Kind = test::RecordingBridge::Kind;

class EngineFaults : public testing::Test {
 protected:
  void start_ready(const json& scenario) {
    host.script(scenario);
    ASSERT_TRUE(start_engine(host.paths, host.state).ok());
    ASSERT_TRUE(wait_for_engine_ready(*host.state, 30s));
  }
  CallId dispatch(const std::string& name, const json& args) {
    CommandContext context;
    context.paths = host.paths;
    context.bridge = bridge;
    context.state = host.state;
    dispatch_command(context, name, args, ++calls_);
    return calls_;
  }
  test::RecordingBridge::Entry answer(CallId id) {
    auto entry = bridge->wait_answer(id, 120s);
    if (!entry) throw std::runtime_error("no answer");
    return *entry;
  }
  std::string spoken_words() const {
    std::string text;
    for (const auto& payload : bridge->payloads("engine://converse")) {
      const json line = json::parse(payload)["line"];
      if (line.value("t", "") == "token") text += line.value("text", "");
    }
    return text;
  }
  // The close of the window: the engine asked to stop, then its tree stopped and its end logged.
  void close_window() {
    auto window = std::make_shared<test::RecordingWindow>();
    ASSERT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state));
    ASSERT_TRUE(window->wait_destroyed(120s));
    ASSERT_TRUE(host.wait_for_log_line("INFO Application server stopped"));
  }

  test::EngineHost host;
  std::shared_ptr<test::RecordingBridge> bridge = std::make_shared<test::RecordingBridge>();
  CallId calls_ = 0;
};

TEST_F(EngineFaults, ConversationsGoOnWhileTheEngineFloodsStdoutAndStderr) {
  start_ready({{"flood", true}, {"being", {{"born", true}, {"name", "Ada"}}}});
  const pid_t engine = host.engine_pid();
  for (const std::string text : {"hello there", "still listening", "one more"}) {
    SCOPED_TRACE(text);
    const std::size_t before = bridge->payloads("engine://converse").size();
    const auto turn = answer(dispatch("engine_converse", {{"conversation", "c"}, {"text", text}}));
    ASSERT_EQ(turn.kind, Kind::resolve) << turn.text;
    EXPECT_EQ(std::stoul(turn.text), bridge->payloads("engine://converse").size() - before);
  }
  EXPECT_EQ(spoken_words(), "You said: hello thereYou said: still listeningYou said: one more");
  EXPECT_EQ(answer(dispatch("engine_status", json::object())).kind, Kind::resolve);
  EXPECT_TRUE(test::process_alive(engine));  // still flooding: nothing above waited for it to stop

  close_window();
  EXPECT_FALSE(test::process_alive(engine));
  // Nothing of the flood is the shell's business: only the engine's own start and stop are logged.
  EXPECT_EQ(host.log_lines(),
            (std::vector<std::string>{"INFO Application server starting", "INFO Application server ready",
                                      "INFO Application server stopped"}));
}

// More hung calls than the task pool once had workers: none of them holds back the exit task.
TEST_F(EngineFaults, CallsToAnEngineThatNeverAnswersEndWithTheEngineAndTheShellCloses) {
  constexpr std::size_t kHung = 100;
  const json hang = {{"hang", true}};
  start_ready({{"routes", {{"/status", hang}, {"/memory/top", hang}, {"/converse", hang}}}});
  std::vector<std::pair<CallId, std::string>> calls = {
      {dispatch("engine_status", json::object()), "/status"},
      {dispatch("engine_converse", {{"conversation", "c"}, {"text", "anyone there?"}}), "/converse"},
  };
  while (calls.size() < kHung)
    calls.emplace_back(dispatch("engine_call", {{"route", "memory/top"}, {"body", json::object()}}), "/memory/top");
  const std::string base =
      "http://127.0.0.1:" + std::to_string(host.state->with([](EngineState& s) { return s.handshake->port; }));
  ASSERT_TRUE(eventually([&] { return host.requests().size() >= kHung; }, 60s));
  // Commands that need no engine still answer meanwhile.
  EXPECT_EQ(answer(dispatch("licence_text", json::object())).kind, Kind::resolve);
  for (const auto& [id, route] : calls) EXPECT_FALSE(bridge->wait_answer(id, 0ms)) << route;

  close_window();
  for (const auto& [id, route] : calls) {
    const auto failed = answer(id);
    EXPECT_EQ(failed.kind, Kind::reject) << route;
    EXPECT_EQ(failed.text, "error sending request for url (" + base + route + ")");
  }
  EXPECT_EQ(host.state->with([](EngineState& s) { return s.in_flight; }), 0u);
  // Each failure logs its step's phrase, never the client's text; they end in any order.
  std::vector<std::string> expected = {"INFO Application server starting", "INFO Application server ready",
                                       "INFO Application server stopped", "ERROR Application stream failed"};
  expected.resize(expected.size() + kHung - 1, "ERROR Application request failed");
  EXPECT_THAT(host.log_lines(), testing::UnorderedElementsAreArray(expected));
}

// A flood of calls to an engine that never answers them, with few descriptors to spare and, at
// the end, no thread to be had. The calls past the limit fail at once and unsent; those in flight
// hold a socket each and nothing more, so the status and a conversation, which need no thread, are
// still asked and answered; a command that needs a thread and finds none fails alone, and the
// close still closes.
TEST_F(EngineFaults, AFloodOfHungCallsStaysWithinTheLimitsAndTheShellStillAnswersAndCloses) {
  constexpr std::size_t kBeyond = 20;
  const json hang = {{"hang", true}};
  start_ready({{"routes", {{"/memory/top", hang}}}, {"being", {{"born", true}, {"name", "Ada"}}}});
  const auto sent = [&] {
    const auto requests = host.requests();
    return std::count_if(requests.begin(), requests.end(), [](const json& r) { return r["path"] == "/memory/top"; });
  };
  // One descriptor for each call in flight and a few to spare: three each would run out.
  const test::SoftLimit descriptors(RLIMIT_NOFILE, test::open_descriptors() + kEngineRequestLimit + 64);

  std::vector<CallId> hung;
  while (hung.size() < kEngineRequestLimit)
    hung.push_back(dispatch("engine_call", {{"route", "memory/top"}, {"body", json::object()}}));
  ASSERT_TRUE(eventually([&] { return sent() == kEngineRequestLimit; }, 120s));
  for (std::size_t i = 0; i < kBeyond; ++i) {
    const auto refused = answer(dispatch("engine_call", {{"route", "memory/top"}, {"body", json::object()}}));
    EXPECT_EQ(refused.kind, Kind::reject);
    EXPECT_EQ(refused.text, kTooManyRequestsText);
  }
  EXPECT_EQ(sent(), kEngineRequestLimit);

  test::NoNewWorkers no_threads;
  no_threads.hold_idle_workers();
  const auto status = answer(dispatch("engine_status", json::object()));
  ASSERT_EQ(status.kind, Kind::resolve) << status.text;
  EXPECT_EQ(json::parse(status.text)["ready"], true);
  const auto turn = answer(dispatch("engine_converse", {{"conversation", "c"}, {"text", "anyone there?"}}));
  EXPECT_EQ(turn.kind, Kind::resolve) << turn.text;
  EXPECT_EQ(spoken_words(), "You said: anyone there?");
  const auto stranded = answer(dispatch("app_info", json::object()));
  EXPECT_EQ(stranded.kind, Kind::reject);
  EXPECT_EQ(stranded.text, kNoThreadText);
  for (const CallId id : hung) EXPECT_FALSE(bridge->wait_answer(id, 0ms));

  const std::string url =
      "http://127.0.0.1:" + std::to_string(host.state->with([](EngineState& s) { return s.handshake->port; })) +
      "/memory/top";
  close_window();
  for (const CallId id : hung) {
    const auto failed = answer(id);
    EXPECT_EQ(failed.kind, Kind::reject);
    EXPECT_EQ(failed.text, "error sending request for url (" + url + ")");
  }
  EXPECT_EQ(host.state->with([](EngineState& s) { return s.in_flight; }), 0u);
  std::vector<std::string> expected = {
      "INFO Application server starting",
      "INFO Application server ready",
      "ERROR Application error; kind=thread_unavailable; where=app_info; code=11",
      "ERROR Application error; kind=thread_unavailable; where=exit; code=11",
      "Graceful shutdown failed; stopping engine process tree.",
      "INFO Application server stopped"};
  expected.resize(expected.size() + kBeyond + kEngineRequestLimit, "ERROR Application request failed");
  EXPECT_THAT(host.log_lines(), testing::UnorderedElementsAreArray(expected));
}

}  // namespace
}  // namespace mirval
