// Several processes writing one log folder, as two copies of the program or the program and the
// diagnostics export do.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string_view>

#include "base/unique_fd.hpp"
#include "log/app_log.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// Each line ~500 bytes, so that the lines of all writers fill a little under three files: every
// line must survive the two rotations they cause.
constexpr int kWriters = 8;
constexpr int kLinesEach = 1400;
const std::string kPadding(420, 'k');

std::string message(int writer, int line) {
  return "Application error; kind=" + kPadding + "; where=w; code=" + std::to_string(writer * 100000 + line);
}

TEST(AppLogProcesses, WritersRotatingTogetherLoseNoLine) {
  for (int trial = 0; trial < 3; ++trial) {
    test::TempHome home;
    const AppLog log(home.root());
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int failed = 0;
        for (int i = 0; i < kLinesEach; ++i) {
          auto appended = append_app_log(log, "ERROR", message(w, i));
          if (!appended) std::fprintf(stderr, "writer %d, line %d: %s\n", w, i, appended.error().message.c_str());
          failed += appended ? 0 : 1;
        }
        ::_exit(failed == 0 ? 0 : 1);
      }
      writers.push_back(pid);
    }
    for (pid_t pid : writers) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "some lines failed");
    }

    std::set<int> seen;
    std::size_t lines = 0;
    constexpr std::string_view code = "; code=";
    for (const char* name : {"app.log.2", "app.log.1", "app.log"}) {
      std::istringstream in(test::read_file(home.root() / name));
      for (std::string line; std::getline(in, line); ++lines) {
        // Each line ends in "; code=N", N the writer's own number for it.
        if (const auto at = line.rfind(code);
            at != std::string::npos && at + code.size() < line.size() &&
            line.find_first_not_of("0123456789", at + code.size()) == std::string::npos)
          seen.insert(std::stoi(line.substr(at + code.size())));
      }
    }
    EXPECT_EQ(lines, std::size_t{kWriters * kLinesEach}) << "trial " << trial;
    EXPECT_EQ(seen.size(), std::size_t{kWriters * kLinesEach}) << "trial " << trial;
  }
}

// A process that stopped while holding the folder's lock costs a line, never a writer that waits
// for good.
TEST(AppLogProcesses, AHolderThatNeverLetsGoLosesTheLineAndTheWriterGoesOn) {
  test::TempHome home;
  const auto log = std::make_shared<AppLog>(home.root());
  const UniqueFd other(::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  auto state = make_engine_state();
  state->with([&](EngineState& s) { s.app_log = log; });
  write_app_log(*state, "INFO", "Application server ready");
  EXPECT_EQ(state->with([](EngineState& s) { return s.warnings; }),
            std::vector<std::string>{std::string(kLocalDiagnosticsWarning)});
  EXPECT_FALSE(fs::exists(log->path()));

  ::flock(other.get(), LOCK_UN);
  EXPECT_TRUE(append_app_log(*log, "INFO", "Application server ready").ok());
  EXPECT_TRUE(fs::exists(log->path()));
}

}  // namespace
}  // namespace mirval
