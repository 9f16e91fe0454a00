#pragma once

#include "package/app_context.hpp"

namespace mirval {

// Builds the application context on a short-lived thread with an 8 MiB stack and joins it.
// Ends the process when the thread cannot start or the build fails on it.
AppContext build_context_on_thread();

}  // namespace mirval
