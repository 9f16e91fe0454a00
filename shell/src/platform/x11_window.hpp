#pragma once

#include <string_view>

namespace mirval {

// Looks for a top-level window titled exactly `title` on the X display; when found, restores
// it if minimised and brings it to the front. False when none is found or there is no display.
bool activate_window_titled(std::string_view title);

}  // namespace mirval
