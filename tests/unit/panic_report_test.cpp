#include <gtest/gtest.h>

#include "core/panic.hpp"

namespace mirval {
namespace {

// A panic before the log exists, or in a run without one, still leaves its text on stderr; with a
// hook the report comes first and the hook still runs.
TEST(PanicReport, AlwaysGoesToStandardErrorWithTheExceptionsText) {
  set_panic_hook(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run_catching_panics([] { throw Panic("the bridge lost its view"); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mirval: panic: the bridge lost its view\n");

  int hooked = 0;
  set_panic_hook([&] { ++hooked; });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run_catching_panics([] { throw 42; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mirval: panic: unknown panic\n");
  EXPECT_EQ(hooked, 1);
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace mirval
