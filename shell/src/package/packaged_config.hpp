#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace mirval {

// The one window, sizes in logical pixels of the content area. No position: the window manager
// places it.
struct MainWindow {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The updater's settings: where the manifest lives, the key installers are checked against and
// how the installer runs.
struct UpdateFeed {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string install_mode;
  bool require_signed_version = false;  // whether a signature must name the version it signs
};

struct PackageInfo {
  std::string name;  // the product name
  std::string version;
  SemVer semver;  // the version, parsed
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// The program's fixed description of itself, compiled in from shell/app.json.
struct PackagedConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  MainWindow window;
  std::optional<std::string> csp;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::string licence_file;
  std::vector<std::string> external_bin;  // executables packed beside the program
  UpdateFeed update_feed;
  PackageInfo package;
};

// Reads the configuration file's text. Fails with what is wrong, so the build can stop on it.
Result<PackagedConfig> parse_packaged_config(std::string_view json_text);

}  // namespace mirval
