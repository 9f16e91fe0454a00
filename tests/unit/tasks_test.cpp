// The task runtime: its count of running tasks, which the program waits on before it exits, the
// pool's workers, and the threads of both kinds, whose start may fail.
#include "core/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "support/no_new_workers.hpp"

namespace mirval {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, WaitingEndsOnlyWhenEveryTaskHasLetGoOfWhatItHeld) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<int>(0);
  std::atomic<int> panics = 0;
  set_panic_hook([&] { ++panics; });

  spawn_task([released, held] { released.wait(); });
  spawn_task([] { throw Panic("a bug"); });  // a panicking task counts as ended as well
  EXPECT_FALSE(wait_for_tasks(50ms));
  EXPECT_GT(held.use_count(), 1);

  release.set_value();
  EXPECT_TRUE(wait_for_tasks(60s));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(panics, 1);
  set_panic_hook(nullptr);
}

TEST(Tasks, TasksOneAfterAnotherReuseTheWorkersAndABusyPoolGrows) {
  ASSERT_TRUE(wait_for_tasks(60s));
  spawn_task([] {});
  ASSERT_TRUE(wait_for_tasks(60s));
  const std::size_t started = task_pool_figures().started;
  for (int i = 0; i < 200; ++i) {
    spawn_task([] {});
    ASSERT_TRUE(wait_for_tasks(60s));
  }
  EXPECT_EQ(task_pool_figures().started, started);

  // Every task waits until all of them run at once: none may wait for another to end.
  constexpr int kTogether = 12;
  std::mutex mutex;
  std::condition_variable all_in;
  int running = 0;
  std::atomic<int> met = 0;
  for (int i = 0; i < kTogether; ++i)
    spawn_task([&] {
      std::unique_lock lock(mutex);
      ++running;
      all_in.notify_all();
      if (all_in.wait_for(lock, 60s, [&] { return running == kTogether; })) ++met;
    });
  ASSERT_TRUE(wait_for_tasks(120s));
  EXPECT_EQ(met, kTogether);
  EXPECT_GE(task_pool_figures().workers, static_cast<std::size_t>(kTogether));
}

TEST(Tasks, ATaskSubmittedWhileAHundredHangGetsAWorkerAtOnce) {
  // Engine requests that never answer hold their workers; the task after them (the exit task,
  // a status call) is the one that lets them go, so it can only run on a worker of its own.
  constexpr int kHung = 100;
  std::mutex mutex;
  std::condition_variable let_go;
  bool released = false;
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    let_go.notify_all();
  };
  ASSERT_TRUE(wait_for_tasks(60s));
  for (int i = 0; i < kHung; ++i)
    spawn_task([&] {
      std::unique_lock lock(mutex);
      let_go.wait(lock, [&] { return released; });
    });
  spawn_task(release);
  const bool ended = wait_for_tasks(120s);
  release();  // without a worker for the last task the hung ones are let go from here
  ASSERT_TRUE(wait_for_tasks(120s));
  EXPECT_TRUE(ended);
}

TEST(Tasks, WithoutNewThreadsATaskRunsOnAnIdleWorkerOrFailsAlone) {
  ASSERT_TRUE(wait_for_tasks(60s));
  spawn_task([] {});  // a worker that stays, idle
  ASSERT_TRUE(wait_for_tasks(60s));
  std::atomic<int> ran = 0;
  {
    test::NoNewWorkers no_threads;
    ASSERT_TRUE(no_threads.wait_for_idle_worker());
    spawn_task([&] { ++ran; });
    ASSERT_TRUE(wait_for_tasks(60s));
    EXPECT_EQ(ran, 1);

    EXPECT_GT(no_threads.hold_idle_workers(), 0u);
    EXPECT_THROW(spawn_task([&] { ++ran; }), std::system_error);
    EXPECT_FALSE(wait_for_tasks(0ms));  // only the held ones are still running
  }
  ASSERT_TRUE(wait_for_tasks(60s));  // the task that got no worker never counted
  spawn_task([&] { ++ran; });
  ASSERT_TRUE(wait_for_tasks(60s));
  EXPECT_EQ(ran, 2);
}

TEST(Tasks, BlockingWorkAnswersEmptyWhenItsThreadCannotStartOrItPanics) {
  std::atomic<int> panics = 0;
  set_panic_hook([&] { ++panics; });
  EXPECT_EQ(run_blocking([] { return 7; }), 7);
  EXPECT_EQ(run_blocking([]() -> int { throw Panic("a bug"); }), std::nullopt);
  EXPECT_EQ(panics, 1);

  bool ran = false;
  const ThreadStarter before = replace_blocking_thread_starter([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_EQ(run_blocking([&] { return ran = true; }), std::nullopt);
  EXPECT_FALSE(ran);
  EXPECT_EQ(panics, 1);  // no thread is no panic
  replace_blocking_thread_starter(before);
  EXPECT_EQ(run_blocking([] { return 8; }), 8);
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace mirval
