#pragma once

#include <signal.h>
#include <sys/resource.h>

#include "support/soft_limit.hpp"

namespace mirval::test {

// A file-size limit for a scope, so that a write past it fails as on a full disk (EFBIG after
// what fitted, the way ENOSPC does). SIGXFSZ is ignored for good, as the program itself does;
// children started meanwhile inherit the limit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : limit_(ignoring_sigxfsz(), bytes) {}

 private:
  static int ignoring_sigxfsz() {
    ::signal(SIGXFSZ, SIG_IGN);
    return RLIMIT_FSIZE;
  }
  SoftLimit limit_;
};

}  // namespace mirval::test
