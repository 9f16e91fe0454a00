/*
 * Turns the end of the page's process into an error text and a decision whether to reload, which
 * is refused while the last reload is more recent than kReloadedPageSettles.
 */
#include "core/page_process_end.hpp"

namespace mirval {
namespace {

const char* kind_of(PageEndReason reason) {
  switch (reason) {
    case PageEndReason::exceeded_memory_limit:
      return "web_process_exceeded_memory_limit";
    case PageEndReason::terminated_by_api:
      return "web_process_terminated_by_api";
    case PageEndReason::crashed:
      break;
  }
  // Reached for a crash and for a value outside the listed ones.
  return "web_process_crashed";
}

}  // namespace

PageProcessEnd page_process_end(PageEndReason reason, std::optional<std::chrono::steady_clock::time_point> reloaded_at,
                                std::chrono::steady_clock::time_point now) {
  // A page never reloaded may reload, and an age of exactly kReloadedPageSettles is enough.
  const bool reload = !reloaded_at || now - *reloaded_at >= kReloadedPageSettles;
  return {"Application error; kind=" + std::string(kind_of(reason)) +
              "; where=" + (reload ? "web_view" : "web_view_after_reload"),
          reload};
}

}  // namespace mirval
