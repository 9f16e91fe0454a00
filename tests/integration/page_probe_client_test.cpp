// The window tests' question to the page probe says what it met when no answer came, so that a
// failed window test shows why the page did not answer.
#include "support/page_probe_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

using namespace std::chrono_literals;

UniqueFd listening_at(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(listen(fd.get(), 4), 0);
  return fd;
}

// Takes one connection and its question up to the line's end.
UniqueFd take_question(int listening) {
  UniqueFd connection(accept(listening, nullptr, nullptr));
  for (char c = 0; c != '\n' && read(connection.get(), &c, 1) == 1;) {
  }
  return connection;
}

// Answers with one line and closes, as the probe does.
void reply(UniqueFd& connection, const std::string& line) {
  EXPECT_GT(write(connection.get(), line.data(), line.size()), 0);
  connection.reset();
}

TEST(PageProbeClient, SaysWhatCameInsteadOfAnAnswer) {
  enum class Socket { none, unheard, listening };
  struct Case {
    const char* what;
    Socket socket;
    // The probe's side of the one connection, after it took the question; none leaves the
    // connection unaccepted.
    std::function<void(UniqueFd& connection)> serve;
    std::string seen;  // the value, or the start of what was met instead
    bool answered = false;
  };
  const Case cases[] = {
      {"no socket", Socket::none, {}, "no socket at "},
      {"a socket nobody listens on", Socket::unheard, {}, "the connection was refused"},
      {"a question never taken", Socket::listening, {}, "silence for 2000 ms, the question still unread"},
      {"a question taken and left", Socket::listening, [](UniqueFd&) {},
       "silence for 2000 ms, after the program read the question"},
      {"a connection closed", Socket::listening, [](UniqueFd& c) { c.reset(); }, "the connection closed with no reply"},
      {"an error", Socket::listening,
       [](UniqueFd& c) { reply(c, "{\"error\":\"ReferenceError: x is not defined\"}\n"); },
       "an error reply: \"ReferenceError: x is not defined\""},
      {"a line that is no answer", Socket::listening, [](UniqueFd& c) { reply(c, "<html>\n"); },
       "a reply that is no answer: <html>"},
      {"an answer", Socket::listening, [](UniqueFd& c) { reply(c, "{\"value\":\"focused\"}\n"); }, "focused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    const std::string path = (home.root() / "probe").string();
    UniqueFd listening, connection;
    if (c.socket != Socket::none) listening = listening_at(path);
    if (c.socket == Socket::unheard) listening.reset();  // its file stays behind
    std::thread probe;
    if (c.serve)
      probe = std::thread([&] {
        connection = take_question(listening.get());
        c.serve(connection);
      });
    const auto asked = test::ask_page_probe(path, "return 1;", 2s);
    if (probe.joinable()) probe.join();
    const std::string seen = asked ? asked.value() : asked.error();
    EXPECT_EQ(static_cast<bool>(asked), c.answered) << seen;
    EXPECT_TRUE(seen.starts_with(c.seen)) << seen;
  }
}

}  // namespace
}  // namespace mirval
