/*
 * Checks that refuse_being_path stops a backup whose target is the being's own data under another
 * name. The first test makes such names with bind mounts, the second with a hard link, and the
 * second also runs the check short of file descriptors. Both build a real folder tree in a
 * temporary home and compare the refusal, or its absence, with what each case expects.
 */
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
#include "log/app_log.hpp"
#include "support/soft_limit.hpp"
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

  // For a file, target is the mount point itself. For a folder it is a new file below the mount
  // point, which does not exist yet, so only the folder can give it away.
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
    // A bind mount needs an existing mount point of the same kind: a folder for a folder, a file
    // for a file.
    if (fs::is_directory(c.source))
      fs::create_directories(c.at);
    else
      test::write_file(c.at, "");
  }

  SharedState state;
  // The mounts are made in a mount namespace of this thread's own, gone when it ends.
  std::optional<std::string> cannot_mount;
  // Filled in the thread and judged after the join: a skip or a failed ASSERT returns from the
  // function it stands in, which in the thread would be only the lambda.
  std::vector<std::optional<std::string>> refusals;
  std::thread([&] {
    // unshare gives the new mount namespace to the calling thread alone, so the checks must run in
    // this thread to see the mounts. Without MS_PRIVATE on the whole tree, mounts under a shared
    // root would spread to the namespace it was copied from.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      cannot_mount = std::strerror(errno);
      return;
    }
    for (const Case& c : cases) {
      if (::mount(c.source.c_str(), c.at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        cannot_mount = std::string(c.what) + ": " + std::strerror(errno);
        return;
      }
      const Status checked = refuse_being_path(paths, state, "backup", c.target.string());
      // An entry without a text means that the backup was let through.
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

// A walk of the being's folders that cannot see all of them lets no backup through: here it runs
// out of descriptors before it reaches a file deep in the being's folder that the target is
// another name of. The log says why, by the error's number alone.
TEST(BeingPath, AWalkOfTheBeingsFoldersThatCannotFinishRefusesTheBackupAndLogsWhy) {
  test::TempHome home;
  const AppPaths paths = resolve_app_paths("com.mirval.desktop");
  fs::path deep = being_dir(paths);
  // The 32 levels are far more than the 8 spare descriptors granted below, so a walk that keeps
  // one open for each level runs out before it reaches the file.
  for (int i = 0; i < 32; ++i) deep /= "d";
  fs::create_directories(deep);
  test::write_file(deep / "kept", "the being's own");
  const fs::path linked = home.root() / "kept.qov.export";
  // The link shares the deep file's inode but not its path, so comparing paths would not find it.
  fs::create_hard_link(deep / "kept", linked);
  const fs::path fresh = home.root() / "new.qov.export";
  const fs::path logs = home.root() / "logs";
  fs::create_directories(logs);
  SharedState state;
  const auto log = std::make_shared<AppLog>(logs);
  state.with([&](EngineState& s) { s.app_log = log; });
  const std::string walk_failed =
      "ERROR Application error; kind=being_folder_walk; where=backup_being; code=" + std::to_string(EMFILE);

  const struct {
    const char* what;
    bool few_descriptors;
    fs::path target;
    bool refused;
  } cases[] = {
      {"another name of a deep file, walked whole", false, linked, true},
      {"a new file, walked whole", false, fresh, false},
      {"another name of a deep file, the walk cut short", true, linked, true},
      {"a new file, the walk cut short", true, fresh, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a log file, so what is read below was written by this case alone.
    fs::remove(log->path());
    Status checked = success();
    if (c.few_descriptors) {
      const test::SoftLimit few(RLIMIT_NOFILE, test::open_descriptors() + 8);
      checked = refuse_being_path(paths, state, "backup", c.target.string());
    } else {
      checked = refuse_being_path(paths, state, "backup", c.target.string());
    }
    // Once the walk is cut short even the new file is refused, since the check can no longer rule
    // out that it belongs to the being.
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()),
              c.refused ? std::optional<std::string>(kNotProcessedText) : std::nullopt);
    const std::string logged = fs::exists(log->path()) ? test::read_file(log->path()) : "";
    // The line must be there exactly when descriptors ran short: a refusal after a whole walk does
    // not log a failed one.
    EXPECT_EQ(logged.find(walk_failed) != std::string::npos, c.few_descriptors) << logged;
    EXPECT_EQ(logged.find(home.root().string()), std::string::npos) << "a path was logged";
  }
}

}  // namespace
}  // namespace mirval
