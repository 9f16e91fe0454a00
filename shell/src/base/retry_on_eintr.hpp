#pragma once

#include <cerrno>
#include <utility>

namespace mirval {

// Makes a system call again for as long as a signal interrupts it (-1 with EINTR); its result
// otherwise, errno as the call left it. Allocates nothing and takes no lock, so a child between
// fork and exec may use it.
template <class Call>
auto retry_on_eintr(Call&& call) noexcept(noexcept(call())) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace mirval
