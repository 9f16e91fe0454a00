#include "engine/transfer_driver.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/curl_handle.hpp"

namespace mirval {

struct DrivenTransfer::Exchange {
  CURL* easy = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;  // offered, not yet taken
  bool paused = false;  // the last offer was refused: libcurl holds those bytes
  bool resume_wanted = false;
  bool cancel_wanted = false;
  bool done = false;
  CURLcode result = CURLE_OK;
};

namespace {

using ExchangeRef = std::shared_ptr<DrivenTransfer::Exchange>;

// Offered bytes beyond which a stream waits for its reader.
constexpr std::size_t kPendingLimit = 1024 * 1024;
// The longest one wait on the sockets lasts; a wake-up from another thread ends it sooner.
constexpr int kPollLimitMs = 1000;

void finish(DrivenTransfer::Exchange& e, CURLcode result) {
  std::lock_guard lock(e.mutex);
  e.done = true;
  e.result = result;
  e.changed.notify_all();
}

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

  void add(ExchangeRef e) {
    {
      std::lock_guard lock(mutex_);
      adding_.push_back(std::move(e));
    }
    wake();
  }

  // A transfer's resume or cancel is wanted: flags in its exchange, looked at on the next round.
  void attend() {
    {
      std::lock_guard lock(mutex_);
      attention_ = true;
    }
    wake();
  }

 private:
  using Running = std::unordered_map<CURL*, ExchangeRef>;

  void wake() {
    work_.notify_one();
    curl_multi_wakeup(multi_);
  }

  void run() {
    Running running;
    for (;;) {
      std::vector<ExchangeRef> added;
      bool attention = false;
      {
        std::unique_lock lock(mutex_);
        // Nothing to poll with nothing running: sleep until a transfer comes.
        if (running.empty()) work_.wait(lock, [&] { return !adding_.empty() || attention_; });
        added.swap(adding_);
        attention = std::exchange(attention_, false);
      }
      for (auto& e : added) start(running, std::move(e));
      if (attention) attend_to(running);
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      collect_ended(running);
      if (!running.empty()) curl_multi_poll(multi_, nullptr, 0, kPollLimitMs, nullptr);
    }
  }

  void start(Running& running, ExchangeRef e) {
    CURL* easy = e->easy;
    try {
      running.emplace(easy, e);
    } catch (const std::bad_alloc&) {
      finish(*e, CURLE_OUT_OF_MEMORY);
      return;
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      running.erase(easy);
      finish(*e, CURLE_FAILED_INIT);
    }
  }

  void end(Running& running, Running::iterator it, CURLcode result) {
    const ExchangeRef e = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi_, e->easy);
    finish(*e, result);
  }

  void attend_to(Running& running) {
    for (auto it = running.begin(); it != running.end();) {
      auto& e = *it->second;
      bool resume = false, cancel = false;
      {
        std::lock_guard lock(e.mutex);
        resume = std::exchange(e.resume_wanted, false);
        cancel = std::exchange(e.cancel_wanted, false);
      }
      if (cancel) {
        end(running, it++, CURLE_ABORTED_BY_CALLBACK);
        continue;
      }
      // Outside the exchange's lock: libcurl hands the bytes it held back to the write callback.
      if (resume) curl_easy_pause(e.easy, CURLPAUSE_CONT);
      ++it;
    }
  }

  void collect_ended(Running& running) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message goes with the handle's removal: read it first.
      const CURLcode result = message->data.result;
      if (const auto it = running.find(message->easy_handle); it != running.end()) end(running, it, result);
    }
  }

  CURLM* const multi_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<ExchangeRef> adding_;
  bool attention_ = false;
};

}  // namespace

DrivenTransfer::DrivenTransfer() : exchange_(std::make_shared<Exchange>()) {}

bool DrivenTransfer::offer(std::string_view bytes) {
  std::lock_guard lock(exchange_->mutex);
  if (exchange_->pending.size() >= kPendingLimit) {
    exchange_->paused = true;
    return false;
  }
  exchange_->pending.append(bytes);
  exchange_->changed.notify_all();
  return true;
}

CURLcode DrivenTransfer::perform(CURL* easy, const std::function<void(std::string_view)>* on_chunk) {
  Driver* driver = Driver::get();
  if (!driver) return CURLE_FAILED_INIT;
  Exchange& e = *exchange_;
  e.easy = easy;
  driver->add(exchange_);

  std::exception_ptr thrown;
  std::unique_lock lock(e.mutex);
  for (;;) {
    e.changed.wait(lock, [&] { return e.done || !e.pending.empty(); });
    if (e.pending.empty()) break;  // ended, and everything it brought was given on
    const std::string chunk = std::exchange(e.pending, std::string());
    const bool resume = std::exchange(e.paused, false);
    if (resume) e.resume_wanted = true;
    lock.unlock();
    if (resume) driver->attend();
    if (!thrown && on_chunk) {
      try {
        (*on_chunk)(chunk);
      } catch (...) {
        thrown = std::current_exception();
        lock.lock();
        e.cancel_wanted = true;
        lock.unlock();
        driver->attend();
      }
    }
    lock.lock();
  }
  const CURLcode result = e.result;
  lock.unlock();
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

}  // namespace mirval
