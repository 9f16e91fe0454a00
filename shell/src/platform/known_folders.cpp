#include "platform/known_folders.hpp"

#include <glib.h>

#include <system_error>

namespace mirval {

namespace {

bool is_dir(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
  // The user-dirs file may have changed since the last lookup (a desktop creating Desktop on login).
  g_reload_user_special_dirs_cache();
  const char* dir =
      g_get_user_special_dir(which == KnownFolder::Documents ? G_USER_DIRECTORY_DOCUMENTS : G_USER_DIRECTORY_DESKTOP);
  if (dir != nullptr && is_dir(dir)) return std::filesystem::path(dir);
  const std::filesystem::path home = g_get_home_dir();
  if (is_dir(home)) return home;
  return std::nullopt;
}

}  // namespace mirval
