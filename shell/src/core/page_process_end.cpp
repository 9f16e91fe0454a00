#include "desktop/page_process_end.hpp"

namespace mirval {
namespace {

const char* kind_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "web_process_exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "web_process_terminated_by_api";
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      return "web_process_crashed";
  }
}

}  // namespace

PageProcessEnd page_process_end(WebKitWebProcessTerminationReason reason,
                                std::optional<std::chrono::steady_clock::time_point> reloaded_at,
                                std::chrono::steady_clock::time_point now) {
  const bool reload = !reloaded_at || now - *reloaded_at >= kReloadedPageSettles;
  return {"Application error; kind=" + std::string(kind_of(reason)) +
              "; where=" + (reload ? "web_view" : "web_view_after_reload"),
          reload};
}

}  // namespace mirval
