// start_engine's failures and fall-backs, the output-lost event and the readiness decision,
// against the stand-in engine.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "engine/command_line.hpp"
#include "engine/job.hpp"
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

class EngineStart : public testing::Test {
 protected:
  bool logged(const std::string& line) const {
    const auto log = host.log_lines();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  std::vector<json> argv_records() const {
    std::vector<json> out;
    for (auto& r : host.records())
      if (r["kind"] == "argv") out.push_back(r);
    return out;
  }

  test::EngineHost host;
};

TEST_F(EngineStart, WithoutRuntimeJsonTheEngineStartsWithAWarning) {
  AppPaths paths = host.paths;
  paths.resource_dir = host.home.root() / "resources-without-runtime";
  std::filesystem::create_directories(paths.resource_dir / "runtime");
  ASSERT_TRUE(start_engine(paths, host.state).ok());
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 20s));
  EXPECT_EQ(host.state->with([](EngineState& s) { return s.warnings; }),
            std::vector<std::string>{std::string(kModelStartText)});
  EXPECT_TRUE(logged("WARN Local model files unavailable"));
  const auto argv = argv_records();
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_EQ(std::find(argv[0]["argv"].begin(), argv[0]["argv"].end(), "--runtime"), argv[0]["argv"].end());
}

TEST_F(EngineStart, AnEngineThatCannotRunSaysWhyAndNothingStarts) {
  // What a person meets when the engine is missing, or its launcher's interpreter is (python3
  // not installed): the log keeps the errno, standard error the system's sentence.
  struct Case {
    const char* name;
    std::optional<std::string> launcher;  // the file at mirval-engine, when there is one
    std::string said;                     // what standard error says after the engine's path
  };
  const Case cases[] = {
      {"no engine", std::nullopt, ": No such file or directory"},
      {"no interpreter", "#!/nonexistent/python3\n", ": /nonexistent/python3: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EngineHost fresh;
    AppPaths paths = fresh.paths;
    paths.exe_dir = fresh.home.root() / "engine-folder";
    std::filesystem::create_directories(paths.exe_dir);
    const auto engine = paths.exe_dir / "mirval-engine";
    if (c.launcher) {
      std::ofstream(engine) << *c.launcher;
      std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
    }
    testing::internal::CaptureStderr();
    const auto started = start_engine(paths, fresh.state);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), kModelStartText);
    EXPECT_EQ(said, "MIRVAL: the engine could not be started: " + engine.string() + c.said + "\n");
    // The line as it reached the file: the log's allow-list keeps the code.
    const auto log = fresh.log_lines();
    EXPECT_EQ(std::count(log.begin(), log.end(), "ERROR Application server failed; code=2"), 1)
        << testing::PrintToString(log);
    EXPECT_FALSE(fresh.state->with([](EngineState& s) { return s.child != nullptr || s.error.has_value(); }));
  }
  EXPECT_TRUE(argv_records().empty());
}

TEST_F(EngineStart, AJobThatCannotTakeTheEngineIsLetGoAndTheEngineRunsWithoutIt) {
  // A job already holding as many trees as it can.
  auto full = create_engine_job();
  ASSERT_TRUE(full);
  std::vector<std::shared_ptr<ChildProcess>> sleepers;
  for (std::size_t i = 0; i < kMaxJobTrees; ++i) {
    auto spawned = full->spawn("sleep", {"120"});
    ASSERT_TRUE(spawned.ok()) << spawned.error().text;
    sleepers.push_back(spawned.value().child);
  }
  host.state->with([&](EngineState& s) { s.job = full; });
  full.reset();

  ASSERT_TRUE(start_engine(host.paths, host.state).ok());
  EXPECT_TRUE(logged("WARN Process cleanup unavailable"));
  // Let go, and with it what it held.
  EXPECT_FALSE(host.state->with([](EngineState& s) { return s.job != nullptr; }));
  for (const auto& sleeper : sleepers) EXPECT_FALSE(test::process_alive(sleeper->pid())) << sleeper->pid();
  // The engine runs all the same, as the shell's own child.
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 20s));
  const pid_t engine = host.state->with([](EngineState& s) { return s.child->pid(); });
  std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
  std::string text;
  std::getline(stat, text);
  long parent = 0;
  std::sscanf(text.c_str() + text.rfind(')') + 1, " %*c %ld", &parent);
  EXPECT_EQ(parent, ::getpid());
  const auto log = host.log_lines();
  EXPECT_LT(std::find(log.begin(), log.end(), "WARN Process cleanup unavailable"),
            std::find(log.begin(), log.end(), "INFO Application server ready"));
}

TEST_F(EngineStart, ASecondEngineOnTheSameBeingTellsOfTheOtherWindow) {
  ASSERT_TRUE(start_engine(host.paths, host.state).ok());
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 20s));
  // A second copy of the program that found no window of the first one yet: its engine ends with
  // code 3 before its handshake, and the page shows why.
  StateRef second = make_engine_state();
  ASSERT_TRUE(start_engine(host.paths, second).ok());
  EXPECT_FALSE(wait_for_engine_ready(*second, 20s));
  EXPECT_EQ(second->with([](EngineState& s) { return s.error; }), std::string(kDuplicateWindowText));
  EXPECT_TRUE(engine_base_url(*host.state).ok()) << "the first engine was stopped";
  stop_engine_process_tree(*second, 5s);
  EXPECT_TRUE(eventually([&] { return second.use_count() == 1; }, 60s));
}

TEST_F(EngineStart, LostOutputRefusesTheEngineButKeepsItsHandshake) {
  const auto generation = host.state->with([](EngineState& s) {
    s.handshake = Handshake{4242, "secret"};
    return s.engine_generation;
  });
  ProcessEvent lost;
  lost.kind = ProcessEvent::Kind::error;
  lost.data = "output could not be read: Input/output error";
  handle_engine_event(lost, *host.state, generation);
  EXPECT_TRUE(logged("ERROR Application server error"));
  EXPECT_EQ(host.state->with([](EngineState& s) { return s.error; }), std::string(kModelStartText));
  EXPECT_TRUE(host.state->with([](EngineState& s) { return s.handshake.has_value(); }));
  EXPECT_EQ(engine_base_url(*host.state).error(), kModelStartText);
}

TEST(EngineReady, DecidesByClosingThenHandshakeThenError) {
  struct Case {
    bool closing, handshake, error;
    bool ready;
  };
  const Case cases[] = {
      {true, true, false, false},  {true, false, true, false}, {false, true, true, true},
      {false, false, true, false}, {false, true, false, true}, {false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "closing " << c.closing << " handshake " << c.handshake << " error " << c.error);
    auto state = make_engine_state();
    state->with([&](EngineState& s) {
      s.closing = c.closing;
      if (c.handshake) s.handshake = Handshake{1, "t"};
      if (c.error) s.error = std::string(kUnexpectedStopText);
    });
    // A limit of 0 still looks once; a look that found nothing must not sleep an hour first.
    EXPECT_EQ(wait_for_engine_ready(*state, 0ms, 1h), c.ready);
  }
}

}  // namespace
}  // namespace mirval
