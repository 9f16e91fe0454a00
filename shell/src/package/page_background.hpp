#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirval {

// The page's own background colour: the `--bg` of its first `:root {` rule, as "#rrggbb". The
// window paints it before the page arrives, so the first frame is not a white one.
std::optional<std::string> page_background_colour(std::string_view html);

}  // namespace mirval
