#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirval {

// A web process that ends this soon after the window loaded the page afresh takes the new page
// with it too: the window then says so instead of reloading it in a loop.
inline constexpr std::chrono::seconds kReloadedPageSettles{20};

// What the window shows in place of a page it does not load again.
inline constexpr std::string_view kWindowStoppedText = "This window stopped working. Please close and reopen MIRVAL.";

// Why the page's web process ended, as the web view tells it.
enum class PageEndReason { crashed, exceeded_memory_limit, terminated_by_api };

struct PageProcessEnd {
  // ERROR "Application error; kind=<kind>; where=<where>": the kind is the reason
  // ("web_process_crashed", "web_process_exceeded_memory_limit", "web_process_terminated_by_api"),
  // the where "web_view" for a page loaded afresh after it, "web_view_after_reload" for one that is not.
  std::string log_line;
  bool reload = false;
};

// What the window does when the web process of its page ends at `now`; `reloaded_at` is when
// the window last loaded the page afresh for such an end, if it did.
PageProcessEnd page_process_end(PageEndReason reason, std::optional<std::chrono::steady_clock::time_point> reloaded_at,
                                std::chrono::steady_clock::time_point now);

}  // namespace mirval
