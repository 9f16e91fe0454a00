/*
 * Sets up a loopback TCP socket in its constructor, in the order socket, bind, listen, port
 * lookup; the other methods rely on the descriptor and port left by it. A setup step that fails is
 * recorded as a non-fatal test failure, so the constructor still runs to its end.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace mirval::test {

LoopbackListener::LoopbackListener(int queue) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(socket_.get(), queue), 0);
  // The bind asked for port 0, so the kernel chose a free one; this reads it back.
  EXPECT_EQ(getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  port_ = ntohs(address.sin_port);
}

std::string LoopbackListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

UniqueFd LoopbackListener::accept_one(std::chrono::milliseconds limit) const {
  pollfd ready{socket_.get(), POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give the empty descriptor.
  if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return UniqueFd();
  return UniqueFd(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace mirval::test
