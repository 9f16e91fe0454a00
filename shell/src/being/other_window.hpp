#pragma once

#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"

namespace mirval {

inline constexpr std::string_view kOtherWindowBeingText =
    "MIRVAL is already open in another window. Use that window to back up or restore your being.";

// Refuses being work in a second copy of the program (the duplicate-window error stored) with
// kOtherWindowBeingText: the being is the other window's, and its engine serves it, so nothing
// here may stop, copy or replace it. Asked before any dialog opens or any guard is taken.
Status refuse_being_work_in_duplicate_window(SharedState& state);

}  // namespace mirval
