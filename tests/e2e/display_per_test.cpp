// Under tools/with_displays each window test takes an X server of its own, so that several can run
// at once; without it, DISPLAY stays as it is.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The first server whose lock file this process can lock; the lock lasts as long as the process.
// There are as many servers as tests at once, so one is free but for a moment.
const bool display_chosen = [] {
  const char* numbers = std::getenv("MIRVAL_DISPLAYS");
  const char* locks = std::getenv("MIRVAL_DISPLAY_LOCKS");
  if (!numbers || !locks) return false;
  for (int tries = 0; tries < 6000; ++tries) {
    std::istringstream list(numbers);
    for (std::string number; list >> number;) {
      const std::string lock = std::string(locks) + "/" + number;
      const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        unsetenv("MIRVAL_DISPLAYS");  // what the test starts uses this server alone
        return setenv("DISPLAY", (":" + number).c_str(), 1) == 0;
      }
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}();

}  // namespace
