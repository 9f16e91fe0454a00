#include "being/being_path.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "being/being_action.hpp"
#include "core/engine_state.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// A bind mount makes another name for a file or folder with a link count of one: a backup
// through it is refused as one onto the being's own names is.
TEST(BeingPath, ABackupThroughABindMountOfTheBeingsFilesOrFoldersIsRefused) {
  test::TempHome home;
  const AppPaths paths = resolve_app_paths("com.mirval.desktop");
  const fs::path being = being_dir(paths);
  const fs::path safety = being.parent_path() / kSafetyCopyFolderName;
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(being / "wal");
  fs::create_directories(safety);
  fs::create_directories(elsewhere);
  test::write_file(being / "dozize.qov", "the being");
  test::write_file(safety / "dozize.qov", "the being before");

  struct Case {
    const char* what;
    fs::path source;  // bound onto `at`
    fs::path at;
    fs::path target;
    bool refused;
  };
  const Case cases[] = {
      {"the database onto a file elsewhere", being / "dozize.qov", elsewhere / "db.qov.export",
       elsewhere / "db.qov.export", true},
      {"the safety copy's database", safety / "dozize.qov", elsewhere / "before.qov.export",
       elsewhere / "before.qov.export", true},
      {"the being folder, a new file in it", being, elsewhere / "folder", elsewhere / "folder" / "new.qov.export",
       true},
      {"a folder below the being folder", being / "wal", elsewhere / "wal", elsewhere / "wal" / "new.qov.export", true},
      {"the safety copy folder", safety, elsewhere / "safety", elsewhere / "safety" / "new.qov.export", true},
      {"a folder of the person's own", home.root() / "home", elsewhere / "mine", elsewhere / "mine" / "new.qov.export",
       false},
  };
  for (const Case& c : cases) {
    if (fs::is_directory(c.source))
      fs::create_directories(c.at);
    else
      test::write_file(c.at, "");
  }

  // The mounts are made in a mount namespace of this thread's own, gone when it ends.
  std::optional<std::string> cannot_mount;
  std::vector<std::optional<std::string>> refusals;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      cannot_mount = std::strerror(errno);
      return;
    }
    for (const Case& c : cases) {
      if (::mount(c.source.c_str(), c.at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        cannot_mount = std::string(c.what) + ": " + std::strerror(errno);
        return;
      }
      const Status checked = refuse_being_path(paths, "backup", c.target.string());
      refusals.push_back(checked ? std::nullopt : std::optional<std::string>(checked.error()));
      ::umount2(c.at.c_str(), MNT_DETACH);
    }
  }).join();
  if (cannot_mount) GTEST_SKIP() << "bind mounts need root and a mount namespace of their own: " << *cannot_mount;

  ASSERT_EQ(refusals.size(), std::size(cases));
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(refusals[i], cases[i].refused ? std::optional<std::string>(kNotProcessedText) : std::nullopt);
  }
}

}  // namespace
}  // namespace mirval
