#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>

namespace mirval::bench {

// A loopback HTTP server that answers every request at once with 200 and {"ok":true}, on one
// thread: an engine far quicker than the stand-in, so that what a benchmark against it measures
// is the client's own cost. By default its listen queue holds a few thousand connections and it
// takes every waiting one on each turn; given a queue and a pause, it comes back to its listener
// only that long after each time it took what waited there: an engine too busy to keep up, whose
// listen queue fills and overflows.
class QuickEngine {
 public:
  explicit QuickEngine(int listen_queue = 4096, std::chrono::milliseconds accept_pause = {});
  ~QuickEngine();
  QuickEngine(const QuickEngine&) = delete;
  QuickEngine& operator=(const QuickEngine&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The most connections seen waiting in the listen queue, looked at each time it takes them.
  unsigned queue_peak() const { return queue_peak_; }

 private:
  void run();
  void accept_waiting(std::unordered_map<int, std::string>& reading);
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  const std::chrono::milliseconds accept_pause_;
  std::chrono::steady_clock::time_point next_accept_{};
  std::atomic<unsigned> queue_peak_{0};
  std::thread thread_;
};

}  // namespace mirval::bench
