// The connection of each engine request: opened for that request alone, and closed once the
// request is answered, also by an engine that would keep it open for another request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/unique_fd.hpp"
#include "engine/client.hpp"

namespace mirval {
namespace {

constexpr int kWaitMs = 10000;

// A loopback listener that answers by hand.
struct Listener {
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(socket.get(), 8), 0);
    EXPECT_EQ(getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }

  UniqueFd accept_one() const {
    pollfd ready{socket.get(), POLLIN, 0};
    if (poll(&ready, 1, kWaitMs) != 1) return UniqueFd();
    return UniqueFd(accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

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
  const Listener engine;
  const std::string url = "http://127.0.0.1:" + std::to_string(engine.port) + "/memory/top";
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
