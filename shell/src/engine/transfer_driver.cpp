#include "engine/transfer_driver.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/panic.hpp"
#include "engine/curl_handle.hpp"

namespace mirval {
namespace {

using TransferRef = std::shared_ptr<DrivenTransfer>;

// The longest one wait lasts; a wake-up from another thread, a socket or a time-out of libcurl's
// ends it sooner.
constexpr int kPollLimitMs = 1000;

// libcurl's multi loop as its documentation gives it: curl_multi_perform moves every transfer
// that can move (time-outs included), then curl_multi_poll waits for their sockets, libcurl's next
// time-out or curl_multi_wakeup. A transfer whose socket is always ready (a stream at full speed)
// so never holds back one started meanwhile.
class Driver {
 public:
  explicit Driver(CURLM* multi) : multi_(multi) {}

  // The one driver, its thread started at the first request; null while it cannot be had (the
  // next request tries again). Never destroyed: transfers may still run while the process exits.
  static Driver* get() {
    static std::mutex mutex;
    static Driver* driver = nullptr;
    std::lock_guard lock(mutex);
    if (driver) return driver;
    init_curl_once();
    CURLM* multi = curl_multi_init();
    if (!multi) return nullptr;
    auto* made = new Driver(multi);
    try {
      std::thread([made] { made->run(); }).detach();
    } catch (const std::system_error&) {
      curl_multi_cleanup(multi);
      delete made;
      return nullptr;
    }
    return driver = made;
  }

  void add(TransferRef transfer) {
    hand_over([&] { adding_.push_back(std::move(transfer)); });
  }

  void post(std::function<void()> work) {
    hand_over([&] { posted_.push_back(std::move(work)); });
  }

 private:
  using Running = std::unordered_map<CURL*, TransferRef>;

  // Queues work for the driver's thread; work handed over in a burst wakes it once.
  template <class Queue>
  void hand_over(Queue&& queue) {
    bool woken = false;
    {
      std::lock_guard lock(mutex_);
      queue();
      woken = std::exchange(woken_, true);
    }
    if (woken) return;
    work_.notify_one();          // a driver with nothing running sleeps here
    curl_multi_wakeup(multi_);  // one with transfers running waits in curl_multi_poll
  }

  void run() {
    std::vector<TransferRef> added;
    std::vector<std::function<void()>> posted;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Nothing for libcurl to wait for with nothing running: sleep until there is work.
        if (running_.empty()) work_.wait(lock, [&] { return !adding_.empty() || !posted_.empty(); });
        added.swap(adding_);
        posted.swap(posted_);
        woken_ = false;  // what comes from now on wakes the driver again
      }
      for (auto& transfer : added) start(std::move(transfer));
      added.clear();
      for (auto& work : posted) run_catching_panics(work);
      posted.clear();
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      collect_ended();
      if (!running_.empty()) curl_multi_poll(multi_, nullptr, 0, kPollLimitMs, nullptr);
    }
  }

  void start(TransferRef transfer) {
    CURL* easy = transfer->easy();
    bool added = false;
    try {
      running_.emplace(easy, transfer);
      added = curl_multi_add_handle(multi_, easy) == CURLM_OK;
      if (!added) running_.erase(easy);
    } catch (const std::bad_alloc&) {
    }
    if (!added) run_catching_panics([&] { transfer->ended(CURLE_FAILED_INIT); });
  }

  void collect_ended() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message goes with the handle's removal: read it first.
      const CURLcode result = message->data.result;
      const auto it = running_.find(message->easy_handle);
      if (it == running_.end()) continue;
      const TransferRef transfer = std::move(it->second);
      running_.erase(it);
      curl_multi_remove_handle(multi_, transfer->easy());
      run_catching_panics([&] { transfer->ended(result); });
    }
  }

  CURLM* const multi_;
  Running running_;  // the driver's thread only
  // Shared with the threads that hand work over.
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<TransferRef> adding_;
  std::vector<std::function<void()>> posted_;
  // A wake-up is under way: work handed over in a burst wakes the driver once.
  bool woken_ = false;
};

}  // namespace

bool drive_transfer(std::shared_ptr<DrivenTransfer> transfer) {
  Driver* driver = Driver::get();
  if (!driver) return false;
  driver->add(std::move(transfer));
  return true;
}

bool run_on_driver(std::function<void()> work) {
  Driver* driver = Driver::get();
  if (!driver) return false;
  driver->post(std::move(work));
  return true;
}

}  // namespace mirval
