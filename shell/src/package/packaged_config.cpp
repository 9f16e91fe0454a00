/*
 * Turns the configuration's JSON text into one PackagedConfig and checks it on the way.
 * parse_packaged_config parses the text and passes the root to read_config, which copies the plain
 * fields itself and leaves the window and the updater to their own readers. Required keys are
 * looked up through member, so a gap is reported by the key's name. The readers signal trouble by
 * throwing, and the single catch at the end turns it into a failed Result, so a partly filled
 * config never reaches the caller.
 */
#include "package/packaged_config.hpp"

#include <nlohmann/json.hpp>

namespace mirval {
namespace {

using nlohmann::json;

// The result is a reference into the given object and holds only as long as the parsed root lives.
// A value that is not an object is reported just like one without the key.
const json& member(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw std::invalid_argument(std::string("missing \"") + key + "\"");
  return object.at(key);
}

MainWindow read_window(const json& w) {
  MainWindow window;
  window.label = member(w, "label").get<std::string>();
  window.url = member(w, "url").get<std::string>();
  window.title = member(w, "title").get<std::string>();
  window.width = member(w, "width").get<int>();
  window.height = member(w, "height").get<int>();
  window.min_width = member(w, "minWidth").get<int>();
  window.min_height = member(w, "minHeight").get<int>();
  // The smallest size must be positive and may equal the starting size: with minWidth 800, a width
  // of 800 passes and 799 throws.
  if (window.min_width <= 0 || window.min_height <= 0 || window.width < window.min_width ||
      window.height < window.min_height)
    throw std::invalid_argument("the window's sizes are inconsistent");
  return window;
}

UpdateFeed read_update_feed(const json& u) {
  UpdateFeed feed;
  feed.endpoints = member(u, "endpoints").get<std::vector<std::string>>();
  feed.pubkey = member(u, "pubkey").get<std::string>();
  feed.install_mode = member(member(u, "windows"), "installMode").get<std::string>();
  // Optional, unlike the keys above: when absent, the field keeps its default of false.
  if (u.contains("requireSignedVersion")) feed.require_signed_version = u.at("requireSignedVersion").get<bool>();
  // rfind from position 0 can match only at the very start, so this is a prefix test. It is
  // case-sensitive.
  for (const auto& endpoint : feed.endpoints)
    if (endpoint.rfind("https://", 0) != 0) throw std::invalid_argument("an update endpoint is not HTTPS");
  return feed;
}

PackagedConfig read_config(const json& root) {
  PackagedConfig config;
  config.product_name = member(root, "productName").get<std::string>();
  config.version = member(root, "version").get<std::string>();
  // Checked before the rest is read; the parsed value is dereferenced further down for
  // PackageInfo.
  const auto semver = parse_semver(config.version);
  if (!semver) throw std::invalid_argument("the version is not a semantic version");
  config.identifier = member(root, "identifier").get<std::string>();
  const json& windows = member(member(root, "app"), "windows");
  if (!windows.is_array() || windows.size() != 1) throw std::invalid_argument("exactly one window is configured");
  config.window = read_window(windows.at(0));
  if (config.window.title != config.product_name)
    throw std::invalid_argument("the window's title must be the product name");
  // The key itself is required, but null is a valid value and leaves csp unset.
  const json& csp = member(member(member(root, "app"), "security"), "csp");
  if (!csp.is_null()) config.csp = csp.get<std::string>();
  config.frontend_dist = member(member(root, "build"), "frontendDist").get<std::string>();
  const json& bundle = member(root, "bundle");
  config.icons = member(bundle, "icon").get<std::vector<std::string>>();
  config.licence_file = member(bundle, "licenseFile").get<std::string>();
  config.external_bin = member(bundle, "externalBin").get<std::vector<std::string>>();
  config.update_feed = read_update_feed(member(member(root, "plugins"), "updater"));
  const json& package = member(root, "package");
  // Filled by position, in the order PackageInfo declares its fields: the product name goes first,
  // and the package's own name goes last, into package_name.
  config.package = PackageInfo{config.product_name,
                               config.version,
                               *semver,
                               member(package, "authors").get<std::vector<std::string>>(),
                               member(package, "description").get<std::string>(),
                               member(package, "name").get<std::string>()};
  return config;
}

}  // namespace

Result<PackagedConfig> parse_packaged_config(std::string_view json_text) {
  try {
    return read_config(json::parse(json_text));
  } catch (const std::exception& e) {
    return fail(std::string("app.json: ") + e.what());
  }
}

}  // namespace mirval
