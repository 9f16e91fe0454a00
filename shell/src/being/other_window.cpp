/*
 * Reads the duplicate-window verdict inside `state.with` and builds the refusal only after that
 * access has ended.
 */
#include "being/other_window.hpp"

#include <string>

#include "engine/output.hpp"

namespace mirval {

Status refuse_being_work_in_duplicate_window(SharedState& state) {
  const bool duplicate = state.with([](EngineState& s) { return another_window_serves(s); });
  if (duplicate) return fail(std::string(kOtherWindowBeingText));
  return success();
}

}  // namespace mirval
