#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mirval {

// Where the program finds its own files and keeps the person's data.
struct AppPaths {
  std::filesystem::path exe_dir;                     // the folder of the running program (the engine sits beside it)
  std::filesystem::path resource_dir;                // packaged resources: exe_dir/resources
  std::optional<std::filesystem::path> roaming_dir;  // $XDG_DATA_HOME/<identifier>
  std::optional<std::filesystem::path> local_dir;    // $XDG_STATE_HOME/<identifier>
};

// Resolves the folders for this run from the environment (XDG base directories, with their
// documented fall-backs under $HOME). A folder that cannot be resolved stays empty.
AppPaths resolve_app_paths(std::string_view identifier);

}  // namespace mirval
