#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace mirval {

// A programming error that ends the task or thread it happens on, the way a panic would.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown by whoever finds the state lock poisoned by an earlier holder that unwound.
struct LockPoisoned : Panic {
  LockPoisoned() : Panic("state lock poisoned") {}
};

// Installed once at start-up (it logs "Application panicked"); run for every panic caught at a
// task, thread or callback boundary. Every panic is reported on standard error first, with the
// exception's text, hook or no hook.
void set_panic_hook(std::function<void()> hook);
// Takes the hook installed so far out (none is left), for a new hook that runs it after its own work.
std::function<void()> take_panic_hook();
// Called while the panic's exception is being handled (inside a catch), so that its text is known.
void report_panic() noexcept;

// Runs body; any exception that escapes it is reported as a panic and goes no further.
// Returns whether body finished normally.
bool run_catching_panics(const std::function<void()>& body) noexcept;

}  // namespace mirval
