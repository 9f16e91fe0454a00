#include "engine/spawner.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace mirval {
namespace {

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process, so every
// child is forked by this one thread, which lives as long as the shell. Never destroyed.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  void run(const std::function<void()>& work) {
    std::packaged_task<void()> job(work);
    auto done = job.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  Spawner() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
};

}  // namespace

void run_on_spawner_thread(const std::function<void()>& work) { Spawner::instance().run(work); }

}  // namespace mirval
