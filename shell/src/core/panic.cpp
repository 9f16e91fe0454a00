#include "core/panic.hpp"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace mirval {
namespace {

std::mutex hook_mutex;
std::function<void()>& hook_slot() {
  static std::function<void()> hook;
  return hook;
}

// The text of the exception being handled, when there is one.
std::string panic_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "unknown panic";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

// The report every panic leaves, log or no log: one line on standard error, written in one call
// so that lines of panics on two threads never mix.
void write_panic_report() noexcept {
  try {
    const std::string line = "mirval: panic: " + panic_text() + "\n";
    for (std::size_t written = 0; written < line.size();) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Out of memory for the line; the log line may still be written.
  }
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
  write_panic_report();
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
