// Failures inside the application information commands and the dispatcher: each is answered, and
// only a task that gets no thread is logged, with its cause.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/app_commands.hpp"
#include "support/command_rig.hpp"
#include "support/no_new_workers.hpp"

namespace mirval::test {
namespace {

using Kind = RecordingBridge::Kind;
namespace fs = std::filesystem;

// A copy of this test program started with this variable says "running", waits for one byte on
// its standard input, prints what app_info would hash as the running program and ends.
constexpr const char* kHashChildVariable = "MIRVAL_TEST_HASH_SELF";

const bool kHashChild = [] {
  if (!std::getenv(kHashChildVariable)) return false;
  std::printf("running\n");
  std::fflush(stdout);
  char byte = 0;
  (void)::read(STDIN_FILENO, &byte, 1);
  const auto digest = executable_sha256({});
  std::printf("%s\n", digest ? digest.value().c_str() : ("error: " + digest.error()).c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(AppInfo, HashesTheRunningImageAfterItsFileWasReplaced) {
  test::TempHome home;
  const fs::path copy = home.root() / "program";
  fs::copy_file("/proc/self/exe", copy);
  const auto original = executable_sha256(copy);
  ASSERT_TRUE(original.ok());

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::setenv(kHashChildVariable, "1", 1);
    ::execl(copy.c_str(), copy.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; printed.find('\n') == std::string::npos && (n = ::read(from_child[0], buffer, sizeof buffer)) > 0;)
    printed.append(buffer, n);
  ASSERT_EQ(printed, "running\n");
  printed.clear();

  // An update puts a new program in the old one's place while it runs.
  test::write_file(home.root() / "next", "the next version");
  fs::rename(home.root() / "next", copy);
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ::close(to_child[1]);
  for (ssize_t n; (n = ::read(from_child[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(printed, original.value() + "\n");
}

TEST(LicenceText, AReadErrorIsAnsweredWithItsTextAndNotLogged) {
  CommandRig rig;
  rig.context.paths.resource_dir = rig.home.root() / "resources";
  fs::create_directories(rig.context.paths.resource_dir / "legal" / "EULA.txt");
  const auto lines_before = rig.log_lines();
  const auto answer = rig.call("licence_text");
  EXPECT_EQ(answer.kind, Kind::reject);
  EXPECT_EQ(answer.text, "Is a directory");
  EXPECT_EQ(rig.log_lines(), lines_before);
}

TEST(Dispatcher, ATaskCommandWithoutAThreadFailsAloneAndLogsItsCause) {
  CommandRig rig;
  const auto lines = rig.log_lines();
  {
    NoNewWorkers no_threads;
    no_threads.hold_idle_workers();
    const auto answer = rig.call("app_info");
    EXPECT_EQ(answer.kind, Kind::reject);
    EXPECT_EQ(answer.text, kNoThreadText);
    EXPECT_NE(rig.call("licence_text").text, kNoThreadText);   // inline, it needs none
    EXPECT_NE(rig.call("engine_status").text, kNoThreadText);  // started here, it needs none either
  }
  auto expected = lines;
  expected.push_back("ERROR Application error; kind=thread_unavailable; where=app_info; code=11");
  EXPECT_EQ(rig.log_lines(), expected);
  EXPECT_EQ(rig.call("app_info").kind, Kind::resolve);
}

// A task command and one whose start runs on the dispatching thread alike.
TEST(Dispatcher, ACommandThatPanicsIsAnsweredWithInternalError) {
  for (const std::string name : {"app_info", "engine_status"}) {
    SCOPED_TRACE(name);
    CommandRig rig;
    // A lock poisoned by an earlier panic makes the command panic when it takes it.
    EXPECT_FALSE(run_catching_panics([&] { rig.state->with([](EngineState&) { throw Panic("an earlier bug"); }); }));
    const auto answer = rig.call(name);
    EXPECT_EQ(answer.kind, Kind::reject);
    EXPECT_EQ(answer.text, kInternalErrorText);
  }
}

}  // namespace
}  // namespace mirval::test
