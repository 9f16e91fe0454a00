#include "support/page_probe_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace mirval::test {

std::optional<std::string> ask_page_probe(const std::filesystem::path& socket_path, const std::string& body) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof address.sun_path) {
    close(fd);
    throw std::runtime_error("the probe's path is too long: " + path);
  }
  std::copy(path.begin(), path.end(), address.sun_path);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = nlohmann::json(body).dump() + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char buffer[4096];
      for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 30000) == 1;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  const auto answer = nlohmann::json::parse(reply, nullptr, false);
  if (!answer.is_object() || !answer.contains("value")) return std::nullopt;
  return answer["value"].get<std::string>();
}

}  // namespace mirval::test
