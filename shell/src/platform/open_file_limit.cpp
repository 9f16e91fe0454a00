/*
 * Reads the process's descriptor limits and writes them back changed, ignoring any failure.
 */
#include "platform/open_file_limit.hpp"

#include <sys/resource.h>

namespace mirval {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // Needs no privilege, since rlim_max goes back as read.
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace mirval
