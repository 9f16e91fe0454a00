/*
 * Stops the task pool from growing by swapping its thread starter for one that throws, then parks
 * tasks on the workers that are already idle. The parked tasks wait on a shared flag, which the
 * destructor sets before it puts the previous starter back.
 */
#include "support/no_new_workers.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "support/engine_host.hpp"

namespace mirval::test {

struct NoNewWorkers::Held {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
};

NoNewWorkers::NoNewWorkers()
    : held_(std::make_shared<Held>()), before_(replace_worker_thread_starter([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      })) {}

NoNewWorkers::~NoNewWorkers() {
  {
    std::lock_guard lock(held_->mutex);
    held_->released = true;
  }
  held_->released_cv.notify_all();
  replace_worker_thread_starter(before_);
}

bool NoNewWorkers::wait_for_idle_worker() {
  return eventually([] { return task_pool_figures().idle > 0; });
}

std::size_t NoNewWorkers::hold_idle_workers() {
  std::size_t count = 0;
  // With two idle workers the third spawn needs a new thread, throws, and the count returned is 2.
  for (;;) {
    try {
      // The task owns a share of Held, so a worker that wakes after the destructor has returned
      // still finds a live mutex.
      spawn_task([held = held_] {
        std::unique_lock lock(held->mutex);
        held->released_cv.wait(lock, [&] { return held->released; });
      });
    } catch (const std::system_error&) {
      return count;
    }
    ++count;
  }
}

}  // namespace mirval::test
