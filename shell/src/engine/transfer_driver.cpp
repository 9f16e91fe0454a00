#include "engine/transfer_driver.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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
using Clock = std::chrono::steady_clock;

// The longest one wait on the sockets lasts; a wake-up from another thread ends it sooner.
constexpr int kPollLimitMs = 1000;

// The most finished connections left open until the driver has nothing ready (see close_soon).
constexpr std::size_t kHeldClosesLimit = 256;

// Set on the driver's thread only.
thread_local bool t_on_driver = false;

// Drives the transfers by libcurl's socket interface: libcurl names the sockets it waits on and
// its next time-out, and only a transfer whose socket is ready (or whose time has come) is looked
// at. Driving them all on every wake-up instead (curl_multi_perform) looks at each socket of every
// transfer each time, which grows with the square of the transfers in flight. A poll that does not
// wait tells which of the sockets are ready; only when none is does the driver wait, in
// curl_multi_poll, which also ends for curl_multi_wakeup (so the driver needs no descriptor of its
// own).
class Driver {
 public:
  explicit Driver(CURLM* multi) : multi_(multi) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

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
    bool woken = false;
    {
      std::lock_guard lock(mutex_);
      adding_.push_back(std::move(transfer));
      woken = std::exchange(woken_, true);
    }
    if (!woken) wake();
  }

  void post(std::function<void()> work) {
    bool woken = false;
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(work));
      woken = std::exchange(woken_, true);
    }
    if (!woken) wake();
  }

 private:
  using Running = std::unordered_map<CURL*, TransferRef>;

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& sockets = static_cast<Driver*>(user)->sockets_;
    try {
      if (what == CURL_POLL_REMOVE)
        sockets.erase(socket);
      else
        sockets[socket] =
            static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    } catch (const std::bad_alloc&) {
      return -1;
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& due = static_cast<Driver*>(user)->timer_due_;
    if (timeout_ms < 0)
      due.reset();
    else
      due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  void wake() {
    work_.notify_one();
    curl_multi_wakeup(multi_);
  }

  void act(curl_socket_t socket, int events) {
    int still_running = 0;
    curl_multi_socket_action(multi_, socket, events, &still_running);
  }

  // The time-outs that have come, then the transfers that ended.
  void settle() {
    while (timer_due_ && *timer_due_ <= Clock::now()) {
      timer_due_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    collect_ended();
  }

  int wait_limit_ms() const {
    if (!timer_due_) return kPollLimitMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_due_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kPollLimitMs));
  }

  // A finished connection is closed once the driver has nothing ready to act on, just before it
  // waits: closing a TCP connection costs the driver about as much as sending a request does, and
  // the answers of a burst should not wait for the closing of the connections answered before
  // them. A close elsewhere (a handle cleaned up off the driver), or past the limit, is done at once.
  static int close_soon(void* user, curl_socket_t socket) {
    auto& held = static_cast<Driver*>(user)->held_closes_;
    if (t_on_driver && held.size() < kHeldClosesLimit) {
      try {
        held.push_back(socket);
        return 0;
      } catch (const std::bad_alloc&) {
      }
    }
    return close(socket);
  }

  void close_held() {
    for (const curl_socket_t socket : held_closes_) close(socket);
    held_closes_.clear();
  }

  // Acts on every socket that is ready now; false when none is.
  bool act_on_ready_sockets() {
    waited_.clear();
    for (const auto& [socket, events] : sockets_) waited_.push_back({socket, events, 0});
    if (waited_.empty() || poll(waited_.data(), waited_.size(), 0) <= 0) return false;
    for (const pollfd& fd : waited_) {
      if (!fd.revents) continue;
      int events = 0;
      if (fd.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) events |= CURL_CSELECT_IN;
      if (fd.revents & POLLOUT) events |= CURL_CSELECT_OUT;
      if (fd.revents & POLLERR) events |= CURL_CSELECT_ERR;
      act(fd.fd, events);
    }
    return true;
  }

  // What is ready is acted on at once; only when nothing is does the driver close what it held
  // back and wait.
  void wait_for_sockets() {
    if (act_on_ready_sockets()) return;
    close_held();
    curl_multi_poll(multi_, nullptr, 0, wait_limit_ms(), nullptr);
    act_on_ready_sockets();
  }

  void run() {
    t_on_driver = true;
    std::vector<TransferRef> added;
    std::vector<std::function<void()>> posted;
    for (;;) {
      if (running_.empty()) close_held();
      {
        std::unique_lock lock(mutex_);
        // Nothing to wait for with nothing running: sleep until there is work.
        if (running_.empty()) work_.wait(lock, [&] { return !adding_.empty() || !posted_.empty(); });
        added.swap(adding_);
        posted.swap(posted_);
        woken_ = false;  // what comes from now on wakes the driver again
      }
      for (auto& transfer : added) start(std::move(transfer));
      added.clear();
      for (auto& work : posted) run_catching_panics(work);
      posted.clear();
      settle();
      if (running_.empty()) continue;
      wait_for_sockets();
      settle();
    }
  }

  void start(TransferRef transfer) {
    CURL* easy = transfer->easy();
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_soon);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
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
  // The driver's thread only.
  Running running_;
  std::unordered_map<curl_socket_t, short> sockets_;  // what libcurl waits for on each
  std::optional<Clock::time_point> timer_due_;
  std::vector<pollfd> waited_;
  std::vector<curl_socket_t> held_closes_;  // finished connections, closed before the next wait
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
