// The page's web process runs inside WebKit's sandbox, and the page works there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "desktop/app_window.hpp"
#include "desktop/web_sandbox.hpp"
#include "e2e/webkit_harness.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// The parent's id as the kernel lists it, or nothing once the process is gone: the file then fails
// to open and the loop has no lines. For "PPid:", a tab and "1234", substr(5) leaves the tab and
// the digits, and stol skips the tab.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
  return std::nullopt;
}

// Walks up the parents, since launcher processes may stand between the program and its web
// process. A process is not its own descendant, because the first comparison is already with the
// parent. The walk stops at init, at a process that has ended, or after 64 steps.
bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    const auto parent = parent_of(pid);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    pid = *parent;
  }
  return false;
}

// Our web process: a descendant whose program is WebKit's web process.
std::optional<pid_t> web_process() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the directories named by digits alone are processes; without this, stoi would throw on
    // names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argv0;
    // The arguments in cmdline are separated by NUL bytes, so this reads just the program's own
    // path. A launcher that carries the web process's name among its later arguments is therefore
    // not matched.
    std::getline(cmdline, argv0, '\0');
    if (argv0.find("WebKitWebProcess") != std::string::npos && descends_from(pid, getpid())) return pid;
  }
  return std::nullopt;
}

// Identifies a namespace by the inode behind its /proc link: two processes share a namespace when
// the numbers are equal. 0 means it could not be read.
ino_t namespace_of(const std::string& pid, const char* kind) {
  struct stat info {};
  return stat(("/proc/" + pid + "/ns/" + kind).c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(WebSandbox, ThePageRunsInItsOwnNamespaces) {
  if (auto available = web_sandbox_available(); !available) GTEST_SKIP() << available.error();
  test::TempHome home;
  test::init_gtk_for_tests();
  test::TestAssets assets(
      "<!doctype html><html><body><p id=p>x</p><script>window.ready = 6 * 7;</script></body></html>");
  const AppContext context = assets.context();
  AppWindow window(context, {}, WindowEvents{}, [](const std::string&) { return success(); });
  window.show();
  ASSERT_TRUE(test::wait_for_load(window.web_view()));
  // The page's inline script has to have run for this: 42 is computed there and appears nowhere in
  // the markup.
  EXPECT_EQ(test::run_in_page(window.web_view(), "return String(window.ready);"), "42");

  const auto pid = web_process();
  ASSERT_TRUE(pid) << "no web process below the shell";
  for (const char* kind : {"mnt", "pid"}) {
    const ino_t ours = namespace_of("self", kind), its = namespace_of(std::to_string(*pid), kind);
    // Checked first, because a failed lookup gives 0, which would pass as a different namespace
    // below.
    ASSERT_NE(its, 0u) << kind;
    EXPECT_NE(its, ours) << "the web process shares the shell's " << kind << " namespace";
  }
}

// Children of this process that have ended and were never reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    bool zombie = false, ours = false;
    for (std::string line; std::getline(status, line);) {
      // A zombie's line reads "State:", a tab and "Z (zombie)". A process that ends before it is
      // read leaves both flags false and is not counted.
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("PPid:", 0) == 0) ours = std::stol(line.substr(5)) == getpid();
    }
    zombies += zombie && ours;
  }
  return zombies;
}

TEST(WebSandbox, AProbeStartedAheadGivesTheSameAnswerAndIsReaped) {
  // The answer without a probe under way comes first, as the measure for the one started ahead.
  const auto checked_alone = web_sandbox_available();
  start_web_sandbox_probe();
  // What a start-up does meanwhile; the probe has ended by the time it is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto checked_ahead = web_sandbox_available();
  EXPECT_EQ(checked_ahead.ok(), checked_alone.ok());
  // An error exists only when the check failed, so the reasons are compared just in that case.
  if (!checked_alone) {
    EXPECT_EQ(checked_ahead.error(), checked_alone.error());
  }
  EXPECT_EQ(zombie_children(), 0) << "the probe started ahead was left unreaped";
}

}  // namespace
}  // namespace mirval
