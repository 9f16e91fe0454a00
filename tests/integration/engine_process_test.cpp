#include "engine/child_launch.hpp"
#include "engine/job.hpp"
#include "engine/job_keeper.hpp"
#include "engine/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "support/engine_host.hpp"

namespace mirval {
namespace {

using Kind = ProcessEvent::Kind;

std::vector<ProcessEvent> all_events(ProcessEvents& events) {
  std::vector<ProcessEvent> out;
  while (auto e = events.receive()) out.push_back(std::move(*e));
  return out;
}

SpawnedProcess sh(const std::string& script) {
  auto spawned = spawn_process("sh", {"-c", script});
  if (!spawned.ok()) throw std::runtime_error(spawned.error().text);
  return std::move(spawned).value();
}

TEST(SpawnProcess, DeliversLinesInOrderThenTheExit) {
  auto p = sh("echo one; echo err >&2; printf 'two\\r\\n'; printf tail; exit 7");
  const auto events = all_events(p.events);
  ASSERT_EQ(events.size(), 5u);
  // Each stream keeps its order; how two pipes interleave is up to the scheduler.
  std::vector<std::string> out, err;
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    (events[i].kind == Kind::stdout_line ? out : err).push_back(events[i].data);
  EXPECT_EQ(out, (std::vector<std::string>{"one\n", "two\r\n", "tail"}));  // the unfinished last line too
  EXPECT_EQ(err, (std::vector<std::string>{"err\n"}));
  EXPECT_EQ(events[4].kind, Kind::terminated);
  EXPECT_EQ(events[4].code, 7);
  EXPECT_FALSE(events[4].signal);
}

TEST(SpawnProcess, AFloodOfLinesArrivesWholeAndInOrderThroughTheBoundedChannel) {
  // Far more lines than the channel holds, read slowly at first: the child waits on its pipe.
  auto p = sh("i=0; while [ $i -lt 20000 ]; do echo $i; i=$((i+1)); done");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto events = all_events(p.events);
  ASSERT_EQ(events.size(), 20001u);
  for (std::size_t i = 0; i < 20000; ++i) ASSERT_EQ(events[i].data, std::to_string(i) + "\n");
  EXPECT_EQ(events.back().kind, Kind::terminated);
}

TEST(SpawnProcess, LettingTheReceiverGoNeverHoldsTheChildBack) {
  auto p = sh("i=0; while [ $i -lt 20000 ]; do echo $i; i=$((i+1)); done; echo done > /dev/null");
  const pid_t pid = p.child->pid();
  { ProcessEvents dropped = std::move(p.events); }
  // Its output is read and dropped, so it runs to its end (a zombie while the shell holds it).
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
}

TEST(SpawnProcess, ChildGetsOnlyItsStandardStreams) {
  // A descriptor the shell left inheritable on purpose must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto p = sh("[ -e /proc/self/fd/" + std::to_string(leaked) +
              " ] && echo leaked; [ -e /proc/self/fd/0 ] && [ -e /proc/self/fd/2 ] && echo stdio; "
              "read -r stat < /proc/$$/stat; echo \"$stat\"");
  const auto events = all_events(p.events);
  ::close(leaked);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].data, "stdio\n");
  // "pid (comm) state ppid pgrp": the child leads its own group.
  const std::string& stat = events[1].data;
  long pid = 0, ppid = 0, pgrp = 0;
  char state = 0;
  ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %ld %ld", &state, &ppid, &pgrp), 3);
  EXPECT_EQ(std::sscanf(stat.c_str(), "%ld", &pid), 1);
  EXPECT_EQ(pgrp, pid);
}

TEST(SpawnProcess, EndsAtTheExitEvenWhileAGrandchildHoldsThePipes) {
  auto p = sh("sleep 30 & echo started; exit 5");
  const auto events = all_events(p.events);  // returns although "sleep" keeps the pipes open
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, "started\n");
  EXPECT_EQ(events[1].code, 5);

  // The exited leader, unreaped while held, keeps its group's id taken.
  EXPECT_EQ(test::group_members(p.child->pid()).size(), 1u);
  ::killpg(p.child->pid(), SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return test::group_members(p.child->pid()).empty(); }));
}

TEST(EngineJob, ClosingItEndsEveryTreeEvenAfterItsKeeperDied) {
  for (const bool keeper_killed : {false, true}) {
    SCOPED_TRACE(keeper_killed ? "keeper killed" : "keeper running");
    auto job = create_engine_job();
    ASSERT_TRUE(job);
    auto spawned = job->spawn("sh", {"-c", "sleep 30 & echo $!; wait"});
    ASSERT_TRUE(spawned.ok()) << spawned.error().text;
    auto& p = spawned.value();
    const pid_t grandchild = std::stoi(p.events.receive()->data);
    pid_t keeper = 0;
    for (pid_t pid : test::child_processes(::getpid())) {
      const auto below = test::child_processes(pid);
      if (std::find(below.begin(), below.end(), p.child->pid()) != below.end()) keeper = pid;
    }
    ASSERT_GT(keeper, 0) << "the program's parent is no child of the shell";
    // Out of every group it kills, and holding nothing of the shell's: its socket, the
    // program's end report and its own signal descriptor.
    EXPECT_EQ(::getpgid(keeper), keeper);
    const std::filesystem::path fds = "/proc/" + std::to_string(keeper) + "/fd";
    EXPECT_TRUE(test::eventually([&] { return std::distance(std::filesystem::directory_iterator(fds), {}) == 3; }));

    if (keeper_killed) {
      ::kill(keeper, SIGKILL);
      // The program dies with its parent; its descendants are left to the job's release.
      const auto end = all_events(p.events);
      ASSERT_EQ(end.size(), 1u);
      EXPECT_EQ(end[0].kind, Kind::terminated);
      EXPECT_TRUE(test::process_alive(grandchild));
    }

    job.reset();  // no terminate(): the release alone must end the tree
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(keeper)));  // reaped
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(grandchild); }));
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(p.child->pid()); }));
  }
}

TEST(SpawnProcess, DropsAnOverlongLineWhole) {
  auto p = sh("head -c 1048576 /dev/zero | tr '\\0' x; echo; echo after");
  const auto events = all_events(p.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, "after\n");
  EXPECT_EQ(events[1].kind, Kind::terminated);
}

TEST(SpawnProcess, KillEndsTheChild) {
  auto p = sh("echo up; exec sleep 30");
  ASSERT_EQ(p.events.receive()->data, "up\n");
  EXPECT_TRUE(p.child->kill().ok());
  const auto events = all_events(p.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::terminated);
  EXPECT_EQ(events[0].signal, 9);
  EXPECT_FALSE(events[0].code);
  EXPECT_TRUE(p.child->kill().ok());  // a second kill of an ended child is no error
}

// Once started, a child whose output no thread can read has nobody else to stop it: the start
// fails as the program's, and the child neither runs on nor stays a zombie, started alone or
// below a keeper (whose tree then ends with it).
TEST(SpawnProcess, AChildWhoseOutputCannotBeReadIsStoppedAndReaped) {
  const auto children = [] {
    std::vector<pid_t> found;
    for (const auto& entry : test::process_table())
      if (entry.ppid == ::getpid()) found.push_back(entry.pid);
    std::sort(found.begin(), found.end());
    return found;
  };
  const ThreadStarter no_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  // A process still running the program, found by its one-off argument.
  const auto program_runs = [] {
    for (const auto& entry : test::process_table()) {
      std::ifstream in("/proc/" + std::to_string(entry.pid) + "/cmdline");
      const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (entry.state != 'Z' && line.find("31.4159") != std::string::npos) return true;
    }
    return false;
  };
  const std::vector<std::string> args = {"-c", "exec sleep 31.4159"};
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "below a keeper" : "alone");
    const auto before = children();
    if (kept) {
      const auto spawned = spawn_kept_process("sh", args, no_thread);
      ASSERT_FALSE(spawned.ok());
      EXPECT_FALSE(spawned.error().job_failed);
      EXPECT_EQ(spawned.error().code, EAGAIN);
    } else {
      const auto spawned = fork_and_exec("sh", args, kMaxLineBytes, no_thread);
      ASSERT_FALSE(spawned.ok());
      EXPECT_EQ(spawned.error().code, EAGAIN);
    }
    EXPECT_EQ(children(), before);
    EXPECT_TRUE(test::eventually([&] { return !program_runs(); }));
  }
}

TEST(SpawnProcess, AProgramThatCannotRunFailsWithTheSystemsReason) {
  test::TempHome home;
  const auto script = home.root() / "no-interpreter";
  std::ofstream(script) << "#!/nonexistent/python3 -u\nprint('never')\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto plain_file = home.root() / "not-executable";
  std::ofstream(plain_file) << "echo never\n";
  std::filesystem::permissions(plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string program;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"mirval-no-such-program", ENOENT, "mirval-no-such-program: No such file or directory"},
      {plain_file.string(), EACCES, plain_file.string() + ": Permission denied"},
      // A script names its missing interpreter; the kernel's answer alone would blame the script.
      {script.string(), ENOENT, script.string() + ": /nonexistent/python3: No such file or directory"},
  };
  const auto job = create_engine_job();
  ASSERT_TRUE(job);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto plain = spawn_process(c.program, {});
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().code, c.code);
    EXPECT_EQ(plain.error().text, c.text);
    const auto kept = job->spawn(c.program, {});
    ASSERT_FALSE(kept.ok());
    EXPECT_FALSE(kept.error().job_failed);
    EXPECT_EQ(kept.error().code, c.code);
    EXPECT_EQ(kept.error().text, c.text);
  }
  // The program would get the argument cut at the NUL: it does not start at all.
  const auto cut = spawn_process("true", {std::string("a\0b", 3)});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code, EINVAL);
}

}  // namespace
}  // namespace mirval
