#include "base/retry_on_eintr.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace mirval {
namespace {

// A system call stand-in that gives the results in order, each with its errno.
struct ScriptedCall {
  struct Step {
    int result;
    int error;
  };
  std::vector<Step> steps;
  std::size_t calls = 0;
  int operator()() {
    const Step step = steps.at(calls++);
    errno = step.error;
    return step.result;
  }
};

TEST(RetryOnEintr, CallsAgainOnlyWhileASignalInterrupts) {
  struct Case {
    const char* name;
    std::vector<ScriptedCall::Step> steps;
    int result;
    int error;  // errno as the last call left it
    std::size_t calls;
  };
  const Case cases[] = {
      {"succeeds at once", {{7, 0}}, 7, 0, 1},
      {"interrupted twice, then succeeds", {{-1, EINTR}, {-1, EINTR}, {3, 0}}, 3, 0, 3},
      {"another error ends it at once", {{-1, EIO}, {5, 0}}, -1, EIO, 1},
      {"interrupted, then another error", {{-1, EINTR}, {-1, ENOSPC}, {0, 0}}, -1, ENOSPC, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCall call{c.steps};
    EXPECT_EQ(retry_on_eintr([&] { return call(); }), c.result);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(call.calls, c.calls);
  }
}

}  // namespace
}  // namespace mirval
