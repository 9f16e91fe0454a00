#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/unique_fd.hpp"

namespace mirval::test {

// A TCP listener on 127.0.0.1, on a port of its own, whose listen queue holds `queue` connections.
class LoopbackListener {
 public:
  explicit LoopbackListener(int queue = 16);

  int fd() const { return socket_.get(); }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  // The next connection, or none when none comes within `limit`.
  UniqueFd accept_one(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
};

}  // namespace mirval::test
