#pragma once

#include <string>
#include <string_view>

namespace mirval {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "mirval";
// The page's global bridge object, and the hidden hook through which the shell delivers events.
inline constexpr std::string_view kBridgeGlobal = "__MIRVAL__";
inline constexpr std::string_view kEventHook = "__MIRVAL_EVENTS__";

// The user script that defines the bridge before the page's own scripts run.
std::string bridge_script(std::string_view version);

}  // namespace mirval
