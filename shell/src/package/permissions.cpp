/*
 * Reads the page's permission list from JSON and tells whether a given window label is on it.
 */
#include "package/permissions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace mirval {

bool WindowPermissions::applies_to(std::string_view window_label) const {
  return std::find(windows.begin(), windows.end(), window_label) != windows.end();
}

Result<WindowPermissions> parse_window_permissions(std::string_view json_text) {
  try {
    const auto root = nlohmann::json::parse(json_text);
    WindowPermissions permissions;
    permissions.windows = root.at("windows").get<std::vector<std::string>>();
    permissions.local_only = root.at("local").get<bool>();
    for (const auto& entry : root.at("permissions")) {
      // An entry is either a bare identifier or an object with an "allow" list. Both forms add to
      // grants; an object also adds its programs to the one spawn_scope, which does not record the
      // entry they came from.
      if (entry.is_string()) {
        permissions.grants.push_back(entry.get<std::string>());
        continue;
      }
      permissions.grants.push_back(entry.at("identifier").get<std::string>());
      for (const auto& allowed : entry.at("allow"))
        permissions.spawn_scope.push_back(SidecarScope{
            allowed.at("name").get<std::string>(), allowed.at("sidecar").get<bool>(), allowed.at("args").get<bool>()});
    }
    // Refused here, so a list that parses always has local_only set.
    if (!permissions.local_only) return fail("capabilities.json: remote pages must not be granted anything");
    return permissions;
  } catch (const std::exception& e) {
    return fail(std::string("capabilities.json: ") + e.what());
  }
}

}  // namespace mirval
