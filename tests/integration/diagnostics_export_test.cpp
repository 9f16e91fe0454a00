// The diagnostics export as the page reaches it: the command through the dispatcher with scripted
// dialogs, real log files, and the archive read back by Python's zipfile and by unzip.
#include <stdio.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "diagnostics/archive_contents.hpp"
#include "diagnostics/export_command.hpp"
#include "support/command_rig.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_tool.hpp"

namespace mirval::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = RecordingBridge::Kind;
using testing::Contains;
using testing::IsEmpty;

// Dialogs that answer from a script, one answer per call, and note what they were asked.
class ScriptedDialogs : public FileDialogs {
 public:
  // One request for the save dialog as the command made it. in_flight is the engine state's count
  // read while the dialog is being asked, so a test can tell whether the waiting export was
  // counted.
  struct Call {
    fs::path start_folder;
    std::string suggested_name;
    std::uint64_t in_flight;
  };
  ScriptedDialogs(StateRef state) : state_(std::move(state)) {}

  // Answers are functions, taken in the order they were added, so a case can throw from inside the
  // dialog instead of returning an outcome.
  void answer(std::function<DialogOutcome()> next) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(next));
  }
  void answer(DialogOutcome outcome) {
    answer([outcome] { return outcome; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  DialogOutcome pick_diagnostics_save_path(const fs::path& start_folder, const std::string& suggested_name) override {
    std::function<DialogOutcome()> next;
    {
      const auto in_flight = state_->with([](EngineState& s) { return s.in_flight; });
      std::lock_guard lock(mutex_);
      calls_.push_back({start_folder, suggested_name, in_flight});
      if (script_.empty()) throw std::logic_error("unscripted dialog");
      next = std::move(script_.front());
      script_.pop_front();
    }
    // Runs after the lock is released: an answer may throw, take long or call back into this
    // object, and one thread cannot lock mutex_ twice.
    return next();
  }
  DialogOutcome pick_export_folder(const fs::path&) override { throw std::logic_error("not this dialog"); }
  DialogOutcome being_backup_dialog(const fs::path&, BeingDialogMode, const std::string&) override {
    throw std::logic_error("not this dialog");
  }

 private:
  StateRef state_;
  mutable std::mutex mutex_;
  std::deque<std::function<DialogOutcome()>> script_;
  std::vector<Call> calls_;
};

// Does nothing, but the export needs a window to exist: with none it is refused before the dialog,
// as the "no window" case checks.
struct StubWindow : ShellWindow {
  void destroy() override {}
};

// The archive as Python's zipfile reads it: each entry's name, date, method, system and bytes,
// after its own CRC check of every entry.
json read_with_zipfile(const fs::path& archive) {
  // The script stands inside double quotes for the shell, so its Python strings use single quotes;
  // the archive path stands in single quotes and must not contain one. testzip() gives None when
  // every CRC matches, which becomes JSON null, and the bytes travel as hex because JSON cannot
  // carry raw binary.
  const std::string script =
      "import sys, zipfile, json\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps({'bad': z.testzip(), 'entries': [{'name': i.filename, 'date': list(i.date_time),"
      " 'method': i.compress_type, 'system': i.create_system, 'data': z.read(i).hex()} for i in z.infolist()]}))\n";
  auto [out, code] = test::run_command_output("python3 -c \"" + script + "\" '" + archive.string() + "'");
  EXPECT_EQ(code, 0) << out;
  return code == 0 ? json::parse(out) : json();
}

// Lower-case digits match Python's bytes.hex(). The loop variable is unsigned so that bytes from
// 0x80 up do not become negative indexes: 0xe9 gives digits[14] and digits[9], "e9".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) (out += digits[c >> 4]) += digits[c & 15];
  return out;
}

// Sets up what an export needs: window, dialogs, clock, system facts and a Desktop folder. Tests
// then change single parts, so a refusal can be traced to the part that was changed.
class DiagnosticsExport : public ::testing::Test {
 protected:
  DiagnosticsExport() {
    rig.context.window = std::make_shared<StubWindow>();
    rig.context.dialogs = dialogs;
    // Fixed so that the suggested file name is known: 1700000000 seconds is 2023-11-14 22:13:20
    // UTC, hence 20231114T221320Z in the name.
    rig.context.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    rig.state->with([&](EngineState& s) { s.system_facts = facts; });
    log_folder = rig.home.state_home() / "com.mirval.desktop";
    desktop = rig.home.root() / "Desktop";
    fs::create_directory(desktop);
    rig.context.find_known_folder = [this](KnownFolder which) {
      EXPECT_EQ(which, KnownFolder::Desktop);
      return std::optional<fs::path>(desktop);
    };
  }
  RecordingBridge::Entry export_now() { return rig.call("export_diagnostics"); }
  void put(const std::string& name, const std::string& bytes) { write_file(log_folder / name, bytes); }
  static void expect_rejected(const RecordingBridge::Entry& answer, std::string_view text) {
    EXPECT_EQ(answer.kind, Kind::reject) << answer.text;
    EXPECT_EQ(answer.text, text);
  }

  CommandRig rig;
  // Built from rig.state, so rig must stay declared above it.
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>(rig.state);
  SystemFacts facts{"0.3.6", "6.1.0", 8, 15890, false};
  fs::path log_folder;
  fs::path desktop;
};

TEST_F(DiagnosticsExport, WritesAnArchiveThatZipToolsReadBack) {
  put("app.log.1",
      "2024-05-01T09:00:00.000Z INFO App started; version=0.3.6; Windows=6.1.0; CPU cores=8; "
      "RAM MB=15890; GPU present=no\n2024-05-01T09:00:01.000Z ERROR Application server failed\n");
  put("app.log", "2024-05-01T09:00:02.000Z INFO token=sekrit-value\n");
  fs::create_directory(log_folder / "logs");
  // The pre-release and build parts of this version are there to be dropped: the third entry must
  // end in 1.4.0.
  write_file(log_folder / "logs" / "updates.log", "2000-02-29T00:00:00Z update available 1.4.0-beta.2+build.7\n");
  const fs::path target = desktop / "MIRVAL-diagnostics.zip";
  dialogs->answer(DialogOutcome::chosen(target.string()));

  const auto answer = export_now();
  EXPECT_EQ(answer.kind, Kind::resolve) << answer.text;
  EXPECT_EQ(answer.text, "true");
  const auto calls = dialogs->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start_folder, desktop);
  EXPECT_EQ(calls[0].suggested_name, "MIRVAL-diagnostics-20231114T221320Z.zip");
  EXPECT_EQ(calls[0].in_flight, 1u);  // the open dialog counts as an engine request
  EXPECT_EQ(rig.state->with([](EngineState& s) { return s.in_flight; }), 0u);
  EXPECT_EQ(rig.log_lines().size(), 1u);  // nothing logged

  const auto expected = collect_diagnostics_entries(AppLog(log_folder), facts);
  ASSERT_TRUE(expected);
  const json zip = read_with_zipfile(target);
  EXPECT_TRUE(zip["bad"].is_null());
  ASSERT_EQ(zip["entries"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& entry = zip["entries"][i];
    EXPECT_EQ(entry["name"], expected.value()[i].name);
    EXPECT_EQ(entry["data"], hex(expected.value()[i].data)) << entry["name"];
    // 1 January 1980 is the earliest date a zip entry can hold; a fixed date keeps the clock out
    // of the archive. Method 0, checked next, means stored without compression.
    EXPECT_EQ(entry["date"], json::parse("[1980, 1, 1, 0, 0, 0]"));
    EXPECT_EQ(entry["method"], 0);
    EXPECT_EQ(entry["system"], 0);
  }
  EXPECT_EQ(zip["entries"][2]["data"], hex("2000-02-29T00:00:00Z update available 1.4.0\n"));
  const std::string summary = expected.value()[3].data;
  EXPECT_THAT(summary,
              testing::HasSubstr("Last 20 errors:\n2024-05-01T09:00:01.000Z ERROR Application server failed\n"));
  // Entries are stored uncompressed, so a plain search through the archive's bytes would find the
  // token if an entry still held it.
  EXPECT_EQ(read_file(target).find("sekrit"), std::string::npos);

  auto [listing, code] = test::run_command_output("unzip -t '" + target.string() + "'");
  EXPECT_EQ(code, 0) << listing;
  EXPECT_THAT(listing, testing::HasSubstr("No errors detected"));
}

// The cases share one Desktop and one rig, and each queues exactly one dialog answer, so the call
// count at the end shows that every case got as far as the dialog.
TEST_F(DiagnosticsExport, AnswersEachOutcomeWithItsSentenceAndLogsOnlyFailuresAfterTheDialog) {
  put("app.log", "");
  const std::string could_not = std::string(kExportFailedText);
  // Its name ends in .zip, so this case is refused for being a folder, although the sentence is
  // the one about the extension.
  fs::create_directory(desktop / "folder.zip");
  const struct Case {
    const char* what;
    std::function<DialogOutcome()> dialog;
    bool resolved;
    std::string text;
  } cases[] = {
      {"cancelled", [] { return DialogOutcome::cancelled(); }, true, "false"},
      {"a name typed with another extension, which the dialog keeps",
       [&] { return DialogOutcome::chosen((desktop / "d.txt").string()); }, false, "Choose a filename ending in .zip."},
      {"an existing folder", [&] { return DialogOutcome::chosen((desktop / "folder.zip").string()); }, false,
       "Choose a filename ending in .zip."},
      {"a missing folder", [&] { return DialogOutcome::chosen((desktop / "gone" / "d.zip").string()); }, false,
       could_not},
      {"the dialog failed",
       [] { return DialogOutcome::failed("The diagnostics save dialog could not open. Please try again."); }, false,
       "The diagnostics save dialog could not open. Please try again."},
      {"the dialog panicked", []() -> DialogOutcome { throw std::runtime_error("dialog broke"); }, false,
       "The save dialog could not open."},
      {"saved", [&] { return DialogOutcome::chosen((desktop / "d.zip").string()); }, true, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the log so that the lines read below come from this case alone. fs::remove accepts a
    // file that is already gone, as after a case that logs nothing.
    fs::remove(log_folder / "app.log");
    dialogs->answer(c.dialog);
    const auto answer = export_now();
    EXPECT_EQ(answer.kind, c.resolved ? Kind::resolve : Kind::reject);
    EXPECT_EQ(answer.text, c.text);
    // Cancelling is an answer, "false", and not a failure, so it leaves no line; each rejected
    // case leaves exactly one, including the dialog that throws.
    if (c.resolved)
      EXPECT_THAT(rig.log_lines(), IsEmpty());
    else
      EXPECT_EQ(rig.log_lines(), std::vector<std::string>{"ERROR Diagnostics export failed"});
  }
  EXPECT_EQ(dialogs->calls().size(), std::size(cases));
  EXPECT_TRUE(fs::is_regular_file(desktop / "d.zip"));
  EXPECT_FALSE(fs::exists(desktop / "d.txt"));
  EXPECT_TRUE(fs::is_empty(desktop / "folder.zip"));
}

TEST_F(DiagnosticsExport, RefusesBeforeTheDialogWhenItCannotStart) {
  // Breaks one condition, exports, then mends it, so that the next case meets only its own
  // obstacle.
  const auto no_dialog = [&](const char* what, const std::function<void()>& arrange, std::string_view text,
                             const std::function<void()>& undo) {
    SCOPED_TRACE(what);
    arrange();
    expect_rejected(export_now(), text);
    undo();
  };
  no_dialog(
      "busy", [&] { rig.state->with([](EngineState& s) { s.busy = true; }); }, kRestartingText,
      [&] { rig.state->with([](EngineState& s) { s.busy = false; }); });
  auto log = rig.state->with([](EngineState& s) { return s.app_log; });
  no_dialog(
      "no log", [&] { rig.state->with([](EngineState& s) { s.app_log.reset(); }); }, kDiagnosticsLogUnavailableText,
      [&] { rig.state->with([&](EngineState& s) { s.app_log = log; }); });
  no_dialog(
      "no facts", [&] { rig.state->with([](EngineState& s) { s.system_facts.reset(); }); },
      kDiagnosticsSummaryUnavailableText, [&] { rig.state->with([&](EngineState& s) { s.system_facts = facts; }); });
  no_dialog(
      "no window", [&] { rig.context.window.reset(); }, kSaveDialogCouldNotOpenText,
      [&] { rig.context.window = std::make_shared<StubWindow>(); });
  no_dialog(
      "closing", [&] { rig.state->with([](EngineState& s) { s.closing = true; }); }, kRestartingText, [] {});

  // The closing case undoes nothing, so the flag is cleared here; otherwise it would still stand
  // while the missing Desktop is tested.
  rig.state->with([](EngineState& s) { s.closing = false; });
  const auto desktop_lookup = rig.context.find_known_folder;
  no_dialog(
      "no desktop", [&] { rig.context.find_known_folder = [](KnownFolder) { return std::nullopt; }; },
      kDesktopNotFoundText, [&] { rig.context.find_known_folder = desktop_lookup; });

  EXPECT_THAT(dialogs->calls(), IsEmpty());
  EXPECT_FALSE(fs::exists(log_folder / "app.log"));  // none of these is logged
  EXPECT_EQ(rig.state->with([](EngineState& s) { return s.in_flight; }), 0u);
}

TEST_F(DiagnosticsExport, AFullDiskKeepsTheChosenFileAndTheNextExportListsTheFailure) {
  // The logs make an archive far past the limit; the log itself stays below it to take the line.
  std::string lines;
  // Each line is 26 bytes, so this makes 260,000 bytes against a limit of 65,536. The lines have
  // no ERROR level, which the last check relies on.
  for (int i = 0; i < 10000; ++i) lines += "Diagnostics export failed\n";
  put("app.log.1", lines);
  const fs::path target = desktop / "kept.zip";
  write_file(target, "the person's old file");
  dialogs->answer(DialogOutcome::chosen(target.string()));
  RecordingBridge::Entry answer;
  {
    // The limit covers the first export alone: the second one archives the same logs and must
    // succeed.
    FileSizeLimit limit(64 * 1024);
    answer = export_now();
  }
  expect_rejected(answer, kExportFailedText);
  EXPECT_EQ(read_file(target), "the person's old file");
  // The old file must be the only one left, so a partly written archive under another name would
  // be caught.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(desktop)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.zip"});
  EXPECT_EQ(rig.log_lines(), std::vector<std::string>{"ERROR Diagnostics export failed"});

  const std::string failure_line = read_file(log_folder / "app.log");
  dialogs->answer(DialogOutcome::chosen(target.string()));
  EXPECT_EQ(export_now().text, "true");
  // The failure must follow the heading directly: if the 10,000 bare lines counted as errors, some
  // of them could stand in between.
  EXPECT_NE(read_file(target).find("Last 20 errors:\n" + failure_line), std::string::npos);
}

}  // namespace
}  // namespace mirval::test
