// Faults under the shell's own files: a full disk (a file-size limit) while the application log
// rotates and while the update settings are saved, and a process killed in the middle of the
// installer cache's store. Whatever the person had before stays readable.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "support/command_rig.hpp"
#include "support/file_size_limit.hpp"
#include "support/installer_files.hpp"
#include "support/test_signer.hpp"
#include "update/installer_cache.hpp"
#include "update/settings.hpp"
#include "update/signature.hpp"
#include "update/update_log.hpp"

namespace mirval::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = RecordingBridge::Kind;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// One of the two logs the shell writes, and what a line of it looks like.
struct LogUnderTest {
  std::string name;
  std::uintmax_t limit;
  std::string warning;
  std::function<void(SharedState&, const fs::path& folder)> write_line;
  std::size_t stamp;     // the time stamp's length
  std::string line_end;  // the line after it
};

const LogUnderTest kLogs[] = {
    {"app.log", kAppLogLimit, std::string(kLocalDiagnosticsWarning),
     [](SharedState& state, const fs::path&) { write_app_log(state, "INFO", "Application server ready"); }, 24,
     " INFO Application server ready"},
    {"updates.log", kUpdateLogLimit, std::string(kUpdateLogWarning),
     [](SharedState& state, const fs::path& folder) {
       write_update_log(folder, state, {UpdateLogCode::check_started});
     },
     20, " check started"},
};

TEST(FullDisk, ARotationWhoseNewLogCannotBeWrittenKeepsTheOldLogsAndNoTornLine) {
  for (const auto& log : kLogs) {
    // 0: not a byte fits; 16: the line's first bytes fit, as on a disk that fills up meanwhile.
    for (const rlim_t room : {rlim_t{0}, rlim_t{16}}) {
      SCOPED_TRACE(log.name + " with room for " + std::to_string(room));
      TempHome home;
      const fs::path folder = home.root() / "log";
      fs::create_directories(folder);
      std::string full;
      while (full.size() < log.limit - 40) full += "2024-05-01T09:30:00.125Z INFO Application server ready\n";
      write_file(folder / log.name, full);
      write_file(folder / (log.name + ".1"), "older\n");
      auto state = make_engine_state();
      state->with([&](EngineState& s) { s.app_log = std::make_shared<AppLog>(folder); });

      {
        FileSizeLimit limit(room);
        log.write_line(*state, folder);
        log.write_line(*state, folder);  // no second rotation
      }
      EXPECT_EQ(state->with([](EngineState& s) { return s.warnings; }), std::vector<std::string>{log.warning});
      EXPECT_EQ(read_file(folder / (log.name + ".1")), full);
      EXPECT_EQ(read_file(folder / log.name), "");
      if (log.name == "app.log") {
        EXPECT_EQ(read_file(folder / "app.log.2"), "older\n");
      }

      // With room again, the next line stands whole on a line of its own.
      log.write_line(*state, folder);
      const auto lines = lines_of(read_file(folder / log.name));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(log.stamp), log.line_end);
    }
  }
}

TEST(FullDisk, ASettingsSaveThatCannotBeWrittenKeepsTheOldSettings) {
  CommandRig rig;
  const fs::path storage = rig.home.root() / "local";
  rig.context.update_storage = storage;
  fs::create_directories(storage);
  // Larger than the room the disk has left; the update log's line still fits.
  const std::string old_settings =
      json{{"check_for_updates_automatically", true}, {"window", std::string(4096, 'w')}}.dump(2);
  write_file(storage / kSettingsFileName, old_settings);

  RecordingBridge::Entry refused;
  {
    FileSizeLimit limit(1024);
    refused = rig.call("set_update_settings", {{"checkForUpdatesAutomatically", false}});
  }
  EXPECT_EQ(refused.kind, Kind::reject);
  EXPECT_EQ(refused.text, kSettingsSaveFailedText);
  EXPECT_EQ(read_file(storage / kSettingsFileName), old_settings);
  EXPECT_FALSE(fs::exists(storage / kSettingsTempFileName)) << "the half-written file is left";
  const auto logged = lines_of(read_file(storage / "updates.log"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].substr(21), "settings failed (local storage error)");
  const auto read_back = rig.call("update_settings");
  EXPECT_EQ(json::parse(read_back.text)["check_for_updates_automatically"], true);

  // Once there is room the save goes through.
  const auto saved = rig.call("set_update_settings", {{"checkForUpdatesAutomatically", false}});
  ASSERT_EQ(saved.kind, Kind::resolve) << saved.text;
  EXPECT_EQ(json::parse(read_file(storage / kSettingsFileName)),
            (json{{"check_for_updates_automatically", false}, {"window", std::string(4096, 'w')}}));
  EXPECT_FALSE(fs::exists(storage / kSettingsTempFileName));
}

TEST(FullDisk, ACacheRecordThatCannotBeWrittenLeavesNoHalfOfIt) {
  TempHome home;
  const fs::path cache = home.root() / "local" / "updater-cache";
  const TestSigner signer;
  const std::string installer = "installer 1.5.0";
  const Artifact artifact{"1.5.0", "linux-x86_64", "https://dl.example/setup",
                          signer.signature(installer, "version:1.5.0")};
  auto download = open_download_file(cache);
  ASSERT_TRUE(download);
  ASSERT_TRUE(write_all(download.value().file.get(), installer));
  CacheResult<Unit> stored = Unit{};
  {
    FileSizeLimit limit(16);  // the installer fitted; its record does not
    stored = store_installer_in_cache(download.value(), artifact, signer.public_key(), true);
  }
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, CacheErrorKind::Io);
  EXPECT_EQ(names_in(cache), std::set<std::string>{"installer.part"});  // the download, still its own
}

bool is_rename(long nr) {
#ifdef SYS_rename
  if (nr == SYS_rename) return true;
#endif
  return nr == SYS_renameat || nr == SYS_renameat2;
}

enum class Traced { killed, finished, no_ptrace };

// Runs `work` in a child process that is killed (SIGKILL) on entering its nth rename, before the
// kernel has done any of it: the child stops at every system call under ptrace, so the point of
// death is exact however loaded the machine is.
Traced run_killed_at_rename(int nth, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return Traced::no_ptrace;
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    work();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return Traced::no_ptrace;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int renames = 0;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, deliver) != 0) break;
    deliver = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);  // a signal the child is owed
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) continue;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && is_rename(static_cast<long>(info.entry.nr)) && ++renames == nth) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? Traced::killed : Traced::finished;
    }
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 3 ? Traced::no_ptrace : Traced::finished;
}

TEST(KilledStore, ACacheStoreKilledAtEitherRenameLeavesNoCacheThatLooksFilled) {
  const struct {
    int rename;
    std::set<std::string> left;
  } cases[] = {
      {1, {"installer.part", "installer.json.part"}},
      {2, {"installer.bin", "installer.json.part"}},  // between the two renames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rename);
    TempHome home;
    const fs::path folder = home.root() / "local" / "updater-cache";
    TestSigner signer;
    const std::string installer = "installer 0.4.0 " + std::string(64 * 1024, 'q');
    const Artifact wanted{"0.4.0", "linux-x86_64", "https://127.0.0.1/i", signer.signature(installer, "version:0.4.0")};
    // What the person had: a filled cache of an earlier download.
    fs::create_directories(folder);
    write_file(folder / "installer.bin", "installer 0.3.9");
    write_file(folder / "installer.json",
               *encode_metadata(Metadata{{"0.3.9", "linux-x86_64", "u", "s"}, sha256_hex("installer 0.3.9")}));

    const Traced run = run_killed_at_rename(
        c.rename, [&] { (void)store_installer_bytes(folder, wanted, installer, signer.public_key(), true); });
    if (run == Traced::no_ptrace) GTEST_SKIP() << "ptrace is not allowed here";
    ASSERT_EQ(run, Traced::killed);
    EXPECT_EQ(names_in(folder), c.left);

    // The next check finds no cache, and the next start's prune sweeps the leftovers away.
    auto loaded = load_cached_installer(folder, wanted, signer.public_key(), true);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded.value());
    write_file(folder / "installer.part", "left over again");
    auto pruned = prune_installer_cache(folder, "0.3.6");
    ASSERT_TRUE(pruned);
    EXPECT_FALSE(pruned.value());
    EXPECT_TRUE(names_in(folder).empty());
    ASSERT_TRUE(store_installer_bytes(folder, wanted, installer, signer.public_key(), true));
    EXPECT_EQ(read_fd(load_cached_installer(folder, wanted, signer.public_key(), true).value()->get()), installer);
  }
}

}  // namespace
}  // namespace mirval::test
