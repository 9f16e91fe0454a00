// Backing the being up and restoring it through the commands, against the stand-in engine, with
// scripted dialogs: the pause, the action run, the restart and every way out of them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "being/being_action.hpp"
#include "being/being_flow.hpp"
#include "commands/dispatcher.hpp"
#include "core/tasks.hpp"
#include "diagnostics/export_command.hpp"
#include "engine/command_line.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "support/engine_host.hpp"
#include "support/file_size_limit.hpp"
#include "support/recording_bridge.hpp"
#include "support/run_tool.hpp"
#include "support/stand_in.hpp"
#include "support/test_signer.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;
using Kind = test::RecordingBridge::Kind;

// Dialogs that answer as a test scripts them, one answer per call, in order.
class ScriptedDialogs : public FileDialogs {
 public:
  struct Call {
    std::string dialog;
    fs::path start;
    std::optional<BeingDialogMode> mode;
    std::string suggested;
  };
  struct Reply {
    DialogOutcome outcome;
    std::function<void()> while_open = {};  // runs while the dialog is up
    bool breaks = false;                    // the dialog call itself fails
  };

  void script(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  DialogOutcome pick_diagnostics_save_path(const fs::path& start, const std::string& suggested) override {
    return answer({"diagnostics", start, std::nullopt, suggested});
  }
  DialogOutcome pick_export_folder(const fs::path& start) override {
    return answer({"folder", start, std::nullopt, ""});
  }
  DialogOutcome being_backup_dialog(const fs::path& start, BeingDialogMode mode,
                                    const std::string& suggested) override {
    return answer({"backup", start, mode, suggested});
  }

 private:
  DialogOutcome answer(Call call) {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      if (replies_.empty()) throw std::logic_error("no dialog answer scripted");
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    if (reply.while_open) reply.while_open();
    if (reply.breaks) throw Panic("the dialog broke down");
    return reply.outcome;
  }

  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<Call> calls_;
};

class BeingBackup : public testing::Test {
 protected:
  BeingBackup() {
    fs::create_directories(documents);
    context.paths = host.paths;
    context.bridge = bridge;
    context.dialogs = dialogs;
    context.find_known_folder = [this](KnownFolder) -> std::optional<fs::path> { return documents_found; };
    context.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); };
  }

  fs::path being_folder() const { return being_dir(host.paths); }
  BeingWork work(BeingFlowLimits limits = {}) const { return {host.paths, host.state, "0.3.6", limits}; }

  void start_ready(const json& scenario = json::object()) {
    host.script(scenario);
    ASSERT_TRUE(start_engine(host.paths, host.state).ok());
    ASSERT_TRUE(wait_for_engine_ready(*host.state, 30s));
  }
  // A fresh engine for the next case of a table.
  void restart_fresh(const json& scenario = json::object()) {
    host.settle();
    host.state->with([](EngineState& s) {
      s.handshake.reset();
      s.error.reset();
    });
    start_ready(scenario);
  }

  CallId dispatch(const std::string& name, const json& args = json::object()) {
    const CallId id = ++calls_;
    // The state only for the call, so that settling the host finds it let go.
    CommandContext with_state = context;
    with_state.state = host.state;
    dispatch_command(with_state, name, args, id);
    return id;
  }
  test::RecordingBridge::Entry answer(CallId id) {
    auto entry = bridge->wait_answer(id, 180s);
    if (!entry) throw std::runtime_error("no answer");
    return *entry;
  }
  test::RecordingBridge::Entry call(const std::string& name, const json& args = json::object()) {
    return answer(dispatch(name, args));
  }

  // The argv of every run of the engine program, in order; actions start with the action option.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (auto& r : host.records())
      if (r["kind"] == "argv") out.push_back(r["argv"].get<std::vector<std::string>>());
    return out;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (auto& run : runs())
      if (!run.empty() && run[0] == "--being-backup-action") out.push_back(run[1]);
    return out;
  }
  // "action file" of the last `n` action runs, oldest first.
  std::vector<std::string> files_of_last_actions(std::size_t n) const {
    std::vector<std::string> out;
    for (auto& run : runs())
      if (run.size() > 3 && run[0] == "--being-backup-action") out.push_back(run[1] + " " + run[3]);
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(std::min(n, out.size())));
    return out;
  }
  std::size_t engine_starts() const { return runs().size() - actions().size(); }
  std::size_t shutdowns() const {
    std::size_t n = 0;
    for (auto& r : host.requests()) n += r["path"] == "/shutdown";
    return n;
  }
  std::vector<std::string> expected_argv(const std::string& action, const std::string& file) const {
    return {"--being-backup-action",
            action,
            "--backup-file",
            file,
            "--app-version",
            MIRVAL_VERSION,
            "--db",
            "sqlite://" + (being_folder() / "dozize.qov").string()};
  }
  std::optional<Handshake> handshake() const {
    return host.state->with([](EngineState& s) { return s.handshake; });
  }
  std::optional<std::string> stored_error() const {
    return host.state->with([](EngineState& s) { return s.error; });
  }
  void expect_idle() const {
    host.state->with([](EngineState& s) {
      EXPECT_FALSE(s.busy);
      EXPECT_FALSE(s.being_work);
      EXPECT_FALSE(s.pausing);
      EXPECT_EQ(s.in_flight, 0u);
    });
  }
  // A real backup of the being as it is, made before the test scripts the engine and while no
  // engine serves the being, which the backup action refuses.
  void write_backup(const fs::path& file) {
    host.settle();
    host.script(json::object());
    ASSERT_TRUE(run_being_action(host.paths, "0.3.6", "backup", file.string()).ok());
  }
  fs::path database() const { return being_folder() / "dozize.qov"; }

  test::EngineHost host;
  std::shared_ptr<test::RecordingBridge> bridge = std::make_shared<test::RecordingBridge>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  fs::path documents = host.home.root() / "Documents";
  std::optional<fs::path> documents_found = documents;
  CommandContext context;
  CallId calls_ = 0;
};

TEST_F(BeingBackup, ABackupPausesTheEngineRunsTheActionAndStartsTheEngineAgain) {
  start_ready();
  const pid_t first = host.engine_pid();
  const std::string first_token = handshake()->token;
  const fs::path file = documents / "mine.qov.export";
  dialogs->script({DialogOutcome::chosen(file.string())});

  const auto reply = call("backup_being");
  ASSERT_EQ(reply.kind, Kind::resolve) << reply.text;
  EXPECT_EQ(json::parse(reply.text), (json{{"ok", true}, {"path", file.string()}}));

  const auto asked = dialogs->calls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].start, documents);
  EXPECT_EQ(asked[0].mode, BeingDialogMode::Backup);
  EXPECT_EQ(asked[0].suggested, "MIRVAL-being-20231114-2213.qov.export");

  // The engine, then the action on its own, then the engine again.
  const auto all = runs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], expected_argv("backup", file.string()));
  EXPECT_EQ(all[2][0], "--db");
  EXPECT_EQ(shutdowns(), 1u);
  EXPECT_FALSE(test::process_alive(first));
  for (auto& r : host.records())
    if (r["kind"] == "being_action") {
      EXPECT_EQ(r["stdin_eof"], true);  // nothing is ever written to it
    }
  EXPECT_TRUE(fs::exists(file));

  ASSERT_TRUE(handshake());
  EXPECT_NE(handshake()->token, first_token);
  EXPECT_EQ(stored_error(), std::nullopt);
  expect_idle();
  // The paused engine's end was expected: no fault was logged for it.
  EXPECT_THAT(host.log_lines(), testing::Not(testing::Contains("ERROR Application server error")));
}

TEST_F(BeingBackup, WhileABackupRunsTheEngineIsPausedAndEverythingElseWaits) {
  const fs::path release = host.home.root() / "release";
  start_ready({{"being_actions", {{"backup", {{"hold_until", release.string()}}}}}});
  const fs::path file = documents / "held.qov.export";
  dialogs->script({DialogOutcome::chosen(file.string())});
  const CallId backup = dispatch("backup_being");
  ASSERT_TRUE(eventually([&] { return actions() == std::vector<std::string>{"backup"}; }, 60s));

  // Paused on purpose: no stale handshake, and no unexpected-stop error either.
  EXPECT_EQ(handshake(), std::nullopt);
  EXPECT_EQ(stored_error(), std::nullopt);
  EXPECT_TRUE(host.state->with([](EngineState& s) { return s.busy && s.being_work; }));

  const auto second = call("restore_being", {{"path", file.string()}});
  EXPECT_EQ(second.kind, Kind::reject);
  EXPECT_EQ(second.text, kBeingBusyText);
  const auto dialog = call("choose_being_backup");
  EXPECT_EQ(dialog.text, kRestartingText);
  EXPECT_EQ(call("engine_call", {{"route", "/status"}, {"body", json::object()}}).text, kRestartingText);
  EXPECT_EQ(dialogs->calls().size(), 1u);  // no second dialog opened

  auto window = std::make_shared<test::RecordingWindow>();
  EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested, host.state));
  EXPECT_FALSE(host.state->with([](EngineState& s) { return s.closing; }));

  test::write_file(release, "");
  const auto done = answer(backup);
  ASSERT_EQ(done.kind, Kind::resolve) << done.text;
  EXPECT_EQ(actions(), std::vector<std::string>{"backup"});
  EXPECT_FALSE(window->destroyed());
  EXPECT_FALSE(host.state->with([](EngineState& s) { return s.closing; }));
  expect_idle();
}

// A second copy of the program, whose engine found the being served by the first copy's: it
// opens no dialog and runs no action on that being, whichever command asks, also when asked
// before its engine has ended, and still after an engine of its own has started since.
TEST_F(BeingBackup, ASecondCopyOfTheProgramDoesNoBeingWork) {
  const fs::path file = documents / "old.qov.export";
  write_backup(file);
  const auto before = runs();
  const fs::path end = host.home.root() / "end";
  host.script({{"exit_before_handshake", 3}, {"hold_before_handshake", end.string()}});
  ASSERT_TRUE(start_engine(host.paths, host.state).ok());

  // Asked while the engine has not ended yet: the shell cannot tell yet which window this is.
  const CallId early = dispatch("restore_being", {{"path", file.string()}});
  std::this_thread::sleep_for(1s);  // time for the call to run ahead, were it let through
  EXPECT_EQ(stored_error(), std::nullopt);
  test::write_file(end, "");
  const auto refused = answer(early);
  EXPECT_EQ(refused.kind, Kind::reject);
  EXPECT_EQ(refused.text, kOtherWindowBeingText);
  EXPECT_EQ(stored_error(), std::string(kDuplicateWindowText));

  // An engine of its own that starts later (here the being is free) changes nothing.
  host.script(json::object());
  ASSERT_TRUE(restart_engine_and_wait(host.paths, host.state).ok());

  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"choose_being_backup", json::object()},
      {"backup_being", json::object()},
      {"restore_being", {{"path", file.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.kind, Kind::reject);
    EXPECT_EQ(reply.text, kOtherWindowBeingText);
    expect_idle();
  }
  EXPECT_THAT(dialogs->calls(), testing::IsEmpty());
  EXPECT_EQ(runs().size(), before.size() + 2);  // the engine that ended, the later one, and no action
  EXPECT_FALSE(fs::exists(being_folder().parent_path() / "being-before-restore"));
}

// Restoring the safety copy, the way back after a restore: the being becomes what the safety copy
// held, and the new safety copy holds the being from just before. So it is whether the engine
// reads its file before it writes the safety copy or after it: the shell hands the verify and the
// action a private copy of a file that is the safety copy under any name, and removes it again.
TEST_F(BeingBackup, RestoringTheSafetyCopyBringsItsBeingBackAndKeepsTheOneBefore) {
  const fs::path backup = documents / "first.qov.export";
  const fs::path safety = being_folder().parent_path() / "being-before-restore" / "dozize.qov";
  const fs::path linked = documents / "before.qov.export";
  const fs::path private_copy = *host.paths.local_dir / "restore-copy" / "being.qov";
  const auto say = [&](const std::string& text) {
    const auto reply = call("engine_call", {{"route", "/perceive"}, {"body", {{"kind", "text"}, {"text", text}}}});
    EXPECT_EQ(reply.text, R"({"ok":true})");
  };
  const struct {
    const char* what;
    bool safety_copy_first;  // the engine writes the safety copy before it reads its file
    bool by_hard_link;       // the person picks another name of the safety copy
    bool through_shell;      // else the engine's action alone, while no engine serves
  } cases[] = {
      {"the engine reads first", false, false, true},
      {"the engine writes the safety copy first", true, false, true},
      {"the engine writes the safety copy first, the file another name of it", true, true, true},
      {"the engine's action alone", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.settle();
    fs::remove_all(being_folder());
    fs::remove_all(safety.parent_path());
    fs::remove(linked);
    restart_fresh({{"being_actions", {{"restore", {{"safety_copy_first", c.safety_copy_first}}}}}});
    ASSERT_EQ(call("engine_call", {{"route", "/birth"}, {"body", {{"name", "Ada"}, {"nature", "calm"}}}}).kind,
              Kind::resolve);
    say("first");
    ASSERT_TRUE(run_being_flow(work(), "backup", backup.string()).ok());
    say("second");
    const auto restored = run_being_flow(work(), "restore", backup.string());
    ASSERT_TRUE(restored.ok()) << restored.error();
    ASSERT_EQ(test::being_in(database())["memories"], json({"first"}));
    ASSERT_EQ(test::being_in(safety)["memories"], json({"first", "second"}));

    if (c.by_hard_link) fs::create_hard_link(safety, linked);
    const std::string chosen = (c.by_hard_link ? linked : safety).string();
    if (c.through_shell) {
      const auto back = run_being_flow(work(), "restore", chosen);
      ASSERT_TRUE(back.ok()) << back.error();
      // Both runs read the private copy.
      EXPECT_EQ(files_of_last_actions(2),
                (std::vector<std::string>{"verify " + private_copy.string(), "restore " + private_copy.string()}));
    } else {
      host.settle();
      const auto back = run_being_action(host.paths, "0.3.6", "restore", chosen);
      ASSERT_TRUE(back.ok()) << back.error().message;
    }
    EXPECT_EQ(test::being_in(database())["memories"], json({"first", "second"}));
    EXPECT_EQ(test::being_in(safety)["memories"], json({"first"}));
    EXPECT_FALSE(fs::exists(private_copy));
  }

  // A restore of it that fails leaves no private copy behind either.
  const std::string refusal = "This file is not a MIRVAL being backup.";
  restart_fresh({{"being_actions", {{"verify", {{"stdout", {json{{"error", refusal}}.dump()}}, {"exit_code", 1}}}}}});
  const auto refused = run_being_flow(work(), "restore", safety.string());
  EXPECT_EQ(refused.ok() ? "" : refused.error(), refusal);
  EXPECT_EQ(files_of_last_actions(1), std::vector<std::string>{"verify " + private_copy.string()});
  EXPECT_FALSE(fs::exists(private_copy));
  EXPECT_EQ(test::being_in(safety)["memories"], json({"first"}));
}

TEST_F(BeingBackup, ARestoreWhoseFileFailsTheCheckLeavesTheEngineAlone) {
  start_ready();
  const pid_t engine = host.engine_pid();
  const std::string being = test::read_file(database());
  const auto before = handshake();
  // A path that looks like an option reaches the engine as the one argument it is.
  const auto reply = call("restore_being", {{"path", "--db"}});
  EXPECT_EQ(reply.kind, Kind::reject);
  EXPECT_EQ(reply.text, "This file is not a MIRVAL being backup.");
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1], expected_argv("verify", "--db"));
  EXPECT_EQ(shutdowns(), 0u);
  EXPECT_TRUE(test::process_alive(engine));
  EXPECT_EQ(handshake()->token, before->token);
  EXPECT_EQ(stored_error(), std::nullopt);
  expect_idle();
}

TEST_F(BeingBackup, ARestoreThatForbidsTheRestartLeavesTheEngineStoppedUntilTheNextBackup) {
  const std::string message = "The being could not be replaced.";
  const fs::path file = documents / "old.qov.export";
  write_backup(file);
  start_ready({{"being_actions",
                {{"restore", {{"stdout", {json{{"error", message}}.dump()}}, {"exit_code", 1}, {"effects", false}}}}}});

  const auto reply = call("restore_being", {{"path", file.string()}});
  EXPECT_EQ(reply.kind, Kind::reject);
  EXPECT_EQ(reply.text, message);
  EXPECT_EQ(actions(), (std::vector<std::string>{"backup", "verify", "restore"}));  // the backup is the test's
  EXPECT_EQ(engine_starts(), 1u);
  EXPECT_EQ(handshake(), std::nullopt);
  EXPECT_EQ(stored_error(), message);
  EXPECT_FALSE(host.state->with([](EngineState& s) { return s.child != nullptr; }));
  const auto status = json::parse(call("engine_status").text);
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["error"], message);
  EXPECT_EQ(call("engine_call", {{"route", "/status"}, {"body", json::object()}}).text, message);

  // With no engine left, the next backup's pause is over at once and the engine runs again.
  dialogs->script({DialogOutcome::chosen((documents / "after.qov.export").string())});
  const auto backup = call("backup_being");
  ASSERT_EQ(backup.kind, Kind::resolve) << backup.text;
  EXPECT_EQ(engine_starts(), 2u);
  EXPECT_EQ(shutdowns(), 1u);
  EXPECT_TRUE(handshake());
  EXPECT_EQ(stored_error(), std::nullopt);
  expect_idle();
}

TEST_F(BeingBackup, TheOutcomeOfTheActionAndOfTheRestartMakeOneSentence) {
  const std::string restart = std::string(kRestartFailedText);
  const fs::path file = documents / "case.qov.export";
  const std::string failing = json{{"error", "Disk full."}}.dump();
  const struct {
    const char* what;
    std::string action;
    json script;
    bool restart_fails;
    std::string expected;
  } cases[] = {
      {"backup saved, no restart", "backup", json::object(), true,
       "The files were saved at " + file.string() + ". " + restart},
      {"restore saved, no restart", "restore", json::object(), true,
       "The files were saved at " + (being_folder().parent_path() / "being-before-restore").string() + ". " + restart},
      {"backup failed, no restart", "backup", {{"stdout", {failing}}, {"exit_code", 1}}, true, "Disk full. " + restart},
      {"backup failed, restarted", "backup", {{"stdout", {failing}}, {"exit_code", 1}}, false, "Disk full."},
      {"killed by a signal, restarted", "backup", {{"signal", "SIGKILL"}}, false, std::string(kNotProcessedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json scenario = {{"being_actions", {{c.action, c.script}}}};
    write_backup(file);
    restart_fresh(scenario);
    // The engine started after the action ends before its handshake.
    if (c.restart_fails) scenario["exit_before_handshake"] = 4;
    host.script(scenario);
    const auto result = run_being_flow(work(), c.action, file.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(handshake().has_value(), !c.restart_fails);
    expect_idle();
  }
}

TEST_F(BeingBackup, APauseThatCannotFinishRunsNoAction) {
  const fs::path file = documents / "never.qov.export";
  // The engine does not end on request: it is left as it is.
  start_ready({{"shutdown", "no_exit"}});
  const pid_t engine = host.engine_pid();
  BeingFlowLimits short_grace;
  short_grace.graceful = 1s;
  auto result = run_being_flow(work(short_grace), "backup", file.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kPauseUnsafeText);
  EXPECT_TRUE(test::process_alive(engine));

  // A tree stop that fails leaves no token behind for a port that may be another's now.
  const struct {
    const char* what;
    std::function<bool(SharedState&, std::chrono::milliseconds)> stop;
    std::string_view text;
  } stops[] = {
      {"processes left", [](SharedState& s, std::chrono::milliseconds w) { return !stop_engine_tree_blocking(s, w); },
       kPauseTreeLeftText},
      {"the stop broke down", [](SharedState&, std::chrono::milliseconds) -> bool { throw Panic("stop failed"); },
       kPauseInterruptedText},
  };
  for (const auto& c : stops) {
    SCOPED_TRACE(c.what);
    restart_fresh();
    BeingWork failing = work();
    failing.stop_tree = c.stop;
    result = run_being_flow(failing, "backup", file.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(handshake(), std::nullopt);
    EXPECT_EQ(stored_error(), std::string(c.text));
    expect_idle();
  }
  EXPECT_THAT(actions(), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(BeingBackup, TheRunnerStartsTheEngineProgramWithExactlyItsEightArguments) {
  const fs::path file = documents / "runner.qov.export";
  EXPECT_TRUE(run_being_action(host.paths, "0.3.6", "backup", file.string()).ok());
  {
    // Development mode runs the module with the same eight, none of the engine's start options.
    test::ScopedEnv dev("QOVCORE_DEV_PYTHON", "");
    test::ScopedEnv pythonpath("PYTHONPATH", MIRVAL_STAND_IN_DIR);
    EXPECT_TRUE(run_being_action(host.paths, "0.3.6", "verify", file.string()).ok());
  }
  auto expected_backup = expected_argv("backup", file.string());
  auto expected_verify = expected_argv("verify", file.string());
  expected_backup[5] = expected_verify[5] = "0.3.6";
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{expected_backup, expected_verify}));

  // Output of any size and shape: only its last non-blank line counts.
  const struct {
    const char* what;
    json script;
    bool ok;
  } shapes[] = {
      {"megabytes of noise before the answer", {{"noise_bytes", 8 << 20}}, true},
      {"binary without a line end", {{"stdout", {json{{"b64", "AP/+gA=="}}}}}, false},
  };
  for (const auto& c : shapes) {
    SCOPED_TRACE(c.what);
    host.script({{"being_actions", {{"backup", c.script}}}});
    const auto result = run_being_action(host.paths, "0.3.6", "backup", file.string());
    EXPECT_EQ(result.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().message, kNotProcessedCheckText);
    }
  }

  AppPaths no_roaming = host.paths;
  no_roaming.roaming_dir.reset();
  EXPECT_EQ(run_being_action(no_roaming, "0.3.6", "backup", file.string()).error().message, kUnknownPathText);
  AppPaths no_engine = host.paths;
  no_engine.exe_dir = host.home.root();
  const auto missing = run_being_action(no_engine, "0.3.6", "restore", file.string());
  EXPECT_EQ(missing.error().message, kNotProcessedText);
  EXPECT_TRUE(missing.error().restart_allowed);
}

TEST_F(BeingBackup, TheRestartWaitsForTheNewEngineOnly) {
  // A handshake and an error left from before never end the wait.
  host.state->with([](EngineState& s) {
    s.handshake = Handshake{1, "stale"};
    s.error = "old reason";
    s.download_start = DownloadStart{};
  });
  host.script({{"handshake_delay_ms", 500}});
  ASSERT_TRUE(restart_engine_and_wait(host.paths, host.state, 60s, 50ms).ok());
  EXPECT_NE(handshake()->token, "stale");
  EXPECT_EQ(stored_error(), std::nullopt);

  // Not ready by the limit: the engine keeps starting and becomes ready with nobody waiting.
  host.settle();
  host.script({{"handshake_delay_ms", 1500}});
  const auto late = restart_engine_and_wait(host.paths, host.state, 0ms, 50ms);
  EXPECT_EQ(late.error(), kRestartFailedText);
  EXPECT_TRUE(eventually([&] { return handshake().has_value(); }, 60s));

  // An engine that cannot be started answers at once with the start's own text.
  host.settle();
  host.state->with([](EngineState& s) { s.download_start = DownloadStart{}; });
  AppPaths no_engine = host.paths;
  no_engine.exe_dir = host.home.root();
  EXPECT_EQ(restart_engine_and_wait(no_engine, host.state).error(), kModelStartText);
  host.state->with([](EngineState& s) {
    EXPECT_FALSE(s.handshake);
    EXPECT_FALSE(s.error);
    EXPECT_FALSE(s.download_start);
  });
}

TEST_F(BeingBackup, DialogCommandsHoldAnEngineRequestWhileOpenAndPassTheOutcomeOn) {
  const std::string folder_failed = "The folder picker could not open. You can type the folder instead.";
  const std::string backup_failed = "The backup file picker could not open. Please try again.";
  const auto while_open = [this] {
    host.state->with([](EngineState& s) { EXPECT_EQ(s.in_flight, 1u); });
    EXPECT_FALSE(begin_being_exclusive(host.state).ok());
  };
  const struct {
    const char* command;
    std::optional<ScriptedDialogs::Reply> reply;  // none: no dialog may open
    bool documents = true;
    bool window = true;
    Kind kind;
    std::string text;
  } cases[] = {
      {"choose_export_folder", ScriptedDialogs::Reply{DialogOutcome::chosen("/x/y"), while_open}, true, true,
       Kind::resolve, "\"/x/y\""},
      {"choose_export_folder", ScriptedDialogs::Reply{DialogOutcome::cancelled()}, true, true, Kind::resolve, "null"},
      {"choose_export_folder", ScriptedDialogs::Reply{DialogOutcome::failed(folder_failed)}, true, true, Kind::reject,
       folder_failed},
      {"choose_export_folder", ScriptedDialogs::Reply{DialogOutcome::cancelled(), {}, true}, true, true, Kind::reject,
       std::string(kFolderLauncherText)},
      {"choose_export_folder", std::nullopt, false, true, Kind::reject, std::string(kNoDocumentsText)},
      {"choose_export_folder", std::nullopt, true, false, Kind::reject, std::string(kNoWindowText)},
      {"choose_being_backup", ScriptedDialogs::Reply{DialogOutcome::chosen("/b.qov.export"), while_open}, true, true,
       Kind::resolve, "\"/b.qov.export\""},
      {"choose_being_backup", ScriptedDialogs::Reply{DialogOutcome::cancelled()}, true, true, Kind::resolve, "null"},
      {"choose_being_backup", ScriptedDialogs::Reply{DialogOutcome::failed(backup_failed)}, true, true, Kind::reject,
       backup_failed},
      {"choose_being_backup", ScriptedDialogs::Reply{DialogOutcome::cancelled(), {}, true}, true, true, Kind::reject,
       std::string(kBackupLauncherText)},
      {"choose_being_backup", std::nullopt, false, true, Kind::reject, std::string(kBackupLauncherText)},
      {"choose_being_backup", std::nullopt, true, false, Kind::reject, std::string(kBackupLauncherText)},
      {"backup_being", ScriptedDialogs::Reply{DialogOutcome::cancelled(), while_open}, true, true, Kind::resolve,
       "null"},
      {"backup_being", std::nullopt, false, true, Kind::reject, std::string(kBackupLauncherText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.text);
    const std::size_t opened = dialogs->calls().size();
    if (c.reply) dialogs->script(*c.reply);
    documents_found = c.documents ? std::optional<fs::path>(documents) : std::nullopt;
    context.dialogs = c.window ? dialogs : nullptr;
    const auto reply = call(c.command);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.text, c.text);
    EXPECT_EQ(dialogs->calls().size(), opened + (c.reply ? 1 : 0));
    expect_idle();
  }
  const auto asked = dialogs->calls();
  EXPECT_EQ(asked[0].start, documents);
  EXPECT_EQ(asked[4].mode, BeingDialogMode::Restore);
  EXPECT_EQ(asked[4].suggested, "");
  EXPECT_THAT(runs(), testing::IsEmpty());  // a cancelled backup runs nothing

  // While the being is busy no dialog opens at all.
  context.dialogs = dialogs;
  documents_found = documents;
  {
    auto guard = begin_being_exclusive(host.state);
    ASSERT_TRUE(guard.ok());
    for (const char* command : {"choose_export_folder", "choose_being_backup", "backup_being"})
      EXPECT_EQ(call(command).text, kRestartingText) << command;
    EXPECT_EQ(dialogs->calls().size(), asked.size());
  }

  // A conversation turn that began while the save dialog was open keeps the backup from starting.
  std::optional<Result<EngineRequestGuard>> turn;
  dialogs->script({DialogOutcome::chosen((documents / "late.qov.export").string()),
                   [&] { turn.emplace(begin_engine_request(host.state)); }});
  EXPECT_EQ(call("backup_being").text, kBeingBusyText);
  turn.reset();
  EXPECT_THAT(runs(), testing::IsEmpty());
  expect_idle();
}

TEST_F(BeingBackup, ABlockingThreadThatCannotStartGivesEachCallerItsOwnText) {
  start_ready();
  const fs::path file = documents / "never.qov.export";
  context.window = std::make_shared<test::RecordingWindow>();
  host.state->with([](EngineState& s) { s.system_facts = SystemFacts{}; });
  const auto flow = [&] {
    const auto result = run_being_flow(work(), "backup", file.string());
    return result.ok() ? std::string("succeeded") : result.error();
  };
  const struct {
    const char* what;
    std::function<std::string()> run;
    std::string_view text;
    bool leaves_engine_stopped;
  } cases[] = {
      {"folder picker", [&] { return call("choose_export_folder").text; }, kFolderLauncherText, false},
      {"backup file picker", [&] { return call("choose_being_backup").text; }, kBackupLauncherText, false},
      {"backup's save dialog", [&] { return call("backup_being").text; }, kBackupLauncherText, false},
      {"diagnostics save dialog", [&] { return call("export_diagnostics").text; }, kExportTaskFailedText, false},
      {"the pause's tree stop", flow, kPauseInterruptedText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ThreadStarter before = replace_blocking_thread_starter([](std::function<void()>) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    const std::string text = c.run();
    replace_blocking_thread_starter(before);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(handshake().has_value(), !c.leaves_engine_stopped);
    EXPECT_EQ(stored_error(), c.leaves_engine_stopped ? std::optional<std::string>(c.text) : std::nullopt);
    expect_idle();
  }
  EXPECT_THAT(dialogs->calls(), testing::IsEmpty());
  EXPECT_THAT(actions(), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(BeingBackup, DocumentsInOneDriveAnswersInlineAndNeverFails) {
  documents_found = host.home.root() / "OneDrive - Work" / "Documents";
  EXPECT_EQ(call("documents_in_onedrive").text, "true");
  documents_found = documents;
  EXPECT_EQ(call("documents_in_onedrive").text, "false");
  documents_found.reset();
  EXPECT_EQ(call("documents_in_onedrive").text, "false");
}

TEST_F(BeingBackup, AFullDiskDuringTheBackupKeepsTheBeingAndTheEngineComesBack) {
  // A being larger than the room the disk has left: its backup cannot be written whole. It grows
  // before the engine starts, so that the engine's record of requests stays small.
  const fs::path grow = host.home.root() / "grow.py";
  test::write_file(grow, "from engine.api.store import Store\nStore('" + database().string() +
                             "').run(\"INSERT INTO episodes (text, role, strong, mature) VALUES (?, 'you', 0, 0)\", "
                             "('b' * 262144,))\n");
  ASSERT_EQ(test::run_command_output("PYTHONPATH='" MIRVAL_STAND_IN_DIR "' python3 '" + grow.string() + "'").second, 0);
  start_ready();
  const fs::path file = documents / "full.qov.export";
  test::write_file(file, "the person's earlier backup");
  test::RecordingBridge::Entry reply;
  std::string being;
  {
    test::FileSizeLimit limit(64 * 1024);  // the action inherits it, as from a shell on a full disk
    dialogs->script({DialogOutcome::chosen(file.string()), [&] { being = test::read_file(database()); }});
    reply = call("backup_being");
  }
  EXPECT_EQ(reply.kind, Kind::reject);
  EXPECT_EQ(reply.text, "The backup file could not be written.");
  EXPECT_EQ(test::read_file(database()), being);
  EXPECT_EQ(test::read_file(file), "the person's earlier backup");
  EXPECT_EQ(std::distance(fs::directory_iterator(documents), fs::directory_iterator()), 1) << "a part was left";
  ASSERT_TRUE(handshake());
  EXPECT_EQ(stored_error(), std::nullopt);
  expect_idle();

  // With room again the next backup goes through.
  dialogs->script({DialogOutcome::chosen(file.string())});
  const auto again = call("backup_being");
  ASSERT_EQ(again.kind, Kind::resolve) << again.text;
  EXPECT_EQ(test::being_in(file)["memories"], json({std::string(256 * 1024, 'b')}));
}

TEST_F(BeingBackup, AShellKilledDuringTheActionLeavesTheBeingAndWhatWasKeptAndStartsAgain) {
  const fs::path release = host.home.root() / "release";
  const fs::path file = documents / "kept.qov.export";
  const fs::path safety = being_folder().parent_path() / "being-before-restore" / "dozize.qov";
  const struct {
    const char* action;
    fs::path kept;  // what the person or the engine kept before, left as it was
    std::string kept_bytes;
  } cases[] = {
      {"backup", file, "the person's earlier backup"},
      {"restore", safety, "the being before the last restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    fs::remove(release);
    if (std::string(c.action) == "restore") write_backup(file);
    test::write_file(c.kept, c.kept_bytes);
    host.script({{"being_actions", {{c.action, {{"hold_until", release.string()}}}}}});
    const auto helper = test::start_helper_shell({MIRVAL_ENGINE_HOST_HELPER, MIRVAL_APP_DIR, c.action, file.string()});
    ASSERT_NE(helper.engine, 0) << "the helper could not start the engine";
    // The engine keeps its being in its file from its start on.
    ASSERT_TRUE(eventually([&] { return fs::exists(database()); }, 60s));
    pid_t action = 0;
    ASSERT_TRUE(eventually(
        [&] {
          for (auto& r : host.records())
            if (r["kind"] == "argv" && r["argv"][0] == "--being-backup-action" && r["argv"][1] == c.action)
              action = r["pid"].get<pid_t>();
          return action != 0 && host.records().back()["kind"] == "being_action";
        },
        60s));
    const std::string being = test::read_file(database());  // the engine is paused for the action

    ::kill(helper.shell, SIGKILL);
    ::waitpid(helper.shell, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return !test::process_alive(action); }));
    EXPECT_FALSE(test::process_alive(helper.engine));  // paused for the action
    test::write_file(release, "");                     // a held action left alive would end now, not leak
    EXPECT_EQ(test::read_file(c.kept), c.kept_bytes);
    EXPECT_EQ(test::read_file(database()), being);
  }

  // The next start finds everything as it was and backs up as ever.
  host.script(json::object());
  start_ready();
  test::write_file(file, "the person's earlier backup");
  dialogs->script({DialogOutcome::chosen(file.string())});
  const auto reply = call("backup_being");
  ASSERT_EQ(reply.kind, Kind::resolve) << reply.text;
  EXPECT_NE(test::read_file(file), "the person's earlier backup");
  expect_idle();
}

TEST_F(BeingBackup, AnAnswerOfAnyLengthAfterAProgressLineIsTheResult) {
  const fs::path file = documents / "long.qov.export";
  const fs::path safety = being_folder().parent_path() / "being-before-restore";
  const struct {
    const char* action;
    json answer;  // padded to 70,000 bytes
  } cases[] = {
      {"backup", {{"ok", true}, {"path", file.string()}}},
      {"restore", {{"ok", true}, {"safety_copy", safety.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    json answer = c.answer;
    answer["note"] = "";
    answer["note"] = std::string(70'000 - answer.dump().size(), 'n');
    ASSERT_EQ(answer.dump().size(), 70'000u);
    write_backup(file);
    restart_fresh();
    host.script({{"being_actions", {{c.action, {{"stdout", {json{{"progress", c.action}}.dump(), answer.dump()}}}}}}});
    const auto result = run_being_flow(work(), c.action, file.string());
    ASSERT_TRUE(result.ok()) << result.error();
    // Compared whole but not printed whole.
    EXPECT_TRUE(result.value() == answer) << result.value().dump().substr(0, 80);
    EXPECT_TRUE(handshake());
    EXPECT_EQ(stored_error(), std::nullopt);
    expect_idle();
  }
}

TEST_F(BeingBackup, AFileThatCannotBeUsedIsRefusedBeforeAnythingRuns) {
  const fs::path roaming = being_folder().parent_path();
  const fs::path good = documents / "good.qov.export";
  write_backup(good);
  const fs::path fifo = documents / "pipe.qov.export";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(roaming / "being-before-restore");
  fs::create_symlink(being_folder(), documents / "shortcut");
  const std::string nul = std::string(good.string()) + '\0' + "-other";
  const std::string worker = std::string(kWorkerStartText);
  const std::string unusable = std::string(kNotProcessedText);
  const struct {
    const char* what;
    const char* action;
    std::string path;
    std::string text;
  } cases[] = {
      {"restore, a NUL in the path", "restore", nul, worker},
      {"backup, a NUL in the path", "backup", (documents / "b.qov.export").string() + '\0', worker},
      {"restore from a FIFO", "restore", fifo.string(), unusable},
      {"restore from a folder", "restore", documents.string(), unusable},
      {"backup over the being's database", "backup", (being_folder() / "dozize.qov").string(), unusable},
      {"backup into the being folder by a detour", "backup",
       (being_folder() / ".." / being_folder().filename() / "gone" / ".." / "new.qov.export").string(), unusable},
      {"backup through a link to the being folder", "backup", (documents / "shortcut" / "new.qov.export").string(),
       unusable},
      {"backup onto the being's database under another name", "backup", (documents / "same-file.qov.export").string(),
       unusable},
      {"backup into the safety copy", "backup", (roaming / "being-before-restore" / "new.qov.export").string(),
       unusable},
  };
  start_ready();
  fs::create_hard_link(database(), documents / "same-file.qov.export");
  const pid_t engine = host.engine_pid();
  const std::string being = test::read_file(database());
  const auto earlier = actions();  // the good backup's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run_being_flow(work(), c.action, c.path);
    EXPECT_EQ(result.ok() ? "" : result.error(), c.text);
    EXPECT_EQ(actions(), earlier);
    EXPECT_EQ(shutdowns(), 0u);
    if (shutdowns() != 0) break;  // the rows after would find no engine to keep
    expect_idle();
  }
  EXPECT_TRUE(test::process_alive(engine));
  EXPECT_EQ(stored_error(), std::nullopt);
  EXPECT_EQ(test::read_file(database()), being);
  EXPECT_FALSE(fs::exists(being_folder() / "new.qov.export"));

  // A folder whose name only begins like the being's is another folder.
  const fs::path beside = roaming / (being_folder().filename().string() + "-old") / "fine.qov.export";
  fs::create_directories(beside.parent_path());
  const auto fine = run_being_flow(work(), "backup", beside.string());
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_TRUE(fs::exists(beside));
}

}  // namespace
}  // namespace mirval
