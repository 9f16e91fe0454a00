/*
 * Sends one question over a Unix stream socket and turns whatever comes back into a value or a
 * failure text that tells the cases apart. The question is one line of JSON holding the body as a
 * string. The reply is gathered until the peer closes the connection and is parsed only then.
 */
#include "support/page_probe_client.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"

namespace mirval::test {
namespace {

// Call it right after the call that failed, while errno still holds that error.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A reply as it came, cut short enough for one line of a test's message.
std::string shown(const std::string& reply) { return reply.size() <= 200 ? reply : reply.substr(0, 200) + "..."; }

// Bytes of the question still in the socket, not yet taken by the program.
int unread(int fd) {
  int queued = 0;
  // -1 means the query itself failed, which the caller reports as unknown.
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

}  // namespace

Result<std::string> ask_page_probe(const std::filesystem::path& socket_path, const std::string& body,
                                   std::chrono::milliseconds wait) {
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(system_error("no socket to ask through"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // A path that exactly fills sun_path is refused too, since the zero byte after it must fit; the
  // zeroed address supplies that byte.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("the probe's path is too long: " + path);
  std::copy(path.begin(), path.end(), address.sun_path);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT) return fail("no socket at " + path);
    if (errno == ECONNREFUSED) return fail("the connection was refused (a socket with no listener)");
    return fail(system_error("cannot connect"));
  }
  // dump escapes line breaks inside the body, so the only raw newline sent is the one that ends
  // the question.
  const std::string line = nlohmann::json(body).dump() + "\n";
  // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end the
  // test process.
  if (send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return fail(system_error("the question could not be sent"));
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // The limit is for each silence, not the whole exchange: every piece that arrives starts it
    // afresh.
    const int ready = poll(&p, 1, static_cast<int>(wait.count()));
    if (ready == 0) {
      const int left = unread(fd.get());
      return fail("silence for " + std::to_string(wait.count()) + " ms, " +
                  (left > 0    ? "the question still unread"
                   : left == 0 ? "after the program read the question"
                               : "whether the program read the question unknown") +
                  (reply.empty() ? "" : ", after the start of a reply: " + shown(reply)));
    }
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = ready < 0 ? -1 : read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return fail(system_error("the reply broke off"));
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (reply.empty()) return fail("the connection closed with no reply");
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and so
  // reaches the last failure.
  const auto answer = nlohmann::json::parse(reply, nullptr, false);
  if (answer.is_object() && answer.contains("value") && answer["value"].is_string())
    return answer["value"].get<std::string>();
  if (answer.is_object() && answer.contains("error")) return fail("an error reply: " + answer["error"].dump());
  return fail("a reply that is no answer: " + shown(reply));
}

}  // namespace mirval::test
