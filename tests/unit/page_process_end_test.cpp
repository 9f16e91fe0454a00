#include "core/page_process_end.hpp"

#include <gtest/gtest.h>

#include "log/redaction.hpp"

namespace mirval {
namespace {

using namespace std::chrono_literals;

// The line for each reason, and whether the page is loaded afresh: always, unless the page that
// ended was itself loaded afresh only moments before.
TEST(PageProcessEnd, NamesTheReasonAndReloadsUnlessTheReloadedPageEndedSoon) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    PageEndReason reason;
    std::optional<std::chrono::steady_clock::time_point> reloaded_at;
    const char* line;
    bool reload;
  };
  const Case cases[] = {
      {PageEndReason::crashed, std::nullopt, "Application error; kind=web_process_crashed; where=web_view", true},
      {PageEndReason::exceeded_memory_limit, std::nullopt,
       "Application error; kind=web_process_exceeded_memory_limit; where=web_view", true},
      {PageEndReason::terminated_by_api, std::nullopt,
       "Application error; kind=web_process_terminated_by_api; where=web_view", true},
      {PageEndReason::crashed, now - kReloadedPageSettles + 1s,
       "Application error; kind=web_process_crashed; where=web_view_after_reload", false},
      {PageEndReason::exceeded_memory_limit, now,
       "Application error; kind=web_process_exceeded_memory_limit; where=web_view_after_reload", false},
      {PageEndReason::crashed, now - kReloadedPageSettles,
       "Application error; kind=web_process_crashed; where=web_view", true},
  };
  for (const Case& c : cases) {
    const PageProcessEnd end = page_process_end(c.reason, c.reloaded_at, now);
    EXPECT_EQ(end.log_line, c.line);
    EXPECT_EQ(end.reload, c.reload) << c.line;
    // Every such line is one the log admits as it is.
    EXPECT_EQ(filter_log_message(end.log_line), end.log_line);
  }
}

}  // namespace
}  // namespace mirval
