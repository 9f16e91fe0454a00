#pragma once

#include <memory>

#include "core/tasks.hpp"
#include "engine/process.hpp"

namespace mirval {

struct ChildLaunch;

// Starts the thread that turns the child's output and its end into events: the reading ends of
// the launch's output pipes go to it. `start_thread` starts it (a plain detached thread when
// empty); throws std::system_error when no thread can be had, and the child is then left as it is.
SpawnedProcess start_events(std::shared_ptr<ProcessLeader> leader, ChildLaunch& launch,
                            LineLimit line_limit = kMaxLineBytes, const ThreadStarter& start_thread = {});

}  // namespace mirval
