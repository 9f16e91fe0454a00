#pragma once

#include <memory>

#include "engine/process.hpp"

namespace mirval {

struct ChildLaunch;

// Starts the thread that turns the child's output and its end into events: the reading ends of
// the launch's output pipes go to it.
SpawnedProcess start_events(std::shared_ptr<ProcessLeader> leader, ChildLaunch& launch,
                            LineLimit line_limit = kMaxLineBytes);

}  // namespace mirval
