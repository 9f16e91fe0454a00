// An engine that misbehaves as a whole, against the shell's own launch and commands: one that
// floods both output streams at full speed while the person talks to it, and one that takes
// every connection and never answers. The shell goes on and closes cleanly either way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "engine/shutdown.hpp"
#include "support/engine_host.hpp"
#include "support/recording_bridge.hpp"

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
  // The close of the window: the engine asked to stop, then its tree stopped.
  void close_window() {
    auto window = std::make_shared<test::RecordingWindow>();
    ASSERT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state));
    ASSERT_TRUE(window->wait_destroyed(120s));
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

}  // namespace
}  // namespace mirval
