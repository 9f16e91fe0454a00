// The connection of each engine request: opened for that request alone, and closed once the
// request is answered, also by an engine that would keep it open for another request.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/unique_fd.hpp"
#include "engine/client.hpp"
#include "support/loopback_listener.hpp"

namespace mirval {
namespace {

constexpr int kWaitMs = 10000;

// Reads until the request's head and its body of `body_size` bytes are in.
std::string read_request(int connection, std::size_t body_size) {
  std::string bytes;
  for (;;) {
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end != std::string::npos && bytes.size() >= head_end + 4 + body_size) return bytes;
    pollfd ready{connection, POLLIN, 0};
    char buffer[4096];
    if (poll(&ready, 1, kWaitMs) != 1) return bytes;
    const ssize_t got = read(connection, buffer, sizeof buffer);
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Whether the peer closes the connection (nothing more is read but its end).
bool peer_closes(int connection) {
  pollfd ready{connection, POLLIN, 0};
  char byte = 0;
  return poll(&ready, 1, kWaitMs) == 1 && read(connection, &byte, 1) == 0;
}

TEST(EngineConnection, EachRequestHasAConnectionOfItsOwnClosedOnceItIsAnswered) {
  const test::LoopbackListener engine;
  const std::string url = engine.url("/memory/top");
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    std::promise<HttpResult<EngineReply>> ended;
    start_engine_request({url, "token", std::string("{\"a\":1}")},
                         {nullptr, [&](HttpResult<EngineReply> reply) { ended.set_value(std::move(reply)); }});
    const UniqueFd connection = engine.accept_one();
    ASSERT_TRUE(connection);
    const std::string request = read_request(connection.get(), 7);
    EXPECT_TRUE(request.starts_with("POST /memory/top HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\n{\"a\":1}")) << request;
    // An answer that lets the connection live on, as an HTTP/1.1 engine gives it.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    ASSERT_EQ(write(connection.get(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    auto reply = ended.get_future().get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.value().status, 200);
    EXPECT_EQ(reply.value().body, "{\"ok\":true}");
    EXPECT_TRUE(peer_closes(connection.get()));
  }
}

}  // namespace
}  // namespace mirval
