/*
 * Tells how a child ended, from waitid for the shell's own child or from the keeper's report pipe
 * for any other.
 */
#include "engine/process_leader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/retry_on_eintr.hpp"

namespace mirval {

Result<ProcessEnd> ProcessLeader::end() const {
  if (own_child_) {
    siginfo_t info{};
    const int rc =
        retry_on_eintr([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT); });
    if (rc != 0) return fail(std::string("the process could not be waited for: ") + std::strerror(errno));
    // si_status holds the exit code or the signal number, and si_code says which.
    if (info.si_code == CLD_EXITED) return ProcessEnd{info.si_status, std::nullopt};
    return ProcessEnd{std::nullopt, info.si_status};
  }
  EndRecord record{};
  std::size_t have = 0;
  // A pipe may hand over part of the 8-byte record: after 3 bytes, the next read asks for 5 at
  // offset 3.
  while (have < sizeof record) {
    const ssize_t n = retry_on_eintr(
        [&] { return ::read(end_report_.get(), reinterpret_cast<char*>(&record) + have, sizeof record - have); });
    if (n <= 0) return ProcessEnd{};  // the keeper died before it could tell
    have += static_cast<std::size_t>(n);
  }
  if (record.exited) return ProcessEnd{record.value, std::nullopt};
  return ProcessEnd{std::nullopt, record.value};
}

}  // namespace mirval
