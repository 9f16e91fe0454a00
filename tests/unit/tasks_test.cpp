// The task runtime's count of running tasks, which the program waits on before it exits.
#include "core/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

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

}  // namespace
}  // namespace mirval
