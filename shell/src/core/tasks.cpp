#include "core/tasks.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace mirval {
namespace {

using namespace std::chrono_literals;

// Idle workers kept however long they wait: enough for the calls a page makes every second, so
// an idle program starts no thread.
constexpr std::size_t kKeptWorkers = 2;
// An idle worker beyond those ends after waiting this long for a task.
constexpr std::chrono::seconds kIdleLimit = 10s;

struct Pool {
  std::mutex mutex;
  std::condition_variable work_ready;  // idle workers wait here
  std::condition_variable changed;     // a task ended
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue;
  std::uint64_t next_id = 0;
  std::size_t tasks = 0;  // spawned and not yet ended
  std::size_t workers = 0;
  std::size_t idle = 0;
  std::size_t started = 0;
};

// Never destroyed: a worker may still run while the process exits.
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

void worker_loop() {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  const auto has_work = [&] { return !p.queue.empty(); };
  for (;;) {
    // Counted against the kept few are the idle workers only: a task that runs for the program's
    // life (the engine's events) must not make the spare worker end and another start.
    ++p.idle;
    bool got = true;
    if (p.idle > kKeptWorkers)
      got = p.work_ready.wait_for(lock, kIdleLimit, has_work);
    else
      p.work_ready.wait(lock, has_work);
    const bool spare = p.idle > kKeptWorkers;
    --p.idle;
    if (!got) {
      if (!spare) continue;
      --p.workers;
      return;
    }
    std::function<void()> job = std::move(p.queue.front().second);
    p.queue.pop_front();
    lock.unlock();
    run_catching_panics(job);
    job = nullptr;  // what the task holds goes before it counts as ended
    lock.lock();
    --p.tasks;
    p.changed.notify_all();
  }
}

// Takes a task that no worker will run back out of the queue; false when a worker has it already.
bool withdraw(Pool& p, std::uint64_t id) {
  for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
    if (it->first != id) continue;
    p.queue.erase(it);
    --p.tasks;
    p.changed.notify_all();
    return true;
  }
  return false;
}

void start_standard_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// How threads of one kind are started; a test replaces it to make the start fail.
class StarterSlot {
 public:
  ThreadStarter replace(ThreadStarter starter) {
    std::lock_guard lock(mutex_);
    return std::exchange(starter_, std::move(starter));
  }
  ThreadStarter current() {
    std::lock_guard lock(mutex_);
    return starter_ ? starter_ : ThreadStarter(start_standard_thread);
  }

 private:
  std::mutex mutex_;
  ThreadStarter starter_;
};

// Never destroyed, as the pool.
StarterSlot& worker_starter() {
  static auto* s = new StarterSlot;
  return *s;
}
StarterSlot& blocking_starter() {
  static auto* s = new StarterSlot;
  return *s;
}

}  // namespace

void spawn_task(std::function<void()> body) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  const std::uint64_t id = ++p.next_id;
  ++p.tasks;
  p.queue.emplace_back(id, std::move(body));
  if (p.idle >= p.queue.size()) {
    p.work_ready.notify_one();
    return;
  }
  // No cap here: a task that waited for a busy worker could wait for ever behind engine requests
  // that never answer, the exit task among them. The engine's request limit bounds the hung ones.
  ++p.workers;
  ++p.started;
  lock.unlock();
  try {
    worker_starter().current()(worker_loop);
  } catch (...) {
    lock.lock();
    --p.workers;
    --p.started;
    if (withdraw(p, id)) throw;
  }
}

TaskHold::TaskHold() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  ++p.tasks;
}

TaskHold::~TaskHold() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  --p.tasks;
  p.changed.notify_all();
}

bool wait_for_tasks(std::chrono::milliseconds limit) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  return p.changed.wait_for(lock, limit, [&] { return p.tasks == 0; });
}

TaskPoolFigures task_pool_figures() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return {p.workers, p.idle, p.started};
}

ThreadStarter replace_worker_thread_starter(ThreadStarter starter) {
  return worker_starter().replace(std::move(starter));
}

ThreadStarter replace_blocking_thread_starter(ThreadStarter starter) {
  return blocking_starter().replace(std::move(starter));
}

bool run_on_blocking_thread(const std::function<void()>& body) {
  struct Done {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    bool ok = false;
  };
  auto done = std::make_shared<Done>();
  const ThreadStarter start = blocking_starter().current();
  try {
    start([done, &body] {
      const bool ok = run_catching_panics(body);
      std::lock_guard lock(done->mutex);
      done->ok = ok;
      done->ended = true;
      done->ended_cv.notify_all();
    });
  } catch (...) {
    return false;  // no thread to be had: the caller answers with its own text
  }
  std::unique_lock lock(done->mutex);
  done->ended_cv.wait(lock, [&] { return done->ended; });
  return done->ok;
}

}  // namespace mirval
