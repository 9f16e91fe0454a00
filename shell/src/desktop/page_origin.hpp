#pragma once

#include <string_view>

namespace mirval {

// The program's own origin: the scheme the page is served from and the one host it answers.
inline constexpr std::string_view kAssetScheme = "mirval";
inline constexpr std::string_view kPageOrigin = "mirval://app";

// True for an address of the program's own origin ("mirval://app" followed by "/", "?", "#" or nothing).
bool is_page_origin(std::string_view uri);

}  // namespace mirval
