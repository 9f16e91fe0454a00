// The engine job's trees: every descendant of a program started in it, wherever it moves, its
// end as the program's parent saw it, and its output read fairly.
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "engine/job.hpp"
#include "engine/process.hpp"
#include "support/engine_host.hpp"

namespace mirval {
namespace {

using Kind = ProcessEvent::Kind;
using namespace std::chrono_literals;

SpawnedProcess start_in(EngineJob& job, const std::string& script) {
  auto spawned = job.spawn("sh", {"-c", script});
  if (!spawned.ok()) throw std::runtime_error(spawned.error().text);
  return std::move(spawned).value();
}

long parent_of(pid_t pid) {
  long parent = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::sscanf(text.c_str() + text.rfind(')') + 1, " %*c %ld", &parent);
  return parent;
}

std::size_t active(const EngineJob& job) {
  const auto count = job.active_processes();
  return count.ok() ? count.value() : 9999;
}

// A group of its own under the given id, made by a child of this process that either waits in
// it or, with leader_leaves, starts a member that waits and then exits, so that no process holds
// the id while its group lives on; either way the one waiting is this process's child. Its id;
// -1 when the id cannot be had (not allowed here, or taken).
pid_t group_with_id(pid_t id, bool leader_leaves) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&id);
  args.set_tid_size = 1;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::setpgid(0, 0);
    clone_args member{};
    member.exit_signal = SIGCHLD;
    const long waiting = leader_leaves ? ::syscall(SYS_clone3, &member, sizeof member) : 0;
    if (waiting > 0) {
      const auto sent = static_cast<pid_t>(waiting);
      (void)!::write(ready[1], &sent, sizeof sent);
      ::_exit(0);
    }
    ::signal(SIGTERM, SIG_DFL);
    const auto self = static_cast<pid_t>(::syscall(SYS_getpid));
    if (!leader_leaves) (void)!::write(ready[1], &self, sizeof self);
    for (;;) ::pause();
  }
  const int error = errno;
  ::close(ready[1]);
  pid_t waiting = -1;
  if (pid > 0 && ::read(ready[0], &waiting, sizeof waiting) != static_cast<ssize_t>(sizeof waiting)) waiting = -1;
  ::close(ready[0]);
  if (pid > 0 && leader_leaves) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  errno = error;
  return waiting;
}

// Three sleepers that leave the program's group: one in a session of its own, one in a group of
// its own, and a daemon forked twice (its parent gone at once, so it is nobody's child here).
// Each writes its id to a file once it has moved; the ids come on standard output, then "ready".
constexpr const char* kEscapes =
    "d=$ESCAPE_DIR; "
    "setsid sh -c 'echo $$ > \"$0\"; exec sleep 120' $d/session & "
    "python3 -c 'import os, sys, time; os.setpgid(0, 0); open(sys.argv[1], \"w\").write(str(os.getpid())); "
    "time.sleep(120)' $d/group & "
    "setsid -f sh -c 'echo $$ > \"$0\"; exec sleep 120' $d/daemon; "
    "for f in session group daemon; do while [ ! -s $d/$f ]; do sleep 0.05; done; cat $d/$f; echo; done; "
    "echo ready; ";

class JobTrees : public testing::Test {
 protected:
  // Starts the escapes and the program's own sleeper; the ids of all four.
  std::vector<pid_t> start_escapes(SpawnedProcess& p) {
    std::vector<pid_t> pids;
    for (;;) {
      auto event = p.events.receive();
      if (!event || event->kind != Kind::stdout_line) ADD_FAILURE() << "the escapes did not start";
      if (!event || event->kind != Kind::stdout_line || event->data == "ready\n") break;
      if (event->data != "\n") pids.push_back(static_cast<pid_t>(std::stol(event->data)));
    }
    return pids;
  }

  test::TempHome home;
  test::ScopedEnv escape_dir{"ESCAPE_DIR", home.root().string()};
};

TEST_F(JobTrees, EveryDescendantIsCountedAndEndsWithTheJob) {
  struct Way {
    const char* name;
    bool terminate_first;
  };
  for (const Way way : {Way{"released", false}, Way{"terminated", true}}) {
    SCOPED_TRACE(way.name);
    for (const char* f : {"session", "group", "daemon"}) std::filesystem::remove(home.root() / f);
    auto job = create_engine_job();
    ASSERT_TRUE(job);
    auto p = start_in(*job, std::string(kEscapes) + "exec sleep 120");
    const std::vector<pid_t> escapes = start_escapes(p);
    ASSERT_EQ(escapes.size(), 3u);
    for (pid_t pid : escapes) {
      ASSERT_TRUE(test::process_alive(pid)) << pid;
      EXPECT_NE(::getpgid(pid), p.child->pid()) << pid;  // out of the program's group
    }
    // The program and its three escapes; nothing of the job's own machinery.
    EXPECT_EQ(active(*job), 4u);
    // The program is no child of the shell: its keeper is its parent.
    EXPECT_NE(parent_of(p.child->pid()), ::getpid());

    if (way.terminate_first) {
      job->terminate();
      EXPECT_TRUE(test::eventually([&] { return active(*job) == 0; }));
      const auto end = p.events.receive();
      ASSERT_TRUE(end && end->kind == Kind::terminated);
      EXPECT_EQ(end->signal, SIGKILL);
    }
    job.reset();  // the release alone must end every tree
    for (pid_t pid : escapes) EXPECT_FALSE(test::process_alive(pid)) << pid;
    EXPECT_FALSE(test::process_alive(p.child->pid()));
  }
}

TEST_F(JobTrees, TheProgramsEndComesFromItsKeeperAtOnce) {
  auto job = create_engine_job();
  ASSERT_TRUE(job);
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {{"sleep 120 & echo up; exit 7", 7, std::nullopt},
                        {"sleep 120 & echo up; kill -TERM $$", std::nullopt, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = start_in(*job, c.script);
    std::vector<ProcessEvent> events;
    while (auto e = p.events.receive()) events.push_back(std::move(*e));
    // Ended although a descendant still holds its pipes, with the end its keeper saw.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data, "up\n");
    EXPECT_EQ(events[1].kind, Kind::terminated);
    EXPECT_EQ(events[1].code, c.code);
    EXPECT_EQ(events[1].signal, c.signal);
  }
  EXPECT_EQ(active(*job), 2u);  // the two sleepers, orphans of their programs, still in the job
  job.reset();
}

// A keeper that died on its own leaves its program's group to the shell to kill: that group while
// it holds any of the job's processes, but once it has emptied and the program has ended, its
// number (the program's id) may be handed to an unrelated group, which must never get the signal.
TEST_F(JobTrees, AfterItsKeeperDiedOnlyTheProgramsOwnGroupIsKilled) {
  // This process takes in the orphaned program, so that it is reaped here and its id is free, and
  // the program's orphaned descendants, so that their ends are read here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  // A kernel that signals a group by the pidfd of the process that made it (Linux 6.9) tells the
  // program's group from a later one of its number; without it, the shell sends nothing once the
  // program has been reaped, since its number may then be another group's.
  const UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  // Only a kernel without it refuses the flag (EINVAL); the group of this process's id may be empty.
  const bool group_by_pidfd = ::syscall(SYS_pidfd_send_signal, self.get(), 0, nullptr, 1U << 2) == 0 || errno != EINVAL;
  struct Case {
    const char* what;
    const char* script;                   // its first line: the id of a descendant in its group, or 0
    bool reaped;                          // the program is reaped before the job is let go
    std::optional<bool> unrelated_group;  // made under the program's id once it is reaped: its leader leaves
    int end;                              // the signal the waiting process ends with
  };
  const char* const with_descendant = "sleep 120 & echo $!; exec sleep 120";
  const Case cases[] = {
      {"a descendant left in the program's group", with_descendant, true, std::nullopt,
       group_by_pidfd ? SIGKILL : SIGTERM},
      {"a descendant left in the group of a program not yet reaped", with_descendant, false, std::nullopt, SIGKILL},
      {"an unrelated group led from the program's id", "echo 0; exec sleep 120", true, false, SIGTERM},
      {"an unrelated group of that number whose leader has gone", "echo 0; exec sleep 120", true, true, SIGTERM},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = create_engine_job();
    ASSERT_TRUE(job);
    auto p = start_in(*job, c.script);
    const auto first = p.events.receive();
    ASSERT_TRUE(first && first->kind == Kind::stdout_line);
    const pid_t program = p.child->pid();
    ASSERT_EQ(::getpgid(program), program);
    const pid_t keeper = static_cast<pid_t>(parent_of(program));
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);  // unreaped until the job lets it go
    // The program follows its keeper and comes to this process, which reaps it now or at the end.
    ASSERT_TRUE(test::eventually([&] {
      siginfo_t ended{};
      const int options = WEXITED | WNOHANG | (c.reaped ? 0 : WNOWAIT);
      return ::waitid(P_PID, static_cast<id_t>(program), &ended, options) == 0 && ended.si_pid == program;
    }));

    pid_t waiting = static_cast<pid_t>(std::stol(first->data));
    if (c.unrelated_group) {
      waiting = group_with_id(program, *c.unrelated_group);
      if (waiting < 0) {
        skipped.push_back(std::string(c.what) + ": " + std::strerror(errno));
        continue;
      }
      if (*c.unrelated_group) {
        EXPECT_NE(::kill(program, 0), 0) << "a process still holds the id";
      }
    }
    ASSERT_TRUE(test::eventually([&] { return ::getpgid(waiting) == program; }));
    job.reset();
    // Ended here with SIGTERM, unless a SIGKILL sent before has decided its end already.
    ::kill(waiting, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(waiting, &status, 0), waiting);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.end) << (c.end == SIGKILL ? "the group was not killed"
                                                            : "the wrong group was killed");
    if (!c.reaped) ::waitpid(program, nullptr, 0);
  }
  if (!skipped.empty()) GTEST_SKIP() << "a process id cannot be chosen here: " << skipped.front();
}

TEST_F(JobTrees, AFloodOnTheInheritedStdoutHidesNeitherTheEndNorStderr) {
  auto job = create_engine_job();
  ASSERT_TRUE(job);
  // A descendant writes to the program's stdout at full speed, before and after the program ends.
  // It outlives the pipe's closing after the end, so that its being alive marks the flood going on.
  auto p = start_in(*job,
                    "(trap '' PIPE; while :; do yes flood 2>/dev/null; done) & f=$!; echo $f >&2; "
                    "until pgrep -P $f yes > /dev/null; do sleep 0.05; done; "
                    "sleep 0.3; echo last words >&2; exit 3");
  // However the pump behaves, the flood stops after a while, so that a failure cannot hang here.
  std::atomic<bool> done = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) job->terminate();
  });
  pid_t flooder = 0;
  std::vector<std::string> err;
  std::size_t flood_lines = 0;
  std::optional<ProcessEvent> end;
  bool flood_running_at_end = false;
  while (auto e = p.events.receive()) {
    if (e->kind == Kind::stderr_line) {
      err.push_back(e->data);
      if (!flooder) flooder = static_cast<pid_t>(std::stol(e->data));
    } else if (e->kind == Kind::stdout_line) {
      // A consumer slower than the flood, as the shell's own event loop is: the pipe never empties.
      if (++flood_lines % 64 == 0) std::this_thread::sleep_for(1ms);
    } else if (e->kind == Kind::terminated) {
      flood_running_at_end = test::process_alive(flooder);
      end = std::move(*e);
    }
  }
  done = true;
  watchdog.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 3);
  EXPECT_TRUE(flood_running_at_end) << "the end was seen only once the flood had stopped";
  EXPECT_NE(std::find(err.begin(), err.end(), "last words\n"), err.end());
  EXPECT_GT(flood_lines, 0u);
  job.reset();
  EXPECT_FALSE(test::process_alive(flooder));
}

}  // namespace
}  // namespace mirval
