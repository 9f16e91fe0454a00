#pragma once

#include <netinet/in.h>

#include <optional>
#include <string_view>

#include "base/unique_fd.hpp"

namespace mirval {

// A request's connection to the engine, opened on the thread that starts the request: the
// loopback handshake then runs there (a non-blocking connect never waits; on loopback it is
// mostly done before connect returns), while the request is handed to the driver, which then only
// sends, reads and closes. A connection that has not come about by the time the driver takes the
// request (the engine's listen queue full, no engine listening) is dropped, and the driver
// connects as it would have, with the same waiting and the same failures.
struct EarlyConnection {
  UniqueFd socket;
  sockaddr_in peer{};  // where it connects to
};

// For a URL that starts "http://127.0.0.1:<port>" (the engine's address; a path or query may
// follow): a socket whose connect to that port has begun. Nothing for any other URL, or when no
// connect could begin; the driver then connects as it would have.
std::optional<EarlyConnection> open_early_connection(std::string_view url);

// Whether the handshake is done: the socket is writable and has no error. It never waits.
bool has_connected(const EarlyConnection& connection);

// Whether the address is the one the connection was opened to.
bool connects_to(const EarlyConnection& connection, const sockaddr* address, unsigned address_size);

}  // namespace mirval
