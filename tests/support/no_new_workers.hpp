#pragma once

#include <cstddef>
#include <memory>

#include "core/tasks.hpp"

namespace mirval::test {

// For its life every start of a pool worker fails with EAGAIN, as it does once the process's
// thread budget is spent: a task runs only on an idle worker.
class NoNewWorkers {
 public:
  NoNewWorkers();
  ~NoNewWorkers();  // lets the held workers go and puts the standard start back
  NoNewWorkers(const NoNewWorkers&) = delete;
  NoNewWorkers& operator=(const NoNewWorkers&) = delete;

  // Waits until some worker is idle: one that just answered a call may not be back yet.
  bool wait_for_idle_worker();
  // Gives every idle worker a task that waits until the end, so that the next task has none;
  // how many were held.
  std::size_t hold_idle_workers();

 private:
  struct Held;
  std::shared_ptr<Held> held_;
  ThreadStarter before_;
};

}  // namespace mirval::test
