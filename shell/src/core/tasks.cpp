#include "core/tasks.hpp"

namespace mirval {

void spawn_task(std::function<void()> body) {
  std::thread([body = std::move(body)] { run_catching_panics(body); }).detach();
}

}  // namespace mirval
