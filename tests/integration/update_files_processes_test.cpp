// Two copies of the program on one home writing the update files at the same moment, as two
// windows whose pages save the same preference do.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "support/temp_home.hpp"
#include "update/release_notes.hpp"
#include "update/settings.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr int kSavesEach = 400;

struct Case {
  const char* what;
  fs::path file;
  // One save by one of the two writers, each with its own value: empty when it held, else why not.
  std::function<std::string(int writer)> save;
  std::string failure_text;  // the one way a save may fail: it could not have the file in time
  // Empty when the file's bytes are whole and hold one of the two values, else what is wrong.
  std::function<std::string(const std::string& bytes)> check;
};

// Each writer saves its own value over and over while the other saves the opposite one, and reads
// the file back after every save; the test reads it too meanwhile. Any torn or mixed file fails.
void write_at_once(const Case& c) {
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int faults = 0;
      for (int i = 0; i < kSavesEach; ++i) {
        if (const std::string failed = c.save(w); !failed.empty() && failed != c.failure_text) {
          std::fprintf(stderr, "writer %d, save %d failed: %s\n", w, i, failed.c_str());
          ++faults;
        }
        if (const std::string wrong = c.check(test::read_file(c.file)); !wrong.empty()) {
          std::fprintf(stderr, "writer %d, after save %d: %s\n", w, i, wrong.c_str());
          ++faults;
        }
      }
      ::_exit(faults == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  std::optional<std::string> seen_wrong;
  for (std::size_t ended = 0; ended < writers.size();) {
    if (fs::exists(c.file))
      if (const std::string wrong = c.check(test::read_file(c.file)); !wrong.empty() && !seen_wrong) seen_wrong = wrong;
    for (const pid_t pid : writers) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) continue;
      ++ended;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "a save went wrong");
    }
  }
  EXPECT_EQ(seen_wrong, std::nullopt);
  EXPECT_EQ(c.check(test::read_file(c.file)), "");
}

TEST(UpdateFilesProcesses, TwoCopiesWritingOneFileAtOnceLeaveItWholeWithOneOfTheirValues) {
  test::TempHome home;
  const fs::path storage = home.state_home() / "com.mirval.desktop";
  const fs::path roaming = home.data_home() / "com.mirval.desktop";
  fs::create_directories(storage);
  fs::create_directories(roaming);
  // A member the shell does not own, kept through every save.
  test::write_file(storage / "app-settings.json",
                   "{\n  \"check_for_updates_automatically\": true,\n  \"theme\": \"dark\"\n}");
  const std::string versions[] = {"1.0.0", "2.0.0-beta.1"};

  const Case cases[] = {
      {"the update setting", storage / "app-settings.json",
       [&](int writer) {
         SharedState state;
         const bool value = writer == 0;
         auto saved = set_update_settings(storage, state, value);
         if (!saved) return saved.error();
         const std::string stored =
             std::string(R"({"check_for_updates_automatically":)") + (value ? "true" : "false") + R"(,"theme":"dark"})";
         return saved.value() == stored ? std::string() : "answered " + saved.value();
       },
       std::string(kSettingsSaveFailedText),
       [&](const std::string&) {  // read as the program reads it
         auto settings = load_update_settings(storage);
         if (!settings) return "does not read as settings: " + test::read_file(storage / "app-settings.json");
         if (settings.value().extra.size() != 1 || !settings.value().extra.contains("theme"))
           return "lost a member: " + test::read_file(storage / "app-settings.json");
         return std::string();
       }},
      {"the version seen", roaming / "seen-version.txt",
       [&](int writer) {
         auto saved = release_seen(roaming, versions[writer]);
         return saved ? std::string() : saved.error();
       },
       std::string(kSeenVersionSaveFailedText),
       [&](const std::string& bytes) {
         return bytes == versions[0] || bytes == versions[1] ? std::string() : "holds \"" + bytes + "\"";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_at_once(c);
    EXPECT_FALSE(fs::exists(c.file.string() + ".tmp")) << "a temporary file was left";
  }
}

// A copy that stopped while holding a folder costs the other copy's save, never its wait for good:
// the save fails with its own text and leaves the file as it was.
TEST(UpdateFilesProcesses, ASaveThatCannotHaveTheFolderInTimeFailsWithItsTextAndChangesNothing) {
  test::TempHome home;
  const fs::path folder = home.root() / "app";
  fs::create_directories(folder);
  const struct {
    const char* what;
    const char* file;
    std::string before;
    std::function<std::string()> save;  // empty when it held, else its failure text
    std::string failure_text;
  } cases[] = {
      {"the update setting", "app-settings.json", "{\n  \"check_for_updates_automatically\": true\n}",
       [&] {
         SharedState state;
         auto saved = set_update_settings(folder, state, false);
         return saved ? std::string() : saved.error();
       },
       std::string(kSettingsSaveFailedText)},
      {"the version seen", "seen-version.txt", "0.9.0",
       [&] {
         auto saved = release_seen(folder, "1.0.0");
         return saved ? std::string() : saved.error();
       },
       std::string(kSeenVersionSaveFailedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(folder / c.file, c.before);
    {
      const UniqueFd other(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
      EXPECT_EQ(c.save(), c.failure_text);
      EXPECT_EQ(test::read_file(folder / c.file), c.before);
    }
    EXPECT_EQ(c.save(), "");
    EXPECT_NE(test::read_file(folder / c.file), c.before);
  }
}

}  // namespace
}  // namespace mirval
