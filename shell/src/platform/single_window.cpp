#include "platform/single_window.hpp"

#include "platform/x11_window.hpp"

namespace mirval {

SingleWindowCheck activate_existing_window(std::string_view identifier, const AppPaths& paths,
                                           std::string_view window_title) {
  SingleWindowCheck check;
  auto folder = lock_folder(identifier, paths);
  if (!folder) return check;  // no lock: start as if no other copy ran
  auto lock = PresenceLock::open(named_lock_file(folder.value(), kOneWindowLockName));
  if (!lock) return check;
  const bool existed = lock.value().existed();
  check.lock.emplace(std::move(lock).value());
  check.activated = existed && activate_window_titled(window_title);
  return check;
}

}  // namespace mirval
