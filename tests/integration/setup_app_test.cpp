// Start-up's one-time set-up against a real (temporary) local data folder.
#include "desktop/setup_app.hpp"

#include <gtest/gtest.h>

#include <new>
#include <system_error>

#include "core/panic.hpp"
#include "log/app_log.hpp"
#include "package/app_context.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// Runs the set-up inside a temporary home and reads back what it left: the log file, the files in
// the local data folder, the warnings and the engine state. A test arranges the disk or the panic
// hook first, then calls run, then looks. The start-up services are passed in as functions, so a
// test can record their order or make one of them fail. The home is declared first, so it stands
// before the paths below it are worked out and goes last.
struct SetupRun {
  test::TempHome home;
  AppPaths paths = resolve_app_paths("com.mirval.desktop");
  fs::path local = home.state_home() / "com.mirval.desktop";
  StateRef state = make_engine_state();
  SystemFacts facts{"0.3.6", "6.1.0", 8, 16384, false};

  // Without an argument the three services are empty functions, which the set-up has to accept:
  // most tests here start no engine at all.
  SetupOutcome run(StartupServices services = {}) {
    return setup_app(state, paths, packaged_config(), facts, services);
  }
  std::string log() const { return fs::exists(local / "app.log") ? test::read_file(local / "app.log") : ""; }
  std::vector<std::string> warnings() const {
    return state->with([](EngineState& s) { return s.warnings; });
  }
};

TEST(SetupApp, FirstStartLogsTheStartLineAndStartsTheEngine) {
  SetupRun r;
  std::vector<std::string> calls;
  // The fields stand in the order engine, prune, update check, which is not the order they are
  // called in.
  StartupServices services{
      [&](const StateRef&) {
        calls.push_back("engine");
        return success();
      },
      [&](const StateRef&, const fs::path& cache, std::string_view version) {
        calls.push_back("prune " + cache.filename().string() + " " + std::string(version));
      },
      [&](const StateRef&) { calls.push_back("update check"); },
  };
  const SetupOutcome outcome = r.run(services);
  // Comparing the whole list also shows that each service ran just once.
  EXPECT_EQ(calls, (std::vector<std::string>{"prune updater-cache 0.3.6", "engine", "update check"}));
  EXPECT_EQ(outcome.update_storage, r.local);
  EXPECT_TRUE(fs::exists(r.local / ".raw-logs-removed"));
  // The prune service above only records the path it is given, so this shows that the set-up
  // itself does not create the cache folder.
  EXPECT_FALSE(fs::exists(r.local / "updater-cache"));
  EXPECT_NE(
      r.log().find(" INFO App started; version=0.3.6; Windows=6.1.0; CPU cores=8; RAM MB=16384; GPU present=no\n"),
      std::string::npos)
      << r.log();
  EXPECT_TRUE(r.warnings().empty());
  r.state->with([&](EngineState& s) {
    EXPECT_EQ(s.diagnostic_log, (r.local / "app.log").string());
    EXPECT_TRUE(s.system_facts);
    EXPECT_FALSE(s.being_exists);
  });
}

TEST(SetupApp, LegacyCleanup) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& local)> arrange;
    bool marker_after;
    bool warn_logged;
    std::vector<const char*> still_there;
  };
  // The marker alone decides whether the clean-up runs: in the first case it is there and the old
  // log is left untouched. Where a folder has a log's name the clean-up stops, so the second log
  // stays too, and without a marker the next start tries again.
  const Case cases[] = {
      {"marker present",
       [](const fs::path& l) {
         test::write_file(l / ".raw-logs-removed", "");
         test::write_file(l / "logs/sidecar-stderr.log", "old");
       },
       true,
       false,
       {"logs/sidecar-stderr.log"}},
      {"both removed",
       [](const fs::path& l) {
         test::write_file(l / "logs/sidecar-stderr.log", "old");
         test::write_file(l / "logs/sidecar-stderr.previous.log", "older");
       },
       true,
       false,
       {"logs"}},  // the folder stays
      {"logs is a file", [](const fs::path& l) { test::write_file(l / "logs", "x"); }, true, false, {"logs"}},
      {"first log is a folder",
       [](const fs::path& l) {
         fs::create_directories(l / "logs/sidecar-stderr.log");
         test::write_file(l / "logs/sidecar-stderr.previous.log", "older");
       },
       false,
       true,
       {"logs/sidecar-stderr.previous.log"}},
      {"marker is a folder",
       [](const fs::path& l) { fs::create_directories(l / ".raw-logs-removed"); },
       true,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SetupRun r;
    fs::create_directories(r.local);
    c.arrange(r.local);
    r.run();
    // A folder counts as existing too, which is why the last case expects true here and yet a
    // warning in the log.
    EXPECT_EQ(fs::exists(r.local / ".raw-logs-removed"), c.marker_after) << c.name;
    const std::string log = r.log();
    const auto warn = log.find(" WARN Legacy log cleanup failed\n");
    EXPECT_EQ(warn != std::string::npos, c.warn_logged) << c.name << "\n" << log;
    if (c.warn_logged) {
      // The warning has to stand before the start line, so the clean-up is over by the time the
      // start is logged.
      EXPECT_LT(warn, log.find("App started")) << c.name;
    }
    for (const char* kept : c.still_there) EXPECT_TRUE(fs::exists(r.local / kept)) << c.name << ": " << kept;
    if (std::string(c.name) == "both removed") {
      EXPECT_FALSE(fs::exists(r.local / "logs/sidecar-stderr.log"));
      EXPECT_FALSE(fs::exists(r.local / "logs/sidecar-stderr.previous.log"));
    }
    // A failed clean-up is told in the log only and gives the person no warning.
    EXPECT_TRUE(r.warnings().empty()) << c.name;
  }
}

TEST(SetupApp, WithoutAUsableLogTheRunGoesOnWithAWarning) {
  SetupRun r;
  // A folder in the log's place cannot be opened as a file.
  fs::create_directories(r.local / "app.log");
  r.run();
  EXPECT_EQ(r.warnings(), std::vector<std::string>{std::string(kLocalDiagnosticsWarning)});
  r.state->with([](EngineState& s) {
    EXPECT_FALSE(s.app_log);
    EXPECT_FALSE(s.diagnostic_log);
    EXPECT_FALSE(s.system_facts);
  });
}

TEST(SetupApp, EngineFailureIsStoredAndLoggedAndAnEmptyBeingIsNoBeing) {
  SetupRun r;
  test::write_file(r.home.data_home() / "com.mirval.desktop/being/dozize.qov", "");
  // The state keeps the engine's own sentence, while the log gets only a general line.
  r.run({[](const StateRef&) -> Status { return fail("The engine could not start."); }, {}, {}});
  EXPECT_NE(r.log().find(" ERROR Application server failed\n"), std::string::npos) << r.log();
  r.state->with([](EngineState& s) {
    EXPECT_EQ(s.error, "The engine could not start.");
    EXPECT_FALSE(s.being_exists);
  });

  SetupRun born;
  // One byte is enough to count as a being here: the set-up goes by the file having content and
  // not by what it says.
  test::write_file(born.home.data_home() / "com.mirval.desktop/being/dozize.qov", "x");
  born.run();
  born.state->with([](EngineState& s) { EXPECT_TRUE(s.being_exists); });
}

// The hook logs the panic and then hands it to the hook that was there before.
TEST(SetupApp, PanicHookLogsThenRunsTheEarlierHook) {
  SetupRun r;
  int earlier = 0;
  // Set before the run, because the set-up's hook takes over whichever hook it finds.
  set_panic_hook([&] { ++earlier; });
  r.run();
  EXPECT_FALSE(run_catching_panics([] { throw Panic("a bug"); }));
  // The hook refers to a local of this test, so it must be gone before the test returns.
  set_panic_hook(nullptr);
  EXPECT_EQ(earlier, 1);
  EXPECT_NE(r.log().find(" ERROR Application panicked\n"), std::string::npos) << r.log();
}

// On the main thread nothing above the set-up catches: a throw in it would end the process with
// no log line.
TEST(SetupApp, AThrowInsideTheSetUpIsLoggedAsAPanicAndGoesNoFurther) {
  // This is the error std::thread throws when the system gives it no thread.
  const auto no_thread = [](const StateRef&) -> Status {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto no_memory = [](const StateRef&) { throw std::bad_alloc(); };
  // The first case throws while the engine starts, the second in the update check, the last
  // service called.
  const StartupServices cases[] = {{no_thread, {}, {}}, {{}, {}, no_memory}};
  for (const StartupServices& services : cases) {
    SetupRun r;
    int earlier = 0;
    set_panic_hook([&] { ++earlier; });
    EXPECT_NO_THROW(r.run(services));
    set_panic_hook(nullptr);
    EXPECT_EQ(earlier, 1);
    const std::string log = r.log();
    const auto started = log.find(" INFO App started;");
    EXPECT_NE(started, std::string::npos) << log;
    // The search begins at the start line, so a panic line above it would not count.
    EXPECT_NE(log.find(" ERROR Application panicked\n", started), std::string::npos) << log;
  }
}

TEST(SetupApp, StartLineNamesOddFactsUnknown) {
  EXPECT_EQ(start_line({"0.3.6-beta", std::string(40, '1'), 0, 0, true}),
            "App started; version=unknown; Windows=unknown; CPU cores=0; RAM MB=0; GPU present=yes");
}

}  // namespace
}  // namespace mirval
