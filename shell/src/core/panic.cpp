#include "core/panic.hpp"

#include <mutex>
#include <utility>

namespace mirval {
namespace {

std::mutex hook_mutex;
std::function<void()>& hook_slot() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void set_panic_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  hook_slot() = std::move(hook);
}

std::function<void()> take_panic_hook() {
  std::lock_guard lock(hook_mutex);
  return std::exchange(hook_slot(), nullptr);
}

void report_panic() noexcept {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = hook_slot();
  }
  if (!hook) return;
  try {
    hook();
  } catch (...) {
    // The hook is the last resort; nothing is left to tell.
  }
}

bool run_catching_panics(const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    report_panic();
    return false;
  }
}

}  // namespace mirval
