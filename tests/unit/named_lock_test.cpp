#include "platform/named_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "platform/single_window.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

TEST(PresenceLock, ExistsWhileAnyCopyHoldsIt) {
  test::TempHome home;
  auto folder = lock_folder("com.mirval.desktop", resolve_app_paths("com.mirval.desktop"));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.value(), home.runtime_dir() / "com.mirval.desktop");
  const fs::path file = named_lock_file(folder.value(), "Local\\MIRVAL-one-window");
  EXPECT_EQ(file.filename(), "MIRVAL-one-window.lock");

  // Each open is its own lock holder, as a second process would be.
  auto first = PresenceLock::open(file);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value().existed());
  auto second = PresenceLock::open(file);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value().existed());
  { auto gone = std::move(first).value(); }
  EXPECT_TRUE(PresenceLock::open(file).value().existed());  // the second still holds it
  { auto gone = std::move(second).value(); }
  EXPECT_FALSE(PresenceLock::open(file).value().existed());

  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PresenceLock, FallsBackToAPrivateFolderInTheLocalDataFolder) {
  test::TempHome home;
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto folder = lock_folder("com.mirval.desktop", resolve_app_paths("com.mirval.desktop"));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.value(), home.state_home() / "com.mirval.desktop" / "locks");
  struct stat info {};
  ASSERT_EQ(stat(folder.value().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Whoever can open the file may lock it: a lock the start cannot share reads as another copy
// holding it, and never waits.
TEST(PresenceLock, AFileLockedExclusivelyByAnotherHolderNeverHoldsTheStartBack) {
  struct Case {
    const char* name;
    int command;  // an open file's own lock, or the process's classic record lock
    off_t length;
  };
  const Case cases[] = {{"its first byte, open-file lock", F_OFD_SETLK, 1},
                        {"the whole file, record lock", F_SETLK, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const fs::path file = home.root() / "MIRVAL-one-window.lock";
    int holder = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = c.length;
    ASSERT_EQ(fcntl(holder, c.command, &lock), 0);

    auto opened = std::async(std::launch::async, [&] { return PresenceLock::open(file); });
    const bool returned = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::close(holder);  // lets a waiting open go, so that the test ends either way
    EXPECT_TRUE(returned);
    const auto presence = opened.get();
    ASSERT_TRUE(presence.ok());
    EXPECT_TRUE(presence.value().existed());
  }
}

// A lock folder anyone else can write is no private folder: the next place is used, or none.
TEST(PresenceLock, FoldersOthersCanWriteAreRefused) {
  for (const mode_t mode : {0777, 0770, 0703}) {
    SCOPED_TRACE(mode);
    test::TempHome home;
    const fs::path runtime = home.runtime_dir() / "com.mirval.desktop";
    fs::create_directories(runtime);
    ASSERT_EQ(chmod(runtime.c_str(), mode), 0);
    auto folder = lock_folder("com.mirval.desktop", resolve_app_paths("com.mirval.desktop"));
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder.value(), home.state_home() / "com.mirval.desktop" / "locks");

    ASSERT_EQ(chmod(folder.value().c_str(), mode), 0);
    EXPECT_FALSE(lock_folder("com.mirval.desktop", resolve_app_paths("com.mirval.desktop")).ok());
  }
}

// The same rule as every private folder of the program: one of ours that others can only read or
// enter is used and taken back to 0700; a link is refused and what it leads to is left alone.
TEST(PresenceLock, LockFoldersFollowTheRuleOfEveryPrivateFolder) {
  struct Case {
    const char* what;
    mode_t mode;  // of the runtime lock folder, a real folder
    bool link;    // the runtime lock folder is a link to a private folder of ours
    bool used;
  };
  const Case cases[] = {
      {"others can read it", 0755, false, true},
      {"its group can read it", 0750, false, true},
      {"others can enter it", 0711, false, true},
      {"a link to a folder of ours", 0700, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    const fs::path runtime = home.runtime_dir() / "com.mirval.desktop";
    const fs::path real = c.link ? home.root() / "elsewhere" : runtime;
    fs::create_directories(real);
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    if (c.link) fs::create_directory_symlink(real, runtime);

    auto folder = lock_folder("com.mirval.desktop", resolve_app_paths("com.mirval.desktop"));
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder.value(), c.used ? runtime : home.state_home() / "com.mirval.desktop" / "locks");
    struct stat info {};
    ASSERT_EQ(lstat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.used ? 0700u : c.mode);
    EXPECT_TRUE(fs::is_empty(real));
  }
}

// A lock file that cannot be had in the runtime folder sends every copy to the fallback folder,
// where the second copy still finds the first: two windows never run unseen.
TEST(PresenceLock, ALockPathThatCannotBeUsedFallsBackToTheSecondFolder) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> arrange;
  };
  const Case cases[] = {
      {"a folder at the lock file's path", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock); }},
      {"a link at the lock file's path",
       [](const fs::path& lock, const fs::path& elsewhere) {
         test::write_file(elsewhere, "");
         fs::create_symlink(elsewhere, lock);
       }},
  };
  test::ScopedEnv no_display("DISPLAY", std::nullopt);  // nothing to bring forward
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    const AppPaths paths = resolve_app_paths("com.mirval.desktop");
    const fs::path runtime = home.runtime_dir() / "com.mirval.desktop";
    fs::create_directories(runtime);
    ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
    const fs::path elsewhere = home.root() / "elsewhere.lock";
    c.arrange(named_lock_file(runtime, kOneWindowLockName), elsewhere);

    const SingleWindowCheck first = activate_existing_window("com.mirval.desktop", paths, "MIRVAL");
    ASSERT_TRUE(first.lock);
    EXPECT_FALSE(first.lock->existed());
    const SingleWindowCheck second = activate_existing_window("com.mirval.desktop", paths, "MIRVAL");
    ASSERT_TRUE(second.lock);
    EXPECT_TRUE(second.lock->existed());
    EXPECT_FALSE(second.activated);
    EXPECT_TRUE(
        fs::is_regular_file(named_lock_file(home.state_home() / "com.mirval.desktop" / "locks", kOneWindowLockName)));
  }
}

TEST(PresenceLock, UnusableFoldersGiveNoLock) {
  test::TempHome home;
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::write_file(home.state_home() / "com.mirval.desktop", "a file where the folder belongs");
  EXPECT_FALSE(lock_folder("com.mirval.desktop", resolve_app_paths("com.mirval.desktop")).ok());
  EXPECT_FALSE(PresenceLock::open(home.root() / "missing" / "x.lock").ok());
}

}  // namespace
}  // namespace mirval
