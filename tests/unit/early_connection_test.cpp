#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <string>
#include <vector>

#include "engine/early_connection.hpp"
#include "support/loopback_listener.hpp"

namespace mirval {
namespace {

using test::LoopbackListener;

// Waits up to a second for the socket to settle, connected or failed.
void settle(const EarlyConnection& connection) {
  pollfd ready{connection.socket.get(), POLLOUT, 0};
  poll(&ready, 1, 1000);
}

TEST(EarlyConnection, OpensOnlyForTheEnginesLoopbackAddress) {
  const LoopbackListener engine;
  for (const std::string& url : {engine.url(), engine.url("/status"), engine.url("?q=1"), engine.url("/memory/top?x")}) {
    const auto connection = open_early_connection(url);
    ASSERT_TRUE(connection) << url;
    settle(*connection);
    EXPECT_TRUE(has_connected(*connection)) << url;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(engine.port());
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(connects_to(*connection, reinterpret_cast<sockaddr*>(&peer), sizeof peer)) << url;
    peer.sin_port = htons(static_cast<std::uint16_t>(engine.port() + 1));
    EXPECT_FALSE(connects_to(*connection, reinterpret_cast<sockaddr*>(&peer), sizeof peer)) << url;
  }
  const std::string port = std::to_string(engine.port());
  const std::vector<std::string> others = {
      "http://localhost:" + port + "/", "https://127.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "x/",
      "http://127.0.0.1:0/",           "http://127.0.0.1:65536/",         "http://127.0.0.1:/",
      "http://127.0.0.1:0" + port + "/", "http://127.0.0.10:" + port,
  };
  for (const auto& url : others)
    EXPECT_FALSE(open_early_connection(url)) << url;
}

// Either way the driver connects as it would have: nothing listening, or a listen queue so full
// that the handshake waits for the engine.
TEST(EarlyConnection, AHandshakeThatIsNotDoneIsNotTakenForAConnection) {
  std::uint16_t closed_port = 0;
  {
    const LoopbackListener gone;
    closed_port = gone.port();
  }
  const auto refused = open_early_connection("http://127.0.0.1:" + std::to_string(closed_port) + "/status");
  if (refused) {
    settle(*refused);
    EXPECT_FALSE(has_connected(*refused));
  }

  const LoopbackListener full(0);
  std::vector<EarlyConnection> waiting;
  for (int i = 0; i < 8; ++i)
    if (auto connection = open_early_connection(full.url("/status"))) waiting.push_back(std::move(*connection));
  ASSERT_FALSE(waiting.empty());
  EXPECT_FALSE(has_connected(waiting.back()));
}

}  // namespace
}  // namespace mirval
