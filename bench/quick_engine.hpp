#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace mirval::bench {

// A loopback HTTP server that answers every request at once with 200 and {"ok":true}, on one
// thread: an engine far quicker than the stand-in, so that what a benchmark against it measures
// is the client's own cost. Its listen queue holds a few thousand connections.
class QuickEngine {
 public:
  QuickEngine();
  ~QuickEngine();
  QuickEngine(const QuickEngine&) = delete;
  QuickEngine& operator=(const QuickEngine&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void run();
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace mirval::bench
