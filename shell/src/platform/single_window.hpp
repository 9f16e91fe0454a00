#pragma once

#include <optional>
#include <string_view>

#include "platform/app_paths.hpp"
#include "platform/named_lock.hpp"

namespace mirval {

inline constexpr std::string_view kOneWindowLockName = "Local\\MIRVAL-one-window";

// The outcome of the single-window check. `lock` is kept for the life of the process (empty
// when it could not be made); `activated` says a running copy was brought to the front and this
// process must end without creating anything.
struct SingleWindowCheck {
  std::optional<PresenceLock> lock;
  bool activated = false;
};

SingleWindowCheck activate_existing_window(std::string_view identifier, const AppPaths& paths,
                                           std::string_view window_title);

}  // namespace mirval
