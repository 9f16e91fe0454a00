// start_engine and the engine's output against the stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

#include "core/tasks.hpp"
#include "engine/command_line.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "engine/shutdown.hpp"
#include "support/engine_host.hpp"
#include "support/failing_allocation.hpp"
#include "support/stand_in.hpp"

namespace mirval {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class EngineLaunch : public testing::Test {
 protected:
  std::optional<std::string> error() {
    return host.state->with([](EngineState& s) { return s.error; });
  }
  std::optional<Handshake> handshake() {
    return host.state->with([](EngineState& s) { return s.handshake; });
  }
  bool has_child() {
    return host.state->with([](EngineState& s) { return s.child != nullptr; });
  }

  test::EngineHost host;
};

TEST_F(EngineLaunch, CommandLineInPackagedAndDevelopmentMode) {
  const std::string app = MIRVAL_APP_DIR;
  const json base = {
      "--db",       "sqlite://" + (host.home.data_home() / "com.mirval.desktop/being/dozize.qov").string(),
      "--manifest", app + "/resources/vesk.yaml",
      "--port",     "0"};
  const json tail = {"--model-dir", (host.home.state_home() / "com.mirval.desktop/models").string(),
                     "--profile",   "",
                     "--runtime",   app + "/resources/runtime/runtime.json"};
  struct Case {
    std::optional<std::string> dev_python;
    bool dev_mode;
  };
  const Case cases[] = {{std::nullopt, false}, {"\xFF\xFE", false}, {"", true}, {"/usr/bin/python3", true}};
  test::ScopedEnv profile("MIRVAL_PROFILE", "");
  test::ScopedEnv pythonpath("PYTHONPATH", MIRVAL_STAND_IN_DIR);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev_python.value_or("(unset)"));
    test::ScopedEnv dev("QOVCORE_DEV_PYTHON", c.dev_python);
    const std::size_t before = host.records().size();
    ASSERT_TRUE(start_engine(host.paths, host.state).ok());
    ASSERT_TRUE(eventually([&] { return host.records().size() > before; }));

    json expected = base;
    if (c.dev_mode) expected.push_back("--dev-manifest");
    for (const auto& item : tail) expected.push_back(item);
    const auto records = host.records();
    const auto argv = std::find_if(records.rbegin(), records.rend(), [](const json& r) { return r["kind"] == "argv"; });
    ASSERT_NE(argv, records.rend());
    EXPECT_EQ((*argv)["argv"], expected);
    host.settle();
    // The environment changes next: no thread of the engine before may still be reading it.
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(60)));
  }
  EXPECT_TRUE(host.state->with([](EngineState& s) { return s.warnings.empty(); }));
}

TEST_F(EngineLaunch, HandshakeMakesTheEngineReady) {
  ASSERT_TRUE(start_engine(host.paths, host.state).ok());
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 20s));
  const auto address = engine_base_url(*host.state);
  ASSERT_TRUE(address.ok()) << address.error();
  const auto reply = test::http_request("GET", address.value().base_url + "/status", address.value().token);
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_TRUE(has_child());
  // The ready line follows the stored handshake.
  ASSERT_TRUE(eventually([&] { return count(host.log_lines(), "INFO Application server ready") == 1; }));
  const auto log = host.log_lines();
  EXPECT_EQ(count(log, "INFO Application server starting"), 1u);
  // The token never reaches the log.
  for (const auto& line : log) EXPECT_EQ(line.find(address.value().token), std::string::npos) << line;
}

TEST_F(EngineLaunch, ExitBeforeTheHandshakeStoresItsReason) {
  const std::pair<int, std::string_view> cases[] = {
      {1, kModelStartText}, {3, kDuplicateWindowText}, {42, kUnexpectedStopText}};
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    host.settle();
    host.state->with([](EngineState& s) { s.error.reset(); });
    host.script({{"exit_before_handshake", code}});
    ASSERT_TRUE(start_engine(host.paths, host.state).ok());
    EXPECT_FALSE(wait_for_engine_ready(*host.state, 20s));
    EXPECT_EQ(error(), std::string(text));
    EXPECT_TRUE(eventually([&] { return !has_child(); }));
  }
  host.settle();
  EXPECT_EQ(count(host.log_lines(), "ERROR Application server failed"), 3u);
}

// Memory running out at each allocation that comes once the engine is stored, the task that
// reads its output among them: the start succeeds with its reader, or it fails with the engine
// stopped again; never an engine that runs unread, neither ready nor failed.
TEST_F(EngineLaunch, AStartWhoseReaderCannotBeHadStopsTheEngineAndFails) {
  const auto generation = [&] { return host.state->with([](EngineState& s) { return s.engine_generation; }); };
  std::size_t failed_after_store = 0;
  // From past the last allocation back to the first that comes before the engine is stored; a
  // start that made fewer allocations than nth moves the next try to its own last one.
  for (std::uint64_t nth = std::numeric_limits<std::uint64_t>::max(); nth > 0; --nth) {
    host.settle();
    host.state->with([](EngineState& s) {
      s.handshake.reset();
      s.error.reset();
    });
    const std::uint64_t before = generation();
    std::optional<Status> started;
    std::uint64_t made = 0;
    bool failed = false;
    try {
      test::FailingAllocation failing(nth);
      started = start_engine(host.paths, host.state);
      made = failing.count();
      failed = failing.failed();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    if (generation() == before) break;  // the engine was never stored
    ASSERT_TRUE(started) << "allocation " << nth << " failed, and start_engine threw with the engine stored";
    if (!failed) nth = std::min(nth, made + 1);
    if (started->ok()) {  // no allocation failed, or one whose failure the start survives
      EXPECT_TRUE(wait_for_engine_ready(*host.state, 30s)) << "allocation " << nth;
      continue;
    }
    SCOPED_TRACE(nth);
    ++failed_after_store;
    EXPECT_EQ(started->error(), kModelStartText);
    EXPECT_FALSE(has_child());
    EXPECT_FALSE(handshake());
    const auto job = host.state->with([](EngineState& s) { return s.job; });
    EXPECT_FALSE(job);  // let go, and the engine with it
  }
  EXPECT_GT(failed_after_store, 0u);
}

TEST_F(EngineLaunch, CrashAfterTheHandshakeLeavesNoUsableAddress) {
  host.script({{"crash_after_handshake_ms", 300}});
  ASSERT_TRUE(start_engine(host.paths, host.state).ok());
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 20s));
  ASSERT_TRUE(eventually([&] { return !has_child(); }));
  EXPECT_FALSE(handshake());
  EXPECT_EQ(error(), std::string(kUnexpectedStopText));
  EXPECT_EQ(engine_base_url(*host.state).error(), kUnexpectedStopText);
  host.settle();
  EXPECT_EQ(count(host.log_lines(), "ERROR Application server error"), 1u);
}

TEST_F(EngineLaunch, ASecondHandshakeReplacesTheFirst) {
  host.script({{"handshake", "twice"}});
  ASSERT_TRUE(start_engine(host.paths, host.state).ok());
  ASSERT_TRUE(eventually([&] { return count(host.log_lines(), "INFO Application server ready") == 2; }));
  const auto address = engine_base_url(*host.state);
  ASSERT_TRUE(address.ok());
  // Only the second line's token is accepted by the engine.
  EXPECT_EQ(test::http_request("GET", address.value().base_url + "/status", address.value().token).status, 200);
}

TEST_F(EngineLaunch, OnlyExactLinesCount) {
  const std::string em = "\xE2\x80\x94", en = "\xE2\x80\x93";
  const std::string huge_token(1024 * 1024, 'x');
  host.script({
      {"handshake_lines",
       {R"({"port":70000,"token":"{token}"})", R"({"port":"{port}","token":"{token}"})",
        R"({"port":{port},"port":{port},"token":"{token}"})", R"({"port":{port}})",
        json{{"b64", "eyJwb3J0IjoxLCJ0b2tlbiI6Iv8ifQo="}},  // {"port":1,"token":"\xFF"}
        R"({"port":{port},"token":")" + huge_token + R"("})",
        R"({"token":"{token}","port":{port},"x":[1]})"
        "\r"}},
      {"stderr_before",
       {"{\"info\":\"local model not on disk yet " + en + " downloading in the background\",\"bytes\":7}",
        "{\"info\":\"local model not on disk yet " + em + " downloading in the background\",\"bytes\":4096}",
        R"({"diagnostic_event":"local_model_ready","elapsed_ms":1500})",
        R"({"diagnostic_event":"local_model_ready","elapsed_ms":-1})",
        R"({"diagnostic_event":"local_model_failed","elapsed_ms":3,"reason":"exploded"})",
        R"({"diagnostic_event":"engine_error","kind":"db_locked","where":"memory_store"})",
        R"({"diagnostic_event":"engine_error","kind":"db2","where":"memory_store"})",
        R"({"diagnostic_event":"engine_error","kind":"a","where":"b","x":1})",
        "Traceback (most recent call last): password=hunter2 alice@example.com"}},
  });
  ASSERT_TRUE(start_engine(host.paths, host.state).ok());
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 20s));
  ASSERT_TRUE(eventually([&] {
    const auto log = host.log_lines();
    return count(log, "ERROR Application error; kind=db_locked; where=memory_store") == 1 &&
           count(log, "INFO Application server ready") == 1;
  }));

  const auto stored = handshake();
  ASSERT_TRUE(stored);
  EXPECT_EQ(
      test::http_request("GET", "http://127.0.0.1:" + std::to_string(stored->port) + "/status", stored->token).status,
      200);
  EXPECT_EQ(host.state->with([](EngineState& s) { return s.download_start; })->total, 4096u);

  const std::vector<std::string> expected = {
      "INFO Application server starting", "INFO Local model server ready; time to ready ms=1500",
      "ERROR Application error; kind=db_locked; where=memory_store", "INFO Application server ready"};
  auto log = host.log_lines();
  std::sort(log.begin(), log.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(log, sorted);  // the other lines leave no trace, in whatever order the two pipes were read
}

TEST_F(EngineLaunch, EventsOfAReplacedEngineLeaveTheNewOneAlone) {
  host.script({{"exit_after_handshake", {{"code", 1}, {"delay_ms", 1500}}}});
  ASSERT_TRUE(start_engine(host.paths, host.state).ok());
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 20s));
  const pid_t first = host.engine_pid();

  // A restart that did not stop the old engine: its later exit must not touch the new one. The new
  // one keeps a being of its own, as an engine holds its database alone while it runs.
  host.state->with([](EngineState& s) { s.handshake.reset(); });
  host.script({{"handshake", "never"}});
  AppPaths elsewhere = host.paths;
  elsewhere.roaming_dir = *host.paths.roaming_dir / "elsewhere";
  ASSERT_TRUE(start_engine(elsewhere, host.state).ok());
  ASSERT_TRUE(eventually([&] { return !test::process_alive(first); }));
  ASSERT_TRUE(eventually([&] { return count(host.log_lines(), "INFO Application server stopped") == 1; }));
  EXPECT_TRUE(has_child());
  EXPECT_FALSE(error());
}

}  // namespace
}  // namespace mirval
