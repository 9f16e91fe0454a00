#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/panic.hpp"

namespace mirval {

// The task runtime: tasks run on a pool of worker threads that are started once and kept while
// they are used. A task never waits for another to end, however many run: an idle worker takes
// it, and when none is idle (conversation streams or engine requests that never answer hold them
// all) the pool starts one more at once, so a status call or the exit task is never delayed; what
// bounds the workers is the limit on engine requests in flight. A worker that finds nothing to do
// for a while ends, down to a few kept for the next calls, so an idle program starts no thread. A
// panic ends only its own task and is reported through the hook. Throws std::system_error when
// the task can get no worker at all: no idle one, and no thread to be started.
void spawn_task(std::function<void()> body);

// Waits until every spawned task has ended, its captures released; false when some still run at
// the limit. The program calls it once its window is gone, before it exits.
bool wait_for_tasks(std::chrono::milliseconds limit);

// Counts as one running task for as long as it lives, so that wait_for_tasks waits for it too:
// work a task handed on to run without a thread of its own (an engine request on its driver).
class TaskHold {
 public:
  TaskHold();
  ~TaskHold();
  TaskHold(const TaskHold&) = delete;
  TaskHold& operator=(const TaskHold&) = delete;
};

// The pool's counts, for the benchmarks that watch threads come and go.
struct TaskPoolFigures {
  std::size_t workers = 0;  // alive, busy or idle
  std::size_t idle = 0;
  std::size_t started = 0;  // since the process began
};
TaskPoolFigures task_pool_figures();

// Starts a detached thread running body; throws std::system_error when the system gives none.
using ThreadStarter = std::function<void(std::function<void()> body)>;
// Replace how the pool's workers, or the blocking threads of run_blocking, are started and return
// the starter before, so that a test can make the start fail. Null puts the standard one back.
ThreadStarter replace_worker_thread_starter(ThreadStarter starter);
ThreadStarter replace_blocking_thread_starter(ThreadStarter starter);

// The failure text of a call that could get no thread to run on.
inline constexpr std::string_view kNoThreadText = "no thread could be started for this call";

// Runs body on a thread of its own and waits for it. False when no thread could be had or body
// panicked (the panic is reported first).
bool run_on_blocking_thread(const std::function<void()>& body);

// Runs work on a blocking thread and waits for it. Empty when no thread could be had or the work
// panicked (the "blocking task failed" case of the callers, each with its own text).
template <class F, class T = std::invoke_result_t<F&>>
requires(!std::is_void_v<T>) std::optional<T> run_blocking(F&& work) {
  std::optional<T> out;
  if (!run_on_blocking_thread([&] { out.emplace(work()); })) return std::nullopt;
  return out;
}

}  // namespace mirval
