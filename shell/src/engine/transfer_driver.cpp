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

// The longest one wait on the sockets lasts; a wake-up from another thread ends it sooner.
constexpr int kPollLimitMs = 1000;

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
    {
      std::lock_guard lock(mutex_);
      adding_.push_back(std::move(transfer));
    }
    wake();
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(work));
    }
    wake();
  }

 private:
  using Running = std::unordered_map<CURL*, TransferRef>;

  void wake() {
    work_.notify_one();
    curl_multi_wakeup(multi_);
  }

  void run() {
    Running running;
    std::vector<TransferRef> added;
    std::vector<std::function<void()>> posted;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Nothing to poll with nothing running: sleep until there is work.
        if (running.empty()) work_.wait(lock, [&] { return !adding_.empty() || !posted_.empty(); });
        added.swap(adding_);
        posted.swap(posted_);
      }
      for (auto& transfer : added) start(running, std::move(transfer));
      added.clear();
      for (auto& work : posted) run_catching_panics(work);
      posted.clear();
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      collect_ended(running);
      if (!running.empty()) curl_multi_poll(multi_, nullptr, 0, kPollLimitMs, nullptr);
    }
  }

  void start(Running& running, TransferRef transfer) {
    CURL* easy = transfer->easy();
    bool added = false;
    try {
      running.emplace(easy, transfer);
      added = curl_multi_add_handle(multi_, easy) == CURLM_OK;
      if (!added) running.erase(easy);
    } catch (const std::bad_alloc&) {
    }
    if (!added) run_catching_panics([&] { transfer->ended(CURLE_FAILED_INIT); });
  }

  void collect_ended(Running& running) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message goes with the handle's removal: read it first.
      const CURLcode result = message->data.result;
      const auto it = running.find(message->easy_handle);
      if (it == running.end()) continue;
      const TransferRef transfer = std::move(it->second);
      running.erase(it);
      curl_multi_remove_handle(multi_, transfer->easy());
      run_catching_panics([&] { transfer->ended(result); });
    }
  }

  CURLM* const multi_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<TransferRef> adding_;
  std::vector<std::function<void()>> posted_;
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
