#include "platform/named_lock.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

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

TEST(PresenceLock, UnusableFoldersGiveNoLock) {
  test::TempHome home;
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::write_file(home.state_home() / "com.mirval.desktop", "a file where the folder belongs");
  EXPECT_FALSE(lock_folder("com.mirval.desktop", resolve_app_paths("com.mirval.desktop")).ok());
  EXPECT_FALSE(PresenceLock::open(home.root() / "missing" / "x.lock").ok());
}

}  // namespace
}  // namespace mirval
