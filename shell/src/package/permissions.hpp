#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mirval {

// The one program the page's spawn permission admits: the engine packed beside the program.
struct SidecarScope {
  std::string name;
  bool sidecar = true;
  bool any_args = true;
};

// The page's permission list, compiled in from shell/capabilities.json. Our bridge offers only
// invoke, listen and the version; the list records what stays closed for any other operation.
struct WindowPermissions {
  std::vector<std::string> windows;  // window labels it applies to
  bool local_only = true;            // only the program's own page
  std::vector<std::string> grants;   // permission identifiers, in order
  std::vector<SidecarScope> spawn_scope;

  bool applies_to(std::string_view window_label) const;
};

Result<WindowPermissions> parse_window_permissions(std::string_view json_text);

}  // namespace mirval
