#include "platform/single_window.hpp"

#include "platform/x11_window.hpp"

namespace mirval {

SingleWindowCheck activate_existing_window(std::string_view identifier, const AppPaths& paths,
                                           std::string_view window_title) {
  SingleWindowCheck check;
  auto lock = PresenceLock::open_named(identifier, paths, kOneWindowLockName);
  if (!lock) return check;  // no lock anywhere: start as if no other copy ran
  const bool existed = lock.value().existed();
  check.lock.emplace(std::move(lock).value());
  check.activated = existed && activate_window_titled(window_title);
  return check;
}

}  // namespace mirval
