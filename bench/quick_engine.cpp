#include "quick_engine.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirval::bench {
namespace {

constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
    "{\"ok\":true}";

// Whether the bytes hold a whole request: its head and as much body as it announced.
bool whole_request(const std::string& bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::size_t length = 0;
  for (const std::string_view key : {"Content-Length: ", "content-length: "})
    if (const auto at = bytes.find(key); at != std::string::npos && at < head_end)
      length = std::strtoul(bytes.c_str() + at + key.size(), nullptr, 10);
  return bytes.size() >= head_end + 4 + length;
}

}  // namespace

QuickEngine::QuickEngine(int listen_queue, std::chrono::milliseconds accept_pause) : accept_pause_(accept_pause) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, listen_queue) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
    throw std::runtime_error("the quick engine could not listen");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

QuickEngine::~QuickEngine() {
  (void)!write(stop_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(stop_[0]);
  close(stop_[1]);
}

// Takes every connection waiting in the listen queue; with a pause, leaves the queue alone for
// that long after.
void QuickEngine::accept_waiting(std::unordered_map<int, std::string>& reading) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // For a listening socket the kernel gives the length of its accept queue here.
  if (getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > queue_peak_)
    queue_peak_ = info.tcpi_unacked;
  for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) reading[fd];
  if (accept_pause_.count() > 0) next_accept_ = std::chrono::steady_clock::now() + accept_pause_;
}

void QuickEngine::run() {
  std::unordered_map<int, std::string> reading;  // connection: what it sent so far
  std::vector<pollfd> watched;
  for (;;) {
    // While the pause runs the listener is not looked at; the wait ends with the pause.
    const auto pause_left =
        std::chrono::ceil<std::chrono::milliseconds>(next_accept_ - std::chrono::steady_clock::now()).count();
    const bool accepting = pause_left <= 0;
    watched.assign({{stop_[0], POLLIN, 0}, {listener_, static_cast<short>(accepting ? POLLIN : 0), 0}});
    for (const auto& [fd, bytes] : reading) watched.push_back({fd, POLLIN, 0});
    if (poll(watched.data(), watched.size(), accepting ? -1 : static_cast<int>(pause_left)) < 0) continue;
    if (watched[0].revents) break;
    if (watched[1].revents) accept_waiting(reading);
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      const int fd = watched[i].fd;
      std::string& bytes = reading[fd];
      char buffer[16384];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));
      if (got > 0 && !whole_request(bytes)) continue;
      if (got > 0) (void)!write(fd, kReply.data(), kReply.size());  // small: the socket takes it whole
      close(fd);
      reading.erase(fd);
    }
  }
  for (const auto& [fd, bytes] : reading) close(fd);
}

}  // namespace mirval::bench
