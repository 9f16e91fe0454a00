#include "core/tasks.hpp"

#include <condition_variable>
#include <mutex>

namespace mirval {
namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

// Never destroyed: a detached task may still end while the process exits.
Running& running() {
  static auto* tasks = new Running;
  return *tasks;
}

void task_ended() {
  Running& tasks = running();
  std::lock_guard lock(tasks.mutex);
  --tasks.count;
  tasks.changed.notify_all();
}

}  // namespace

void spawn_task(std::function<void()> body) {
  {
    Running& tasks = running();
    std::lock_guard lock(tasks.mutex);
    ++tasks.count;
  }
  try {
    std::thread([body = std::move(body)]() mutable {
      run_catching_panics(body);
      body = nullptr;  // what the task holds goes before it counts as ended
      task_ended();
    }).detach();
  } catch (...) {
    task_ended();
    throw;
  }
}

bool wait_for_tasks(std::chrono::milliseconds limit) {
  Running& tasks = running();
  std::unique_lock lock(tasks.mutex);
  return tasks.changed.wait_for(lock, limit, [&] { return tasks.count == 0; });
}

}  // namespace mirval
