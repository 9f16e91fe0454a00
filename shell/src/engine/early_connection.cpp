/*
 * Begins a TCP connect to the loopback port named in a URL, and later tells whether it is done and
 * where it went. open_early_connection stores the peer address that connects_to compares with.
 */
#include "engine/early_connection.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

namespace mirval {
namespace {

constexpr std::string_view kLoopbackOrigin = "http://127.0.0.1:";

// The port of an engine URL, or nothing for any other URL.
std::optional<std::uint16_t> engine_port(std::string_view url) {
  if (!url.starts_with(kLoopbackOrigin)) return std::nullopt;
  url.remove_prefix(kLoopbackOrigin.size());
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(url.data(), url.data() + url.size(), port);
  // The error test comes first, so front() is not called on empty text. "70000" overflows 16 bits
  // and fails; "080" fails on its leading zero.
  if (error != std::errc() || port == 0 || end == url.data() || url.front() == '0') return std::nullopt;
  const std::string_view rest(end, static_cast<std::size_t>(url.data() + url.size() - end));
  // The digits must end the authority: "80/x" passes, but in "80@host" the real host comes after
  // the "@".
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return std::nullopt;
  return port;
}

}  // namespace

std::optional<EarlyConnection> open_early_connection(std::string_view url) {
  const auto port = engine_port(url);
  if (!port) return std::nullopt;
  EarlyConnection connection{UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), {}};
  if (!connection.socket) return std::nullopt;
  connection.peer.sin_family = AF_INET;
  connection.peer.sin_port = htons(*port);
  connection.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the usual answer of a non-blocking connect still under way, not a failure.
  if (connect(connection.socket.get(), reinterpret_cast<const sockaddr*>(&connection.peer), sizeof connection.peer) !=
          0 &&
      errno != EINPROGRESS)
    return std::nullopt;
  return connection;
}

bool has_connected(const EarlyConnection& connection) {
  pollfd ready{connection.socket.get(), POLLOUT, 0};
  // A refused connect reports POLLERR or POLLHUP along with POLLOUT, so the test is for equality,
  // not for one bit.
  return poll(&ready, 1, 0) == 1 && ready.revents == POLLOUT;
}

bool connects_to(const EarlyConnection& connection, const sockaddr* address, unsigned address_size) {
  if (address->sa_family != AF_INET || address_size < sizeof(sockaddr_in)) return false;
  const auto& peer = *reinterpret_cast<const sockaddr_in*>(address);
  return peer.sin_port == connection.peer.sin_port && peer.sin_addr.s_addr == connection.peer.sin_addr.s_addr;
}

}  // namespace mirval
