#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/panic.hpp"

namespace mirval {

// The task runtime: every task runs on a worker thread of its own, so a long conversation stream
// never delays a status call. A panic ends only its own task and is reported through the hook.
void spawn_task(std::function<void()> body);

// Waits until every spawned task has ended, its captures released; false when some still run at
// the limit. The program calls it once its window is gone, before it exits.
bool wait_for_tasks(std::chrono::milliseconds limit);

// Runs work on a blocking-pool thread and waits for it. Empty when the work panicked (the
// "blocking task failed" case of the callers).
template <class F, class T = std::invoke_result_t<F&>>
requires(!std::is_void_v<T>) std::optional<T> run_blocking(F&& work) {
  std::optional<T> out;
  std::thread worker([&] { run_catching_panics([&] { out.emplace(work()); }); });
  worker.join();
  return out;
}

}  // namespace mirval
