/*
 * Works out the program's own folder and its per-user data and state folders from /proc, the
 * environment and the user database, without creating any of them.
 */
#include "platform/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace mirval {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  // A relative or empty HOME is passed over in favour of the user database, since it would depend
  // on the current directory.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

// An XDG base directory: the variable when it holds an absolute path, else $HOME/<fallback>.
std::optional<fs::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') return fs::path(value);
  if (auto home = home_dir()) return *home / fallback;
  return std::nullopt;
}

fs::path running_exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the current directory stands in for the program's folder.
  return ec ? fs::current_path(ec) : exe.parent_path();
}

}  // namespace

AppPaths resolve_app_paths(std::string_view identifier) {
  AppPaths paths;
  paths.exe_dir = running_exe_dir();
  paths.resource_dir = paths.exe_dir / "resources";
  // With XDG_DATA_HOME unset, HOME "/home/u" and identifier "app", this gives
  // "/home/u/.local/share/app".
  if (auto data = xdg_dir("XDG_DATA_HOME", ".local/share")) paths.roaming_dir = *data / identifier;
  if (auto state = xdg_dir("XDG_STATE_HOME", ".local/state")) paths.local_dir = *state / identifier;
  return paths;
}

}  // namespace mirval
