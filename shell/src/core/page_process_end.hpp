#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

namespace mirval {

// A web process that ends this soon after the window loaded the page afresh takes the new page
// with it too: the window then leaves the page as it is instead of reloading it in a loop.
inline constexpr std::chrono::seconds kReloadedPageSettles{20};

struct PageProcessEnd {
  // ERROR "Application error; kind=<kind>; where=<where>": the kind is WebKit's reason
  // ("web_process_crashed", "web_process_exceeded_memory_limit", "web_process_terminated_by_api"),
  // the where "web_view" for a page loaded afresh after it, "web_view_after_reload" for one left.
  std::string log_line;
  bool reload = false;
};

// What the window does when the web process of its page ends at `now`; `reloaded_at` is when
// the window last loaded the page afresh for such an end, if it did.
PageProcessEnd page_process_end(WebKitWebProcessTerminationReason reason,
                                std::optional<std::chrono::steady_clock::time_point> reloaded_at,
                                std::chrono::steady_clock::time_point now);

}  // namespace mirval
